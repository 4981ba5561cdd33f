// The app's own origin, tamberlowick://localhost: every page, script and style
// sheet of the window is answered from the files compiled into the program,
// never from the disk or the network.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/embedded_files.h"

namespace tw {

// Answers a request path ("/orquestador.js?v=1"): the file, or why not.
using FileServer = std::function<std::expected<ServedFile, std::string>(std::string_view)>;

// Registers the scheme on `context` as secure (so pages are a secure context:
// local storage, crypto.randomUUID) and CORS-enabled, answering each request
// with `serve`'s file, its content type in UTF-8 and, for a page, its
// Content-Security-Policy header. Requests for another host of the scheme fail.
void register_app_scheme(WebKitWebContext* context, FileServer serve);

// The path and query of an app-origin address ("tamberlowick://localhost/a?b"
// gives "/a?b"); nothing for an address of another origin.
std::optional<std::string> app_request_path(std::string_view uri);

}  // namespace tw
