// The pages' dialogs: a file or folder picker and message boxes. None of them
// blocks: each shows its window and answers through its callback when the
// user is done, while the main loop (and the page) keep running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace tw {

// The buttons' words where the page gives none.
inline constexpr std::string_view kAcceptLabel = "Aceptar";
inline constexpr std::string_view kCancelLabel = "Cancelar";

class Dialogs {
 public:
  Dialogs() = default;
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;
  ~Dialogs();

  // The window the dialogs belong to (kept above it, modal to it).
  void set_window(GtkWindow* window) { window_ = window; }

  // A picker for one folder (or one file); the chosen path, or nothing when cancelled.
  void pick(bool directory, const std::string& title,
            std::function<void(std::optional<std::string>)> done);
  // A message box with «Aceptar»; `done` once it is closed.
  void message(const std::string& text, std::function<void()> done);
  // A question with «Cancelar» and OK, labelled `ok_label` («Aceptar» when
  // empty); true only for OK.
  void confirm(const std::string& text, const std::string& ok_label,
               std::function<void(bool)> done);

  // Closes every dialog still open, each answering as if cancelled. For the
  // end of the page that opened them: what the person would answer could
  // only reach that page, and the page that replaces it never asked.
  void close_all();

 private:
  // Each open dialog (a GtkDialog or a GtkNativeDialog), until it answers.
  void opened(gpointer dialog);
  static void on_answered(gpointer dialog, int response, gpointer self);

  GtkWindow* window_ = nullptr;
  std::vector<gpointer> open_;
};

}  // namespace tw
