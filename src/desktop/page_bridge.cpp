#include "desktop/page_bridge.h"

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

// One page call waiting for its answer. WebKit's objects are only touched on
// the window's thread: the answer is queued there, and so is the release.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

  // On the window's thread.
  void answer(const CommandOutcome& outcome) {
    const std::string envelope = reply_envelope(outcome);
    GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

namespace {

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context), [](PendingReply* p) {
    // The last holder may be a command thread: release on the window's thread.
    post_to_main_loop([p] {
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
    });
  });
}

// Answers from any thread; the answer itself is given on the window's thread.
CommandReply reply_from_anywhere(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](CommandOutcome outcome) {
    post_to_main_loop([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
  };
}

}  // namespace

// Touched on the window's thread only.
struct PageBridge::Shared {
  WebKitWebView* view = nullptr;
  PageEventBacklog backlog;

  // Hands one event to the relay's entry point in the bridge world (absent on
  // any other page), the payload as an argument, never as script text.
  void deliver(const std::string& event, const std::string& payload) const {
    if (view == nullptr) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
    static const std::string body = "const deliver = window." + std::string(kEventEntry) +
                                    ";\nif (typeof deliver === 'function') deliver(name, payload);";
    // WebKit reads the arguments but never takes their floating reference:
    // held here and let go after the call, or every event's name and payload
    // would stay in memory for good.
    GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, held, kBridgeWorld,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(held);
  }
};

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
  g_signal_handlers_disconnect_by_data(content_, this);
  shared_->view = nullptr;
  g_object_unref(content_);
}

void PageBridge::attach_view(WebKitWebView* view) {
  shared_->view = view;
}

void PageBridge::set_command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
}

void PageBridge::page_ended() {
  shared_->backlog.page_ended();
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  auto pending = make_pending(reply, jsc_value_get_context(value));
  try {
    std::optional<json> message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      if (auto parsed = json_parse(text == nullptr ? "" : text); parsed && parsed->is_object()) {
        message = std::move(*parsed);
      }
      g_free(text);
    }
    if (!message) {
      pending->answer(CommandOutcome::refusal("Mensaje de la página no válido."));
    } else {
      self->handle(*message, pending);
    }
  } catch (const std::exception& e) {
    pending->answer(CommandOutcome::refusal(e.what()));
  }
  return TRUE;
}

void PageBridge::handle(const json& message, const std::shared_ptr<PendingReply>& pending) {
  const std::string kind = json_str(message, "kind");
  if (kind == "invoke") {
    const std::string command = json_str(message, "command");
    json args = message.contains("args") ? message["args"] : json::object();
    if (!handler_) {
      pending->answer(CommandOutcome::refusal("Tamberlowick aún se está iniciando."));
      return;
    }
    handler_(command, std::move(args), reply_from_anywhere(pending));
  } else if (kind == "dialog.open") {
    const bool directory = message.value("directory", false) == true;
    dialogs_.pick(directory, json_str(message, "title"),
                  [pending](std::optional<std::string> path) {
                    pending->answer(CommandOutcome::answer(path ? json_dump(json(*path)) : "null"));
                  });
  } else if (kind == "dialog.message") {
    dialogs_.message(json_str(message, "text"),
                     [pending] { pending->answer(CommandOutcome::answer("null")); });
  } else if (kind == "dialog.confirm") {
    dialogs_.confirm(json_str(message, "text"), [pending](bool ok) {
      pending->answer(CommandOutcome::answer(ok ? "true" : "false"));
    });
  } else if (kind == "listen") {
    // The page has its handler now: what was said before it listened follows
    // at once, ahead of anything said later.
    for (const auto& event : shared_->backlog.subscribed(json_str(message, "event")))
      shared_->deliver(event.name, event.payload);
    pending->answer(CommandOutcome::answer("null"));
  } else if (kind == "opener.openUrl") {
    const auto opened = opener_.open_now(json_str(message, "url"));
    pending->answer(opened ? CommandOutcome::answer("null")
                           : CommandOutcome::refusal(opened.error()));
  } else {
    pending->answer(CommandOutcome::refusal("Mensaje de la página no válido."));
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
