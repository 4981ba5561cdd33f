// window.desktop, the page interface the window gives the top frame of the
// app's pages. One function expression, so the window (compiled in through
// page_interface_script.cpp) and the page tests (tests/ui/lib/shell.mjs) run
// the very same contract; each hands it its own transport:
//   send(message, answer): carries the message object to the host and calls
//     answer once with the reply envelope's JSON text, {"ok":true,"value":…}
//     or {"ok":false,"error":"text"};
//   listened(event), optional: told of each subscription, once its handler
//     is in place (the window's host holds back what was said before the
//     page listened and hands it over then; the page tests record the order).
// It answers deliver(event, payloadText), which hands an event of the host to
// the page's handlers. It runs before the page's own scripts and keeps what
// it uses, so a page script that later replaces JSON.parse does not change
// how answers and events are read.
(function installDesktop(transport) {
  "use strict";
  const parse = JSON.parse;
  const unreadable = "Respuesta ilegible del programa.";

  // A refusal reaches the page as the plain text.
  function call(message) {
    return new Promise((resolve, reject) => {
      transport.send(message, (reply) => {
        let envelope;
        try {
          envelope = parse(reply);
        } catch (failure) {
          reject(unreadable);
          return;
        }
        if (!envelope || typeof envelope !== "object") reject(unreadable);
        else if (envelope.ok) resolve(envelope.value);
        else reject(envelope.error);
      });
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

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen: handler must be a function");
    let handlers = listeners.get(name);
    if (!handlers) listeners.set(name, (handlers = new Set()));
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    if (transport.listened) transport.listened(name);
    return Promise.resolve(() => {
      handlers.delete(entry);
    });
  }

  const dialog = Object.freeze({
    open: (options) => {
      const o = options && typeof options === "object" ? options : {};
      return call({ kind: "dialog.open", directory: o.directory === true, title: typeof o.title === "string" ? o.title : "" });
    },
    message: (text) => call({ kind: "dialog.message", text: String(text) }),
    // The page may name what OK does («Quitar»): the button then says so.
    confirm: (text, okLabel) =>
      call({ kind: "dialog.confirm", text: String(text), ok: typeof okLabel === "string" ? okLabel : "" }),
  });
  const opener = Object.freeze({
    openUrl: (url) => call({ kind: "opener.openUrl", url: String(url) }),
  });

  Object.defineProperty(window, "desktop", {
    value: Object.freeze({
      invoke: (command, args) => call({ kind: "invoke", command: String(command), args: args === undefined ? {} : args }),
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
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.hasAttribute("href"));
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

  return deliver;
})
