#include "page_fault_watch.h"

#include "util/json.h"

namespace tw::test {
namespace {

constexpr const char* kChannel = "tamberlowickTestFaults";

// Runs before the page's own scripts in every frame. WebKitGTK hands the
// engine's own console lines to no API of the UI process, so the watch
// listens where each of them starts: a script's console.error, an uncaught
// error, a resource that failed to load (capture phase: those events do not
// bubble), a rejection nobody handled and a refusal of the page's policy.
constexpr const char* kWatchScript = R"JS(
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tamberlowickTestFaults;
  if (!channel) return;
  function report(kind, text) {
    try {
      channel.postMessage(JSON.stringify({ kind: kind, text: String(text), page: String(location.href) }));
    } catch (ignored) {}
  }
  report("watching", "");
  var consoleError = console.error;
  console.error = function () {
    report("console-error", Array.prototype.map.call(arguments, String).join(" "));
    return consoleError.apply(console, arguments);
  };
  window.addEventListener("error", function (event) {
    if (event instanceof ErrorEvent) {
      report("page-error", event.message + " at " + event.filename + ":" + event.lineno);
    } else {
      var target = event.target || {};
      report("load-error", target.src || target.href || String(target.nodeName));
    }
  }, true);
  window.addEventListener("unhandledrejection", function (event) {
    var reason = event.reason;
    report("rejection", reason && reason.message ? reason.message : reason);
  });
  window.addEventListener("securitypolicyviolation", function (event) {
    report("policy", event.violatedDirective + " refused " + (event.blockedURI || "(inline)") +
      " at " + event.sourceFile + ":" + event.lineNumber);
  }, true);
})();
)JS";

}  // namespace

PageFaultWatch::PageFaultWatch(WebKitUserContentManager* content) : content_(content) {
  g_object_ref(content_);
  handler_ =
      g_signal_connect(content_, (std::string("script-message-received::") + kChannel).c_str(),
                       G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kChannel);
  WebKitUserScript* script =
      webkit_user_script_new(kWatchScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

PageFaultWatch::~PageFaultWatch() {
  webkit_user_content_manager_unregister_script_message_handler(content_, kChannel);
  g_signal_handler_disconnect(content_, handler_);
  g_object_unref(content_);
}

void PageFaultWatch::clear() {
  faults_.clear();
  watched_.clear();
}

void PageFaultWatch::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self) {
  auto* watch = static_cast<PageFaultWatch*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  auto parsed = json_parse(text == nullptr ? "" : text);
  g_free(text);
  if (!parsed || !parsed->is_object()) {
    watch->faults_.push_back({"watch", "an unreadable report", ""});
    return;
  }
  const std::string kind = json_str(*parsed, "kind");
  if (kind == "watching") {
    watch->watched_.push_back(json_str(*parsed, "page"));
    return;
  }
  watch->faults_.push_back({kind, json_str(*parsed, "text"), json_str(*parsed, "page")});
}

}  // namespace tw::test
