#include "desktop/page_interface_script.h"

#include <string>

#include "util/json.h"

namespace tw {

namespace {

// The window's transport for the page interface (page_interface.js): a call
// leaves as an event on the top document and its answer comes back as one,
// both carrying JSON text, which the relay in the bridge world alone turns
// into host messages. It keeps references to what it needs before the page's
// own scripts run, so a page script that later replaces JSON.parse,
// CustomEvent or dispatchEvent does not change how calls leave and answers
// are read.
constexpr std::string_view kWindowTransport = R"js(((installDesktop) => {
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
    const reply = answer && waiting.get(answer.id);
    if (!reply) return;
    waiting.delete(answer.id);
    reply(answer.reply);
  });

  function send(message, answer) {
    const id = ++lastId;
    waiting.set(id, answer);
    dispatch.call(root, new Message("tamberlowick-call", { detail: stringify({ ...message, id }) }));
  }
  const deliver = installDesktop({
    send,
    // The host holds back what the agents said before the page listened, and
    // hands it over once told that the page's handler is in place.
    listened(event) {
      send({ kind: "listen", event }, () => {});
    },
  });

  listenTo.call(root, "tamberlowick-event", (event) => {
    let message;
    try {
      message = parse(event.detail);
    } catch (failure) {
      return;
    }
    if (message && typeof message === "object") deliver(message.name, message.payload);
  });
}))js";

}  // namespace

std::string_view page_interface_script() {
  static const std::string script = "(" + std::string(kWindowTransport) + ")(\n" +
                                    std::string(page_interface_source()) + "\n);\n";
  return script;
}

std::string_view bridge_relay_script() {
  // The bridge world shares the page's document but none of its objects: the
  // page's scripts cannot reach the channel, and nothing they change in their
  // own world changes this one. Only text crosses, as the events' details.
  static const std::string script = R"js((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tamberlowick;
  const root = document;
  const LATER = )js" + json_dump(json(std::string(kLaterReply))) +
                                    R"js(;

  // The names of this page's calls start with a random mark of the page, so
  // that an answer meant for an earlier page shown in this view settles
  // nothing here.
  const mark = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("");
  let calls = 0;
  const waiting = new Map();  // the call's name -> the page's id of it

  // The engine can settle the channel's promise outside any script of the
  // page (seen on a busy machine, likely while a frame was being drawn): its
  // reaction then waits for the page's next script, which may be a frame
  // callback or a resize observer's delivery, and the page's handlers would
  // change the layout inside it. The answer goes to the page in a task of
  // its own.
  const later = (task) => setTimeout(task, 0);
  function settle(call, reply) {
    const id = waiting.get(call);
    if (id === undefined) return;
    waiting.delete(call);
    later(() => root.dispatchEvent(new CustomEvent("tamberlowick-reply",
                                                   { detail: JSON.stringify({ id, reply }) })));
  }

  root.addEventListener("tamberlowick-call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    let message;
    try {
      message = JSON.parse(text);
    } catch (failure) {
      return;
    }
    if (!message || typeof message !== "object" || typeof message.id !== "number") return;
    const call = mark + "-" + ++calls;
    waiting.set(call, message.id);
    message.call = call;
    channel.postMessage(JSON.stringify(message)).then(
      (reply) => {
        if (reply !== LATER) settle(call, String(reply));
      },
      (failure) => settle(call, JSON.stringify({ ok: false, error: String(failure) })));
  });

  Object.defineProperty(window, ")js" + std::string(kReplyEntry) + R"js(", {
    value: (call, reply) => settle(String(call), String(reply)),
  });
  Object.defineProperty(window, ")js" + std::string(kEventEntry) + R"js(", {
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
