// window.desktop as the window host gives it to the top frame, backed by the
// test's binding instead of the host's message handler: invoke rejects with
// the error text, listen answers an unlisten, events arrive as JSON text
// through window.__tamberlowickEvent. Every frame reports a policy violation
// as a console error, which fails the test.
(() => {
  "use strict";
  document.addEventListener(
    "securitypolicyviolation",
    (event) => console.error(`securitypolicyviolation: ${event.violatedDirective} ${event.blockedURI}`),
    true,
  );
  if (window !== window.top) return;

  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const host = window.__tamberlowickTestHost;

  function call(message) {
    return host(stringify(message)).then((reply) => {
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
    if (typeof handler !== "function") return Promise.reject("listen: handler must be a function");
    let handlers = listeners.get(name);
    if (!handlers) listeners.set(name, (handlers = new Set()));
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return call({ kind: "listen", event: name }).then(() => () => {
      handlers.delete(entry);
    });
  }

  const dialog = Object.freeze({
    open: (options) => {
      const o = options && typeof options === "object" ? options : {};
      return call({ kind: "dialog.open", directory: o.directory === true, title: typeof o.title === "string" ? o.title : "" });
    },
    message: (text) => call({ kind: "dialog.message", text: String(text) }),
    confirm: (text) => call({ kind: "dialog.confirm", text: String(text) }),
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
  window.alert = (text) => {
    dialog.message(text === undefined ? "" : text).catch(() => {});
  };
  window.confirm = (text) => dialog.confirm(text === undefined ? "" : text);
})();
