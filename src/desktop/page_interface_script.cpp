#include "desktop/page_interface_script.h"

namespace tw {

std::string_view page_interface_script() {
  // Runs before the page's own scripts, in the top frame only. It keeps
  // references to what it needs, so a page script that later replaces
  // JSON.parse, CustomEvent or dispatchEvent does not change how calls leave
  // and answers are read.
  static constexpr std::string_view script = R"js((() => {
  "use strict";
  const root = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listenTo = EventTarget.prototype.addEventListener;
  const Message = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const waiting = new Map();
  let lastId = 0;

  listenTo.call(root, "tamberlowick-reply", (event) => {
    let answer;
    try {
      answer = parse(event.detail);
    } catch (failure) {
      return;
    }
    const call = answer && waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    let envelope;
    try {
      envelope = parse(answer.reply);
    } catch (failure) {
      call.reject("Respuesta ilegible del programa.");
      return;
    }
    if (envelope.ok) call.resolve(envelope.value);
    else call.reject(envelope.error);
  });

  function call(message) {
    return new Promise((resolve, reject) => {
      const id = ++lastId;
      const text = stringify({ ...message, id });
      waiting.set(id, { resolve, reject });
      dispatch.call(root, new Message("tamberlowick-call", { detail: text }));
    });
  }

  const listeners = new Map();
  listenTo.call(root, "tamberlowick-event", (event) => {
    let name;
    let value;
    try {
      const message = parse(event.detail);
      name = message.name;
      value = parse(message.payload);
    } catch (failure) {
      return;
    }
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(value);
      } catch (failure) {
        console.error(failure);
      }
    }
  });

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

std::string_view bridge_relay_script() {
  // The bridge world shares the page's document but none of its objects: the
  // page's scripts cannot reach the channel, and nothing they change in their
  // own world changes this one. Only text crosses, as the events' details.
  static constexpr std::string_view script = R"js((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tamberlowick;
  const root = document;

  function answer(id, reply) {
    root.dispatchEvent(new CustomEvent("tamberlowick-reply",
                                       { detail: JSON.stringify({ id, reply }) }));
  }

  root.addEventListener("tamberlowick-call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (failure) {
      return;
    }
    if (typeof id !== "number") return;
    channel.postMessage(text).then(
      (reply) => answer(id, String(reply)),
      (failure) => answer(id, JSON.stringify({ ok: false, error: String(failure) })));
  });

  Object.defineProperty(window, "__tamberlowickEvent", {
    value: (name, payload) => {
      root.dispatchEvent(new CustomEvent("tamberlowick-event",
                                         { detail: JSON.stringify({ name, payload }) }));
    },
  });
})();
)js";
  return script;
}

}  // namespace tw
