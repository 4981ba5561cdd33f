// What the window does when the web process that runs its pages ends under
// it (the engine crashed, or the system ended it for its memory): the view
// stays frozen on its last picture and answers no click, so the page is
// loaded again in a new web process. It reads the settings, the agents'
// recent lines and their states as it does at start, so nothing the core
// holds is lost. A process that keeps ending would restart for ever, each
// time losing the page again: past a few ends in a short while the window
// stops reloading and says what to do instead.
//
// Only the decision lives here; the window acts on it (main_window.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tw {

// Why the web process ended, as the view reports it.
enum class WebProcessEnd {
  crashed,        // it crashed or was killed
  out_of_memory,  // WebKit ended it past its memory limit
  by_program,     // the program itself ended it: nothing to recover
};

enum class WebProcessStep {
  nothing,  // leave the view as it is
  reload,   // load the page again
  give_up,  // stop reloading and show the message in its place
};

// The query that tells a page of the app it was loaded again after its web
// process ended ("index.html?reiniciada"), so it says so once. Only the
// window puts it there: no page of another origin ever loads in the window,
// and the app's pages never navigate to it.
inline constexpr std::string_view kRestartedQuery = "reiniciada";

// Where the page goes back to after its web process ended: the app page it
// showed (`shown`, its fragment kept), or `start` when it showed none,
// marked as restarted.
std::string restarted_page_uri(std::string_view shown, std::string_view start);

// What the window shows in place of its page once it gave up.
inline constexpr std::string_view kWindowStoppedTitle = "La ventana dejó de funcionar";
inline constexpr std::string_view kWindowStoppedText =
    "El motor que muestra esta ventana se cerró varias veces en menos de un minuto, así que "
    "Tamberlowick dejó de volver a cargarla.\n\n"
    "Tus agentes siguen funcionando mientras el programa esté abierto.\n\n"
    "Para recuperar la ventana, ciérrala y abre Tamberlowick de nuevo. Al cerrarla se detienen "
    "tus agentes; al abrirla se inician otra vez los que tienen el inicio al abrir la app.";
// The message's one button: it closes the program, as its text tells to.
inline constexpr std::string_view kWindowStoppedButton = "Cerrar Tamberlowick";

class WebProcessRecovery {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // So many unexpected ends within `window` and the window gives up.
  static constexpr std::size_t kEndsBeforeGivingUp = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // The web process ended at `now` (a monotonic time) for `why`: what to do.
  // Once it has given up, every later end is left alone.
  WebProcessStep ended(WebProcessEnd why, time_point now);

  bool gave_up() const { return gave_up_; }

 private:
  std::deque<time_point> recent_;  // the unexpected ends within the window
  bool gave_up_ = false;
};

}  // namespace tw
