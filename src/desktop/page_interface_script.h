// The scripts that give the window's top-level page its desktop interface.
//
// The host's message channel lives in a script world of its own, which only
// the top frame of a page of the app's origin gets: no other frame, and no
// page of another origin, can reach it. Two scripts meet on the top document:
// the relay in that world, which alone holds the channel, and the interface
// in the page's world, which the page's scripts call. They speak through
// events carrying JSON text, which no frame of another origin can send or hear.
#pragma once

#include <string_view>

namespace tw {

// The name of the script message channel between the relay and the host.
inline constexpr const char* kMessageChannel = "tamberlowick";

// The script world that holds the channel and the relay.
inline constexpr const char* kBridgeWorld = "tamberlowick-bridge";

// The pages the interface and the relay are given to: the app's origin.
inline constexpr const char* kBridgePages = "tamberlowick://localhost/*";

// Defines window.desktop = { invoke, listen, dialog: { open, message,
// confirm }, opener: { openUrl } } in the page's world, routes alert and
// confirm to the dialogs and opens "_blank" (or Ctrl/Shift-clicked) web links
// through the opener: the shared page interface (page_interface_source) over
// the window's transport. A call leaves as the event "tamberlowick-call" on the
// top document, its detail the JSON text of the message with a number "id";
// its answer comes back as "tamberlowick-reply", {"id":…,"reply":"<envelope>"},
// where the envelope is {"ok":true,"value":...} or {"ok":false,"error":"text"},
// so a refusal reaches the page as the plain text. Each subscription of the
// page leaves the same way as {"kind":"listen","event":…}. Events of the host
// arrive as "tamberlowick-event", {"name":…,"payload":"<JSON text>"}.
std::string_view page_interface_script();

// The page interface itself, page_interface.js compiled in at build time: a
// function expression that takes a transport; the page tests run the same
// text over their own.
std::string_view page_interface_source();

// The relay, in the bridge world: hands each "tamberlowick-call" to the
// channel, under a name of its own for the call in the message's "call"
// (unique to this page: the host's later answers to an earlier page never
// match), and answers with "tamberlowick-reply" once the host answers. The
// host answers within the message's reply, or replies kLaterReply there and
// answers later through the entry point kReplyEntry, called in that world
// with the call's name and the reply envelope's text. Its entry point
// kEventEntry, called with the event's name and payload text, sends
// "tamberlowick-event".
std::string_view bridge_relay_script();

// The relay's entry points, in the bridge world.
inline constexpr std::string_view kEventEntry = "__tamberlowickEvent";
inline constexpr std::string_view kReplyEntry = "__tamberlowickReply";

// The message's reply of a call whose answer comes later; never an envelope.
inline constexpr std::string_view kLaterReply = "later";

}  // namespace tw
