#include "desktop/page_bridge.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "desktop/browser_opener.h"
#include "desktop/dialogs.h"
#include "desktop/main_loop.h"
#include "desktop/page_event_backlog.h"
#include "desktop/page_interface_script.h"
#include "util/utf8.h"

namespace tw {

std::string reply_envelope(const CommandOutcome& outcome) {
  if (outcome.ok) return "{\"ok\":true,\"value\":" + outcome.text + "}";
  return "{\"ok\":false,\"error\":" + json_dump(json(outcome.text)) + "}";
}

namespace {

// Calls an entry point of the relay in the bridge world (absent on any other
// page) with text arguments, passed as data, never as script text.
void call_relay(WebKitWebView* view, const std::string& body,
                std::initializer_list<std::pair<const char*, const std::string*>> arguments) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, value] : arguments)
    g_variant_dict_insert_value(&dict, name, g_variant_new_string(value->c_str()));
  // WebKit reads the arguments but never takes their floating reference:
  // held here and let go after the call, or every event's name and payload
  // would stay in memory for good.
  GVariant* held = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, held, kBridgeWorld,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(held);
}

}  // namespace

// Touched on the window's thread only.
struct PageBridge::Shared {
  WebKitWebView* view = nullptr;
  // Counts the pages the view has shown (each load, each end of the web
  // process): a later answer goes only to the page that asked.
  std::uint64_t page = 0;
  PageEventBacklog backlog;

  // Hands one event to the relay's entry point for events.
  void deliver(const std::string& event, const std::string& payload) const {
    if (view == nullptr) return;
    static const std::string body = "const deliver = window." + std::string(kEventEntry) +
                                    ";\nif (typeof deliver === 'function') deliver(name, payload);";
    call_relay(view, body, {{"name", &event}, {"payload", &payload}});
  }

  // Hands the answer of the call the relay named `call` to the relay, which
  // settles the page's promise; nothing once the page that asked is gone.
  void answer_later(std::uint64_t asked_by, const std::string& call,
                    const std::string& envelope) const {
    if (view == nullptr || asked_by != page) return;
    static const std::string body = "const settle = window." + std::string(kReplyEntry) +
                                    ";\nif (typeof settle === 'function') settle(call, reply);";
    call_relay(view, body, {{"call", &call}, {"reply", &envelope}});
  }
};

// One call of the page until its answer; touched on the window's thread only.
// It holds nothing of the web engine. The engine hands each message in a
// script context that it lets go of once page calls pause for a while, and a
// context kept past that (to answer a dialog a person leaves open, say) is no
// longer the engine's to use: answering into it, or letting it go later,
// tears down a script engine under the engine's feet. So the message and its
// reply are used only inside the callback that brought them: an answer given
// there goes back as the message's reply; one given later goes to the relay
// the way events do, under the name the relay gave the call.
struct PageCall {
  std::shared_ptr<PageBridge::Shared> shared;
  std::string name;    // the relay's name for the call
  std::uint64_t page;  // the page that asked
  bool in_callback = true;
  bool answered = false;
  std::string envelope;  // an answer given within the callback

  void answer(const CommandOutcome& outcome) {
    if (answered) return;
    answered = true;
    if (in_callback) {
      envelope = reply_envelope(outcome);
      return;
    }
    shared->answer_later(page, name, reply_envelope(outcome));
  }
};

namespace {

// Answers from any thread; the answer itself is given on the window's thread.
CommandReply reply_from_anywhere(std::shared_ptr<PageCall> call) {
  return [call = std::move(call)](CommandOutcome outcome) {
    post_to_main_loop([call, outcome = std::move(outcome)] { call->answer(outcome); });
  };
}

// Gives the message's reply, within its callback, in the context the engine
// handed the message in.
void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* content, Dialogs& dialogs, BrowserOpener& opener)
    : content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      dialogs_(dialogs),
      opener_(opener),
      shared_(std::make_shared<Shared>()) {
  // Both scripts go to the top frame of the app's pages only: a frame, or a
  // top frame that landed anywhere else, gets neither.
  const char* const pages[] = {kBridgePages, nullptr};
  const std::string interface_source(page_interface_script());
  WebKitUserScript* interface =
      webkit_user_script_new(interface_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pages, nullptr);
  webkit_user_content_manager_add_script(content_, interface);
  webkit_user_script_unref(interface);
  const std::string relay_source(bridge_relay_script());
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, pages, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);

  g_signal_connect(content_,
                   (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(&PageBridge::on_message), this);
  // In the bridge world only: the page's own world, and every frame's, has
  // no such channel.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageChannel,
                                                                         kBridgeWorld);
}

