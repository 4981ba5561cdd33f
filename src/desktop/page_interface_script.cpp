#include "desktop/page_interface_script.h"

namespace tw {

std::string_view page_interface_script() {
  // Runs before the page's own scripts, in the top frame only. It keeps
  // references to what it needs, so a page script that later replaces
  // JSON.parse or the channel object does not change how answers are read.
  static constexpr std::string_view script = R"js((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tamberlowick;
  const send = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function call(message) {
    return send(stringify(message)).then((reply) => {
      const envelope = parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }

  const listeners = new Map();
  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    let value;
    try {
      value = parse(payload);
    } catch (failure) {
      return;
    }
    for (const handler of [...handlers]) {
      try {
        handler(value);
      } catch (failure) {
        console.error(failure);
      }
    }
  }
  Object.defineProperty(window, "__tamberlowickEvent", { value: deliver });

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") {
      return Promise.reject("listen: handler must be a function");
    }
    let handlers = listeners.get(name);
    if (!handlers) listeners.set(name, (handlers = new Set()));
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return Promise.resolve(() => {
      handlers.delete(entry);
    });
  }

  const dialog = Object.freeze({
    open: (options) => {
      const o = options && typeof options === "object" ? options : {};
      return call({ kind: "dialog.open", directory: o.directory === true,
                    title: typeof o.title === "string" ? o.title : "" });
    },
    message: (text) => call({ kind: "dialog.message", text: String(text) }),
    confirm: (text) => call({ kind: "dialog.confirm", text: String(text) }),
  });
  const opener = Object.freeze({
    openUrl: (url) => call({ kind: "opener.openUrl", url: String(url) }),
  });

  Object.defineProperty(window, "desktop", {
    value: Object.freeze({
      invoke: (command, args) =>
        call({ kind: "invoke", command: String(command),
               args: args === undefined ? {} : args }),
      listen,
      dialog,
      opener,
    }),
    enumerable: true,
  });

  // The page's alert shows the message box and returns at once; confirm
  // answers later, as a promise of whether OK was chosen.
  window.alert = (text) => {
    dialog.message(text === undefined ? "" : text).catch(() => {});
  };
  window.confirm = (text) => dialog.confirm(text === undefined ? "" : text);

  // Links meant for a new window, and Ctrl- or Shift-clicked links, open in
  // the default browser when they are web, mail or phone addresses.
  const OPENABLE = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (node) => node instanceof HTMLAnchorElement && node.hasAttribute("href"));
    if (!link) return;
    const base = document.querySelector("base[target]");
    const target = link.target || (base ? base.target : "");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (failure) {
      return;
    }
    if (!OPENABLE.has(url.protocol)) return;
    event.preventDefault();
    opener.openUrl(url.href).catch(() => {});
  });
})();
)js";
  return script;
}

}  // namespace tw
