// The board page's bridge to the desktop application: when the page runs in
// the application (the host's script interface on this window or on the
// parent's), every service action goes through the core's account_call
// command, so the page never holds a credential. Without the interface the
// bridge sets up nothing.
"use strict";

(function () {
  var parentWindow = window.parent !== window ? window.parent : null;
  var desktop = window.desktop || (parentWindow && parentWindow.desktop) || null;
  if (!desktop || typeof desktop.invoke !== "function") return;
  var shell = (parentWindow && parentWindow.TamberlowickShell) || null;

  var NOT_LINKED = ["ya no está vinculada", "Vincula esta PC"];

  class DesktopError extends Error {
    constructor(status, message) {
      super(message);
      this.name = "DesktopError";
      this.status = status;
    }
  }

  function messageOf(rejection) {
    if (typeof rejection === "string") return rejection;
    if (rejection && rejection.message) return String(rejection.message);
    return String(rejection);
  }

  function session() {
    return desktop.invoke("get_config", {}).then(function (config) {
      var account = config && config.account;
      if (!account) throw new DesktopError(401, "Vincula esta PC con tu cuenta primero.");
      return { alias: account.alias, user: { role: account.role } };
    });
  }

  function accountCall(action, payload) {
    return desktop.invoke("account_call", { action: action, payload: payload }).catch(function (rejection) {
      var message = messageOf(rejection);
      var notLinked = NOT_LINKED.some(function (piece) {
        return message.indexOf(piece) !== -1;
      });
      if (notLinked && shell && typeof shell.unlinked === "function") {
        // Not awaited: the shell drops the frame on its own time.
        try {
          Promise.resolve(shell.unlinked()).catch(function () {});
        } catch (ignored) {}
      }
      throw new DesktopError(notLinked ? 401 : 400, message);
    });
  }

  function call(action, payload) {
    if (action === "session") return session();
    return accountCall(action, payload === undefined ? {} : payload);
  }

  window.TamberlowickDesktop = Object.freeze({ call: call });
})();
