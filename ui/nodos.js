// What the board's scripts (the map, the thread and the data loop) build
// their views with. Publishes one frozen global, Nodos. Text given to these
// helpers enters the page as text, never as markup.
"use strict";

var Nodos = Object.freeze({
  $: function (id) {
    return document.getElementById(id);
  },

  // An element whose text, when given, is set as plain text.
  el: function (tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  },

  // In one change: removed one by one, a long thread would be checked
  // against the style rules once per message.
  clear: function (node) {
    node.textContent = "";
  },

  textOf: function (value) {
    return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
  },
});
