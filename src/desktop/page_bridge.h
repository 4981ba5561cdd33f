// The one channel between the window's pages and the host: page calls arrive
// as script messages from the relay in the bridge world; an answer ready at
// once goes back as the message's reply, and a later one, like every event,
// leaves as arguments of one of the relay's fixed entry points (see
// page_interface_script.h). Everything here runs on the window's thread
// except where a comment says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/command_dispatcher.h"
#include "app/event_hub.h"
#include "util/json.h"

namespace tw {

class BrowserOpener;
class Dialogs;
struct PageCall;

// Hands one page command to the application; the reply may come from any thread.
using CommandHandler = std::function<void(std::string_view name, json args, CommandReply reply)>;

// The reply envelope the page script reads: {"ok":true,"value":<text>} with
// the answer's JSON text kept exactly as written (key order included), or
// {"ok":false,"error":"<text>"}.
std::string reply_envelope(const CommandOutcome& outcome);

class PageBridge final : public PageEvents {
 public:
  // Registers the channel on `content` in the bridge world and injects the
  // relay and the page interface into the top frame of the app's pages.
  // Commands before `set_command_handler` are refused (the window exists
  // before the setup step has run).
  PageBridge(WebKitUserContentManager* content, Dialogs& dialogs, BrowserOpener& opener);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;
  ~PageBridge() override;

  // The web view whose top frame receives the events.
  void attach_view(WebKitWebView* view);
  void set_command_handler(CommandHandler handler);
  // The page is gone with its web process: the page that replaces it gets
  // the agents' kept lines and states as a first page does. The answers of
  // the calls the dead page had under way reach no page.
  void page_ended();

  // PageEvents: from any thread; queued on the main loop, then handed to the
  // relay's entry point as two string arguments. What comes before the page
  // listens is held back and handed over when it does (page_event_backlog.h).
  void emit(std::string_view event, std::string payload) noexcept override;

 private:
  friend struct PageCall;
  struct Shared;
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(const json& message, const std::shared_ptr<PageCall>& call);

  WebKitUserContentManager* content_;
  Dialogs& dialogs_;
  BrowserOpener& opener_;
  CommandHandler handler_;
  // What queued events reach; outlives the bridge while events are queued.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw
