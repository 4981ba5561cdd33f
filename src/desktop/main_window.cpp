#include "desktop/main_window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>

#include "desktop/software_rendering.h"
#include "desktop/window_icons.h"
#include "platform/private_files.h"

namespace tw {

namespace {

// Only the app's own pages and an emptied frame load; new windows never open.
// A file dropped on the window would be a navigation to its file: address and
// is refused here like every other foreign address.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !navigation_allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

GList* icon_list() {
  GList* icons = nullptr;
  for (const auto png : window_icon_pngs()) {
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
      icons = g_list_append(icons, pixbuf);
    }
    g_object_unref(stream);
  }
  return icons;
}

WebKitWebContext* make_context(const WindowOptions& options) {
  WebKitWebsiteDataManager* data = nullptr;
  // Made here, private, before WebKit would make it and its parents (the
  // application-data folder among them) open to every user.
  if (options.website_data.empty() || !create_private_folders(options.website_data)) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string folder = options.website_data.string();
    data = webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                           "base-cache-directory", (folder + "/cache").c_str(),
                                           nullptr);
  }
  // The web process gives memory back as it grows (web_memory_pressure.h).
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings(options.memory_pressure);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One window with pages of one origin: one web process is enough.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, FileServer serve, const WindowOptions& options,
                       std::function<void()> on_close)
    : start_uri_(options.start_uri), on_close_(std::move(on_close)) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, options.width, options.height);
  GdkGeometry limits{};
  limits.min_width = options.min_width;
  limits.min_height = options.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (GList* icons = icon_list()) {
    gtk_window_set_icon_list(window_, icons);
    g_list_free_full(icons, g_object_unref);
  }
  dialogs_.set_window(window_);
  opener_.set_window(window_);

  WebKitWebContext* context = make_context(options);
  register_app_scheme(context, std::move(serve));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bridge_ = std::make_unique<PageBridge>(content, dialogs_, opener_);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Without a graphics card, compositing each frame through software GL
  // costs more than painting what changed: an animated board kept a core
  // and more busy that way.
  if (draws_in_software())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
  // about:blank is for the board's frame only: a top frame that lands there
  // (a page that sent itself there) would leave the window empty and without
  // its interface, so it goes back to the first page. A window that starts
  // blank (a test that installs its watches first) has nowhere to go back to.
  // A dialog asks for the page that opened it; a page that replaces it
  // (in the same web process) never asked, and its answer would reach no
  // page: it goes as the page goes. After the bridge has seen the new page.
  g_signal_connect_after(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<MainWindow*>(self)->dialogs_.close_all();
                   }),
                   this);
  if (options.start_uri != "about:blank") {
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       const char* uri = webkit_web_view_get_uri(view);
                       if (uri == nullptr || std::string_view(uri) != "about:blank") return;
                       webkit_web_view_load_uri(view,
                                                static_cast<MainWindow*>(self)->start_uri_.c_str());
                     }),
                     this);
  }
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<MainWindow*>(self)->on_web_process_ended(reason);
      }),
      this);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* window = static_cast<MainWindow*>(self);
                     if (window->on_close_) window->on_close_();
                     return TRUE;  // the close path hides the window itself
                   }),
                   this);

  bridge_->attach_view(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, options.start_uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  closing_ = true;
  if (reload_source_ != 0) g_source_remove(reload_source_);
  g_signal_handlers_disconnect_by_data(view_, this);
  bridge_->attach_view(nullptr);
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (view_removed_) {
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
}

void MainWindow::bring_forward() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() {
  closing_ = true;
  gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::on_web_process_ended(WebKitWebProcessTerminationReason reason) {
  if (closing_) return;
  const WebProcessEnd why =
      reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API       ? WebProcessEnd::by_program
      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessEnd::out_of_memory
                                                           : WebProcessEnd::crashed;
  const WebProcessStep step = recovery_.ended(why, std::chrono::steady_clock::now());
  if (step == WebProcessStep::nothing) return;
  // What the runners say from now on waits for the next page, if any.
  bridge_->page_ended();
  // The dead page's dialogs: an answer given in them would go nowhere, and
  // one left over the next page would look like that page's question.
  dialogs_.close_all();
  if (step == WebProcessStep::give_up) {
    show_stopped_message();
    return;
  }
  // The view forgets its address right after this signal. A page that
  // ended before it had one (while it loaded again) goes where the last
  // reload went.
  const char* shown = webkit_web_view_get_uri(view_);
  reload_uri_ = restarted_page_uri(shown == nullptr ? "" : shown,
                                   reload_uri_.empty() ? start_uri_ : reload_uri_);
  if (reload_source_ != 0) return;
  // Out of the view's own signal: the load starts a new web process.
  reload_source_ = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        self->reload_source_ = 0;
        webkit_web_view_load_uri(self->view_, self->reload_uri_.c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::show_stopped_message() {
  if (reload_source_ != 0) {
    g_source_remove(reload_source_);
    reload_source_ = 0;
  }
  // Nothing goes to the dead view any more: a call into it could start
  // another web process.
  bridge_->attach_view(nullptr);
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  view_removed_ = true;

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(box), 32);
  GtkWidget* title = gtk_label_new(std::string(kWindowStoppedTitle).c_str());
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(bold, pango_attr_scale_new(1.4));
  gtk_label_set_attributes(GTK_LABEL(title), bold);
  pango_attr_list_unref(bold);
  GtkWidget* text = gtk_label_new(std::string(kWindowStoppedText).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  // The message tells the person to close the program: the button does it,
  // and holds the focus so that it is reached from the keyboard and a screen
  // reader reads the message with it.
  GtkWidget* close = gtk_button_new_with_label(std::string(kWindowStoppedButton).c_str());
  gtk_widget_set_halign(close, GTK_ALIGN_END);
  g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto* window = static_cast<MainWindow*>(self);
                     if (window->on_close_) window->on_close_();
                   }),
                   this);
  AtkObject* reader = gtk_widget_get_accessible(close);
  for (GtkWidget* label : {title, text})
    atk_object_add_relationship(reader, ATK_RELATION_DESCRIBED_BY,
                                gtk_widget_get_accessible(label));
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);
  gtk_widget_set_can_default(close, TRUE);
  gtk_window_set_default(window_, close);
  gtk_widget_grab_focus(close);
  // GTK draws the focus ring only once the keyboard was used in the window;
  // the person has not used it yet, and must see that Return presses it.
  gtk_window_set_focus_visible(window_, TRUE);
}

}  // namespace tw
