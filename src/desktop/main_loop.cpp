#include "desktop/main_loop.h"

#include <glib.h>

namespace tw {

void post_to_main_loop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // Idle sources of one priority run in the order they were added, so the
  // page's answers and events keep their order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Exceptions never cross into the main loop.
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tw
