// The window's thread runs the GLib main loop; GTK and WebKit may only be
// touched there. Other threads hand work over with this.
#pragma once

#include <functional>

namespace tw {

// Queues `task` on the default main context; it runs on the window's thread
// after the tasks queued before it. Callable from any thread. A task that
// throws is dropped.
void post_to_main_loop(std::function<void()> task);

}  // namespace tw
