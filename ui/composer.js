// The board page's message box: a text area that grows with its text, sends
// on Enter, offers the conversation's participants after "@", and keeps the
// text and its idempotency key when a send fails, so a retry never posts the
// same message twice. It calls no command itself: the page gives it `send`.
"use strict";

var Composer = (function () {
  var MAX = 4000;
  var COUNT_FROM = 3000;
  var MAX_HEIGHT = 220;
  var MAX_PICKS = 8;
  var CLOSE_AFTER_BLUR_MS = 120;
  var RETRY_NOTE = " · tu texto sigue aquí; pulsa Enter para reintentar.";
  // "@" at the start or after white space, then up to 40 letters, digits or hyphens.
  var MENTION = /(^|\s)@([A-Za-z0-9-]{0,40})$/;

  var lists = 0;

  function describe(member) {
    if (member.kind === "human") return "persona";
    var parts = [member.provider, member.model].filter(function (part) {
      return typeof part === "string" && part !== "";
    });
    return parts.length ? parts.join(" · ") : "agente";
  }

  // The box's text once `sent` is posted: when the box still begins with it
  // (past any leading white space) that part leaves and what was typed after
  // it stays, trimmed at its start, so Enter does not post it again; a box
  // whose sent part was edited meanwhile stays as it is.
  function afterSend(value, sent) {
    var start = value.length - value.trimStart().length;
    if (value.slice(start, start + sent.length) !== sent) return value;
    return value.slice(start + sent.length).trimStart();
  }

  function attach(options) {
    var form = options.form;
    var area = options.textarea;
    var button = options.button || null;
    var counter = options.counter || null;
    var members = options.members || function () { return []; };
    var send = options.send;
    var onError = options.onError || function () {};

    var key = null;
    var sending = false;
    var picks = [];
    var active = 0;
    var range = null;
    var closeTimer = null;

    var list = document.createElement("ul");
    list.className = "menciones";
    list.id = "menciones-" + ++lists;
    list.setAttribute("role", "listbox");
    list.setAttribute("aria-label", "Participantes que puedes mencionar");
    list.hidden = true;
    form.appendChild(list);
    form.classList.add("con-menciones");
    // The combobox pattern. ARIA gives the combobox role to a one-line input
    // only, so the text area, which takes many lines, sits inside an element
    // that carries the role under the text area's own name and says whether
    // the list of offers is open; the text area completes from that list and
    // points at the offer highlighted.
    var combo = document.createElement("div");
    combo.className = "combo";
    combo.setAttribute("role", "combobox");
    var names = Array.prototype.map.call(area.labels || [], function (label, i) {
      if (!label.id) label.id = list.id + "-nombre-" + i;
      return label.id;
    });
    if (names.length) combo.setAttribute("aria-labelledby", names.join(" "));
    combo.setAttribute("aria-controls", list.id);
    combo.setAttribute("aria-expanded", "false");
    area.parentNode.insertBefore(combo, area);
    combo.appendChild(area);
    area.setAttribute("aria-autocomplete", "list");
    area.setAttribute("aria-controls", list.id);
    area.maxLength = MAX;

    function refresh() {
      var length = area.value.length;
      if (counter) {
        counter.textContent = length > COUNT_FROM ? length + "/" + MAX : "";
        counter.classList.toggle("lleno", length >= MAX);
      }
      if (button) button.disabled = sending || area.value.trim() === "";
      area.style.height = "auto";
      area.style.height = Math.min(MAX_HEIGHT, area.scrollHeight + 2) + "px";
    }

    function isOpen() {
      return !list.hidden;
    }

    function close() {
      picks = [];
      range = null;
      while (list.firstChild) list.removeChild(list.firstChild);
      list.hidden = true;
      combo.setAttribute("aria-expanded", "false");
      area.removeAttribute("aria-activedescendant");
    }

    function highlight(index) {
      active = index;
      Array.prototype.forEach.call(list.children, function (item, i) {
        item.setAttribute("aria-selected", i === active ? "true" : "false");
        item.classList.toggle("activa", i === active);
      });
      var current = list.children[active];
      if (current) {
        area.setAttribute("aria-activedescendant", current.id);
        if (typeof current.scrollIntoView === "function") current.scrollIntoView({ block: "nearest" });
      }
    }

    function offer() {
      var before = area.value.slice(0, area.selectionStart);
      var match = MENTION.exec(before);
      if (!match) return close();
      var query = match[2].toLowerCase();
      var found = [];
      (members() || []).forEach(function (member) {
        if (found.length >= MAX_PICKS || !member || typeof member.alias !== "string") return;
        if (member.alias.toLowerCase().indexOf(query) !== -1) found.push(member);
      });
      if (found.length === 0) return close();
      picks = found;
      range = { start: before.length - match[2].length - 1, end: before.length };
      while (list.firstChild) list.removeChild(list.firstChild);
      picks.forEach(function (member, i) {
        var item = document.createElement("li");
        item.id = list.id + "-" + i;
        item.setAttribute("role", "option");
        var name = document.createElement("b");
        name.textContent = "@" + member.alias;
        var small = document.createElement("small");
        small.textContent = describe(member);
        item.appendChild(name);
        item.appendChild(document.createTextNode(" "));
        item.appendChild(small);
        // Pressing the mouse would blur the text area first: keep the focus there.
        item.addEventListener("mousedown", function (event) {
          event.preventDefault();
          accept(i);
        });
        list.appendChild(item);
      });
      list.hidden = false;
      combo.setAttribute("aria-expanded", "true");
      highlight(0);
    }

    function accept(index) {
      var member = picks[index];
      if (!member || !range) return close();
      var inserted = "@" + member.alias + " ";
      area.value = area.value.slice(0, range.start) + inserted + area.value.slice(range.end);
      var caret = range.start + inserted.length;
      area.setSelectionRange(caret, caret);
      key = null;
      close();
      refresh();
      area.focus();
    }

    function submit() {
      var text = area.value.trim();
      if (text === "" || sending) return Promise.resolve();
      if (!key) key = "ui-" + crypto.randomUUID();
      var draftKey = key;
      sending = true;
      form.classList.add("enviando");
      refresh();
      return Promise.resolve()
        .then(function () {
          return send(text, draftKey);
        })
        .then(
          function () {
            // What the user typed while the post was on its way stays.
            var left = afterSend(area.value, text);
            if (left !== area.value) area.value = left;
            key = null;
            onError("");
          },
          function (failure) {
            var message = failure && failure.message ? failure.message : String(failure);
            onError(message + RETRY_NOTE);
          },
        )
        .then(function () {
          sending = false;
          form.classList.remove("enviando");
          refresh();
          area.focus();
        });
    }

    area.addEventListener("input", function () {
      key = null;
      refresh();
      offer();
    });
    area.addEventListener("click", offer);
    area.addEventListener("blur", function () {
      clearTimeout(closeTimer);
      closeTimer = setTimeout(close, CLOSE_AFTER_BLUR_MS);
    });
    area.addEventListener("focus", function () {
      clearTimeout(closeTimer);
    });
    area.addEventListener("keydown", function (event) {
      if (isOpen()) {
        var count = picks.length;
        if (event.key === "ArrowDown") {
          event.preventDefault();
          return highlight((active + 1) % count);
        }
        if (event.key === "ArrowUp") {
          event.preventDefault();
          return highlight((active - 1 + count) % count);
        }
        if (event.key === "Enter" || event.key === "Tab") {
          event.preventDefault();
          return accept(active);
        }
        if (event.key === "Escape") {
          event.preventDefault();
          return close();
        }
      }
      if (event.key === "Enter" && !event.shiftKey) {
        // An input method may use Enter to confirm its composition.
        if (event.isComposing || event.keyCode === 229) return;
        event.preventDefault();
        submit();
      }
    });
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      submit();
    });

    // A height measured while the box was not laid out (the board before its
    // start, or behind the shell's other tab) reads 0 and cuts the
    // placeholder: measure again whenever the box's width changes.
    if (typeof ResizeObserver === "function") {
      var width = -1;
      var due = false;
      new ResizeObserver(function () {
        if (due) return;
        // refresh() sets the box's height, which this observer sees: done
        // inside its own delivery that is a loop the engine cuts short with
        // an error, so it waits for the next frame. Even the width is read
        // only then: a read of the layout here lays out the pages again, in
        // the middle of the delivery.
        due = true;
        requestAnimationFrame(function () {
          due = false;
          if (area.clientWidth === width) return;
          width = area.clientWidth;
          if (width > 0) refresh();
        });
      }).observe(area);
    }

    refresh();
    return Object.freeze({
      submit: submit,
      refresh: refresh,
      focus: function () {
        area.focus();
      },
    });
  }

  return Object.freeze({ MAX: MAX, attach: attach });
})();