PageBridge::~PageBridge() {
  attach_view(nullptr);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

void PageBridge::attach_view(WebKitWebView* view) {
  if (shared_->view != nullptr) g_signal_handlers_disconnect_by_data(shared_->view, shared_.get());
  shared_->view = view;
  ++shared_->page;
  if (view == nullptr) return;
  // Another page is shown from the moment its load commits.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer shared) {
                     if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Shared*>(shared)->page;
                   }),
                   shared_.get());
}

void PageBridge::set_command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
}

void PageBridge::page_ended() {
  ++shared_->page;
  shared_->backlog.page_ended();
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  auto call = std::make_shared<PageCall>();
  call->shared = self->shared_;
  call->page = self->shared_->page;
  try {
    std::optional<json> message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      if (auto parsed = json_parse(text == nullptr ? "" : text); parsed && parsed->is_object()) {
        message = std::move(*parsed);
      }
      g_free(text);
    }
    if (message) call->name = json_str(*message, "call");
    if (!message || call->name.empty()) {
      call->answer(CommandOutcome::refusal("Mensaje de la página no válido."));
    } else {
      self->handle(*message, call);
    }
  } catch (const std::exception& e) {
    call->answer(CommandOutcome::refusal(e.what()));
  }
  // Whatever answers from now on answers through the relay.
  call->in_callback = false;
  reply_now(value, reply, call->answered ? call->envelope : std::string(kLaterReply));
  return TRUE;
}

void PageBridge::handle(const json& message, const std::shared_ptr<PageCall>& call) {
  const std::string kind = json_str(message, "kind");
  if (kind == "invoke") {
    const std::string command = json_str(message, "command");
    json args = message.contains("args") ? message["args"] : json::object();
    if (!handler_) {
      call->answer(CommandOutcome::refusal("Tamberlowick aún se está iniciando."));
      return;
    }
    handler_(command, std::move(args), reply_from_anywhere(call));
  } else if (kind == "dialog.open") {
    const bool directory = message.value("directory", false) == true;
    dialogs_.pick(directory, json_str(message, "title"), [call](std::optional<std::string> path) {
      call->answer(CommandOutcome::answer(path ? json_dump(json(*path)) : "null"));
    });
  } else if (kind == "dialog.message") {
    dialogs_.message(json_str(message, "text"),
                     [call] { call->answer(CommandOutcome::answer("null")); });
  } else if (kind == "dialog.confirm") {
    dialogs_.confirm(json_str(message, "text"), json_str(message, "ok"), [call](bool ok) {
      call->answer(CommandOutcome::answer(ok ? "true" : "false"));
    });
  } else if (kind == "listen") {
    // The page has its handler now: what was said before it listened follows
    // at once, ahead of anything said later.
    for (const auto& event : shared_->backlog.subscribed(json_str(message, "event")))
      shared_->deliver(event.name, event.payload);
    call->answer(CommandOutcome::answer("null"));
  } else if (kind == "opener.openUrl") {
    const auto opened = opener_.open_now(json_str(message, "url"));
    call->answer(opened ? CommandOutcome::answer("null") : CommandOutcome::refusal(opened.error()));
  } else {
    call->answer(CommandOutcome::refusal("Mensaje de la página no válido."));
  }
}

void PageBridge::emit(std::string_view event, std::string payload) noexcept {
  try {
    // A GVariant text must be valid UTF-8; the hub's payloads always are.
    payload = utf8_lossy(payload);
    post_to_main_loop([shared = shared_, event = std::string(event), payload = std::move(payload)] {
      if (shared->backlog.arrived(event, payload)) shared->deliver(event, payload);
    });
  } catch (...) {
    // An event that cannot be queued is dropped.
  }
}

}  // namespace tw
