#include "desktop/dialogs.h"

#include <algorithm>
#include <utility>

namespace tw {

namespace {

template <typename Callback>
void connect_response(gpointer dialog, Callback* callback,
                      void (*on_response)(GtkWidget*, int, gpointer)) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), callback,
      [](gpointer data, GClosure*) { delete static_cast<Callback*>(data); }, GConnectFlags(0));
}

// The buttons read the page's words in Spanish, whatever the system's
// language: the page around them speaks Spanish. Labels are plain text (an
// underscore in a page's word is no mnemonic).
void add_button(GtkWidget* box, const std::string& label, int response) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(box), button, response);
}

GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, const std::string& text) {
  // The text is shown as plain text, never as markup.
  GtkWidget* box = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Tamberlowick");
  return box;
}

}  // namespace

Dialogs::~Dialogs() {
  for (gpointer dialog : open_) g_signal_handlers_disconnect_by_data(dialog, this);
}

void Dialogs::opened(gpointer dialog) {
  open_.push_back(dialog);
  // Before the dialog's own handler, which may let the dialog go.
  g_signal_connect(dialog, "response", G_CALLBACK(&Dialogs::on_answered), this);
  // A message box also goes, unanswered, with the window it belongs to.
  if (GTK_IS_WIDGET(dialog))
    g_signal_connect(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget* gone, gpointer self) { on_answered(gone, 0, self); }), this);
}

void Dialogs::on_answered(gpointer dialog, int, gpointer data) {
  auto* self = static_cast<Dialogs*>(data);
  std::erase(self->open_, dialog);
  g_signal_handlers_disconnect_by_data(dialog, self);
}

void Dialogs::close_all() {
  // Each answer takes its dialog off the list.
  while (!open_.empty()) {
    gpointer dialog = open_.back();
    if (GTK_IS_NATIVE_DIALOG(dialog)) {
      // Hiding it answers nothing: the answer is given here, which also
      // lets the picker go.
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
      g_signal_emit_by_name(dialog, "response", int{GTK_RESPONSE_CANCEL});
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    // Should a dialog not have answered, it is forgotten all the same.
    if (!open_.empty() && open_.back() == dialog) on_answered(dialog, 0, this);
  }
}

void Dialogs::pick(bool directory, const std::string& title,
                   std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  opened(chooser);
  using Done = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = file;
            g_free(file);
          }
        }
        (*static_cast<Done*>(data))(std::move(path));
        g_object_unref(dialog);  // the reference taken at creation
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Dialogs::message(const std::string& text, std::function<void()> done) {
  GtkWidget* box = message_box(window_, GTK_MESSAGE_INFO, text);
  add_button(box, std::string(kAcceptLabel), GTK_RESPONSE_OK);
  opened(box);
  using Done = std::function<void()>;
  connect_response(box, new Done(std::move(done)), [](GtkWidget* dialog, int, gpointer data) {
    (*static_cast<Done*>(data))();
    gtk_widget_destroy(dialog);
  });
  gtk_widget_show(box);
}

void Dialogs::confirm(const std::string& text, const std::string& ok_label,
                      std::function<void(bool)> done) {
  GtkWidget* box = message_box(window_, GTK_MESSAGE_QUESTION, text);
  add_button(box, std::string(kCancelLabel), GTK_RESPONSE_CANCEL);
  add_button(box, ok_label.empty() ? std::string(kAcceptLabel) : ok_label, GTK_RESPONSE_OK);
  opened(box);
  using Done = std::function<void(bool)>;
  connect_response(box, new Done(std::move(done)),
                   [](GtkWidget* dialog, int response, gpointer data) {
                     (*static_cast<Done*>(data))(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(dialog);
                   });
  gtk_widget_show(box);
}

}  // namespace tw
