// Where the window's web view may go. The pages are served only from the
// program's own origin; everything else (a site, a file dropped on the window,
// a javascript: or data: address) is refused before the web view loads it.
#pragma once

#include <string_view>

namespace tw {

// The scheme and host of every page the window shows.
inline constexpr std::string_view kAppScheme = "tamberlowick";
inline constexpr std::string_view kAppHost = "localhost";
// The first page of the window: the shell page of the app's origin.
inline constexpr std::string_view kAppStartUri = "tamberlowick://localhost/index.html";

// Whether `uri` is of the app's origin: scheme "tamberlowick" (any case) and
// exactly the host "localhost", no user, no port.
bool is_app_origin(std::string_view uri);

// Whether the window (its page or a frame of it) may navigate to `uri`: the
// app's origin, or exactly "about:blank" (a frame emptied).
bool navigation_allowed(std::string_view uri);

}  // namespace tw
