// Bounds an asynchronous GLib call: it runs on a private main context of the
// calling thread until it completes or the deadline passes. Used where the
// keyring may put an unlock prompt on screen, so a call waits for the user for
// a while but never for ever.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "util/clock.h"

namespace tw {

// Begins the asynchronous call with the cancellable to honour and the callback
// and user data to complete with.
using StartGlibCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
// The call's own _finish function.
using FinishGlibCall = gboolean (*)(GAsyncResult*, GError**);

// Starts the call and runs it until it completes (its result, with the GLib
// error's message on failure) or until `limit` passes (nothing). When the limit
// passes first, the call is cancelled and left behind without waiting any
// longer: a keyring whose prompt is dismissed does not always complete the
// call. A left call that completes later is dropped safely.
std::optional<std::expected<void, std::string>> call_until_deadline(Clock& clock,
                                                                    Clock::duration limit,
                                                                    const StartGlibCall& start,
                                                                    FinishGlibCall finish);

}  // namespace tw
