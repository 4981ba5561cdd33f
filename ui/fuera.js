// The shell page's agent form against the stored agent, which also changes by
// other ways in than this window (the local control endpoint, a connection
// made elsewhere). While the form holds no edit it follows the stored agent
// where it stands; over an edit it keeps the edit and says, in the line
// `fuera`, what changed. A save stands on what the form was filled from, or
// on the version such a note has shown the person: the core refuses it when
// the stored agent changed since, and the note then shows, so a change is
// never saved over unseen. Publishes one frozen global, Fuera; the shell page
// (app.js) makes one tracker for its form. Texts enter the page as text.
"use strict";

var Fuera = (function () {
  // The core's refusal of a save whose stored agent changed since the form
  // was filled.
  var REFUSED = "Este agente cambió fuera de esta ventana; no se guardó.";
  var REMOVED = "Este agente se quitó de esta PC fuera de esta ventana, con su llave. Si guardas, se agrega de nuevo.";

  // What of an agent the form shows and writes, each with its name in the
  // note. The core keeps the rest (the lead, the interval between rounds and
  // the time limit of a run) as stored, so their changes are not the form's
  // to replace or to tell of.
  var PARTS = [
    ["provider", "proveedor"],
    ["model", "modelo"],
    ["conversation", "conversaciones"],
    ["mode", "acceso a tus archivos"],
    ["folders", "carpetas"],
    ["role", "papel"],
    ["autostart", "inicio al abrir la app"],
    ["web", "páginas web"],
  ];

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  // The parts of an agent (null: none), as the form reads and sends them.
  function shape(agent) {
    if (!agent) return null;
    return {
      provider: text(agent.provider),
      model: text(agent.model).trim(),
      conversation: text(agent.conversation),
      mode: agent.mode === undefined || agent.mode === null ? "chat" : text(agent.mode),
      folders: Array.isArray(agent.folders) ? agent.folders.map(text) : [],
      role: text(agent.role).trim(),
      autostart: agent.autostart !== false,
      web: agent.web === true,
    };
  }

  function key(agent) {
    return JSON.stringify(shape(agent));
  }

  // Whether two agents (either may be null) agree in every part of the form.
  function same(a, b) {
    return key(a) === key(b);
  }

  // The note about a change from `before` to `after` (null: removed), in words.
  function noteText(before, after) {
    if (!after) return REMOVED;
    var was = shape(before) || {};
    var now = shape(after);
    var parts = PARTS.filter(function (part) {
      return JSON.stringify(was[part[0]]) !== JSON.stringify(now[part[0]]);
    }).map(function (part) {
      return part[1];
    });
    var named = parts.length > 1 ? parts.slice(0, -1).join(", ") + " y " + parts[parts.length - 1] : parts.join("");
    return (
      "Este agente cambió fuera de esta ventana" +
      (named ? " (" + named + ")" : "") +
      ". Si guardas, tu formulario reemplaza esos cambios. Para verlos, ábrelo de nuevo en la lista; se descarta lo que editaste."
    );
  }

  // One form's tracker. `form` gives: line (the note's element), area (the
  // scrolling panel it sits in), agent() (the agent the form would send now),
  // keyTyped() (whether its key field holds text) and refill(stored) (fills
  // the untouched form again in place from the stored agent, which calls
  // filled).
  function tracker(form) {
    // The stored agent the form was filled from (null for a new agent), and
    // the form's parts right after that.
    var filledFrom = null;
    var pristine = key(null);
    // The note while it shows: the stored version it speaks of (null when
    // the agent was removed) and whether the person has seen it.
    var note = null;

    function show(next) {
      note = next;
      form.line.textContent = next ? next.text : "";
      form.line.hidden = !next;
    }

    // Whether the note shows in the window now, uncovered.
    function inView() {
      var line = form.line;
      if (!line.isConnected || line.closest("[hidden]")) return false;
      var box = line.getBoundingClientRect();
      var area = form.area.getBoundingClientRect();
      if (box.height === 0 || box.top < Math.max(area.top, 0) || box.bottom > Math.min(area.bottom, window.innerHeight)) return false;
      var top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return !!top && line.contains(top);
    }

    function bringIntoView() {
      var area = form.area.getBoundingClientRect();
      var box = form.line.getBoundingClientRect();
      if (box.top < area.top || box.bottom > area.bottom) form.line.scrollIntoView({ block: "nearest" });
    }

    // Takes what the form was just filled from as its ground.
    function filled(stored) {
      filledFrom = stored || null;
      pristine = key(form.agent());
      show(null);
    }

    // The form stands on the stored agent again: it holds just what is stored.
    function standOn(stored, held) {
      filledFrom = stored;
      pristine = key(held);
      show(null);
    }

    // The open agent as the settings hold it now (null: removed). Unchanged
    // in the form's parts: nothing to say. Changed to what the form holds:
    // the form stands on it. Changed while the form holds no edit: the form
    // shows it where it stands. Changed under an edit: the edit stays and
    // the note says so.
    function follow(stored) {
      if (same(stored, filledFrom)) {
        if (stored) filledFrom = stored;
        if (note) show(null);
        return;
      }
      var held = form.agent();
      if (stored && same(stored, held)) {
        standOn(stored, held);
        return;
      }
      if (stored && key(held) === pristine && !form.keyTyped()) {
        form.refill(stored);
        return;
      }
      if (note && same(note.agent, stored)) return;
      show({ agent: stored, text: noteText(filledFrom, stored), seen: false });
      note.seen = inView();
    }

    // What a save pressed now stands on: the version the note has shown the
    // person (null, no check, once they were told of a removal), else what
    // the form was filled from. A note not seen yet does not count.
    function base() {
      if (note && (note.seen || inView())) return note.agent;
      return filledFrom;
    }

    // The core refused a save: `stored` is the agent as it holds it now.
    // When that is just what the form holds, the save may stand on it (its
    // base is the answer; only when `retry`). Otherwise the note shows, in
    // view, and counts as seen: the next save replaces the change on purpose.
    function refused(stored, retry) {
      var held = form.agent();
      if (retry && stored && same(stored, held)) {
        standOn(stored, held);
        return stored;
      }
      if (!note || !same(note.agent, stored)) show({ agent: stored, text: noteText(filledFrom, stored), seen: false });
      note.seen = true;
      bringIntoView();
      return undefined;
    }

    return Object.freeze({ filled: filled, follow: follow, base: base, refused: refused });
  }

  return Object.freeze({ REFUSED: REFUSED, tracker: tracker });
})();
