// The script that gives the window's top-level page its desktop interface.
#pragma once

#include <string_view>

namespace tw {

// The name of the script message channel between the page and the host.
inline constexpr const char* kMessageChannel = "tamberlowick";

// The page's hidden event entry point; the host calls it with the event name
// and the payload's JSON text as arguments.
inline constexpr std::string_view kEventEntry = "__tamberlowickEvent";

// Defines window.desktop = { invoke, listen, dialog: { open, message,
// confirm }, opener: { openUrl } }, routes alert and confirm to the dialogs
// and opens "_blank" (or Ctrl/Shift-clicked) web links through the opener.
// Every call goes to the host as one JSON text; every answer comes back as
// {"ok":true,"value":...} or {"ok":false,"error":"text"}, so a refusal
// reaches the page as the plain text.
std::string_view page_interface_script();

}  // namespace tw
