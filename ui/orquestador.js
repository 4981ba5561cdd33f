// The conversation board: keeps a picture of the account current (the map
// snapshot and the chosen conversation's messages), has it drawn by the map
// (Mapa, mapa.js) and the thread (Hilo, hilo.js), and carries the user's
// actions to the service. In the application every action goes through the
// desktop bridge (TamberlowickDesktop); the page never holds a credential.
// Every text that comes from the service or the user enters the page as
// text, never as markup.
"use strict";

(function () {
  var POLL_MS = 2500;
  var HIDDEN_FACTOR = 4;
  var STORAGE_KEY = "orquestador.conv";
  var HELD_MAX = 300;
  var MAX_MEMBERS = 20;
  var SLUG = /^[a-z0-9][a-z0-9-]{0,39}$/;

  var TEXT = {
    noConversation: "Primero crea o elige una conversación.",
    leaderNone: "— Marca primero los agentes —",
    leaderChoose: "— Elige el líder —",
    needTitle: "Escribe un título.",
    badId: "El ID admite minúsculas, números y guiones (máx. 40).",
    tooMany: "Una conversación admite hasta 20 participantes.",
    needLeader: "Elige el agente líder: coordina y registra la decisión.",
    badTurns: "Las intervenciones por mensaje van de 0 (sin límite) a 200.",
    // The core's own words for an answer it cannot read: the notice never
    // shows the engine's English text of a fault while reading one.
    unexpected: "Respuesta inesperada del servidor.",
  };

  // Read when this script loads: the sprites and the bridge come first.
  var Desktop = window.TamberlowickDesktop || null;
  var PixelKit = window.Pixel || null;

  // The page's state; only the stored conversation id outlives a page load.
  var me = null;
  var current = null;
  var conversation = null;
  var messages = [];
  var cursor = null;
  var lastMap = null;
  var polling = null;
  var inFlight = null;

  // The views' bookkeeping.
  var membersSignature = null;
  var composer = null;

  function $(id) {
    return document.getElementById(id);
  }

  // An element whose text, when given, is set as plain text.
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // In one change: removed one by one, a long thread would be checked
  // against the style rules once per message.
  function clear(node) {
    node.textContent = "";
  }


  function textOf(value) {
    return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
  }

  function listOf(value) {
    return Array.isArray(value) ? value : [];
  }

  // The snapshot's conversations that can be chosen: entries that are not
  // records with an id are skipped, never read.
  function conversationsOf(snapshot) {
    return listOf(snapshot && snapshot.conversations).filter(function (c) {
      return c !== null && typeof c === "object" && typeof c.id === "string" && c.id !== "";
    });
  }

  // A fault of the engine itself (reading an answer of an unexpected shape);
  // a refusal of the service or the core carries its own Spanish text.
  function isEngineFault(failure) {
    return (
      failure instanceof TypeError ||
      failure instanceof RangeError ||
      failure instanceof ReferenceError ||
      failure instanceof SyntaxError ||
      (typeof DOMException === "function" && failure instanceof DOMException)
    );
  }

  function messageOf(failure) {
    if (isEngineFault(failure)) {
      // Kept for whoever debugs the page; the user reads the system's words.
      console.error(failure);
      return TEXT.unexpected;
    }
    return failure && failure.message ? String(failure.message) : String(failure);
  }

  // --- Service access -------------------------------------------------------

  function serverCall(action, payload) {
    if (!Desktop) return Promise.reject(new Error("Abre este mapa desde la aplicación."));
    return Desktop.call(action, payload === undefined ? {} : payload);
  }

  function readStored() {
    try {
      return textOf(window.localStorage.getItem(STORAGE_KEY));
    } catch (ignored) {
      return "";
    }
  }

  function writeStored(id) {
    try {
      window.localStorage.setItem(STORAGE_KEY, id || "");
    } catch (ignored) {}
  }

  function notify(message) {
    var box = $("aviso");
    var text = textOf(message);
    box.textContent = text;
    box.hidden = text === "";
  }

  function showLogin() {
    clearTimeout(polling);
    polling = null;
    $("tablero").hidden = true;
    $("acceso").hidden = false;
  }

  function ownAlias() {
    return lastMap && typeof lastMap.me === "string" ? lastMap.me : me;
  }

  function snapshotAgent(alias) {
    var found = null;
    listOf(lastMap && lastMap.agents).forEach(function (agent) {
      if (agent && agent.alias === alias) found = agent;
    });
    return found;
  }

  // --- Conversation choice and the data loop ---------------------------------

  function chooseConversation(id) {
    var next = id ? String(id) : null;
    if (next === current) return;
    current = next;
    messages = [];
    cursor = null;
    conversation = null;
    Mapa.conversationChosen();
    Hilo.empty();
    writeStored(current || "");
  }

  // The sequence number of a message record, or null for an entry that is
  // not one: not an object, or a seq that is not a whole number the page can
  // compare exactly (a number past the safe integers would read as its
  // neighbour, and the cursor would stop there).
  function seqOf(message) {
    if (message === null || typeof message !== "object") return null;
    var seq = message.seq;
    if (typeof seq === "string" ? !/^[0-9]+$/.test(seq) : typeof seq !== "number") return null;
    var n = Number(seq);
    return Number.isSafeInteger(n) && n >= 0 ? n : null;
  }

  async function refreshOnce() {
    var map = await serverCall("map", {});
    lastMap = map || {};
    Mapa.assignColors(lastMap.agents);

    var list = conversationsOf(lastMap);
    var listed = function (id) {
      return list.some(function (c) {
        return c.id === id;
      });
    };
    if (current === null || !listed(current)) {
      var stored = readStored();
      var choice = listed(stored) ? stored : list.length ? list[0].id : null;
      // With nothing chosen and nothing to choose, the stored id stays as it is.
      if (choice !== null || current !== null) chooseConversation(choice);
    }

    if (current !== null) {
      var asked = current;
      var payload = cursor === null ? { id: asked } : { id: asked, after: cursor };
      var answer = await serverCall("conv-read", payload);
      if (current !== asked) {
        render(lastMap);
        return;
      }
      conversation = (answer && answer.conversation) || null;
      // Fresh: message records past the cursor, each seq once, in the order
      // received. An odd entry is skipped and never hides the others.
      var floor = cursor === null ? -Infinity : Number(cursor);
      var taken = new Set();
      var highest = null;
      var fresh = listOf(answer && answer.messages).filter(function (m) {
        var seq = seqOf(m);
        if (seq === null || seq <= floor || taken.has(seq)) return false;
        taken.add(seq);
        if (highest === null || seq > seqOf(highest)) highest = m;
        return true;
      });
      if (fresh.length) {
        Hilo.append(fresh);
        // Only once they are in the thread: a pass that failed before leaves
        // the cursor where it was, and the next one asks for them again. The
        // highest seq, not the last: an answer out of order would be read again.
        messages = messages.concat(fresh).slice(-HELD_MAX);
        cursor = textOf(highest.seq);
      }
    }
    render(lastMap);
    notify("");
  }

  // Passes run one after another; each caller gets its own pass's outcome.
  function refresh() {
    var before = inFlight || Promise.resolve();
    var pass = before.then(function () {
      return refreshOnce();
    });
    var settled = pass.catch(function () {});
    inFlight = settled;
    settled.then(function () {
      if (inFlight === settled) inFlight = null;
    });
    return pass;
  }

  async function loop() {
    clearTimeout(polling);
    polling = null;
    try {
      await refresh();
    } catch (failure) {
      if (failure && failure.status === 401) {
        showLogin();
        return;
      }
      notify(messageOf(failure));
    }
    clearTimeout(polling);
    polling = setTimeout(loop, document.hidden ? POLL_MS * HIDDEN_FACTOR : POLL_MS);
  }

  // --- Render pass ------------------------------------------------------------

  function render(map) {
    var snapshot = map || {};
    var conversations = conversationsOf(snapshot);
    Hilo.renderSelector(conversations, current);
    if (conversations.length === 0 && Hilo.placeGuide()) $("crear").open = true;
    Mapa.render(snapshot);
    renderMembers(listOf(snapshot.agents));
  }

  // --- User actions -----------------------------------------------------------

  function formError(id, message) {
    var line = $(id);
    var text = textOf(message);
    line.textContent = text;
    line.hidden = text === "";
  }

  // Disabling the focused button drops the focus to the page: it goes back
  // to that button once the form is enabled again, unless it moved meanwhile.
  var focusBeforeBusy = new Map();

  function busy(form, on) {
    if (on) {
      var focused = document.activeElement;
      focusBeforeBusy.set(form, focused && form.contains(focused) ? focused : null);
    }
    Array.prototype.forEach.call(form.querySelectorAll("button"), function (button) {
      button.disabled = on;
    });
    if (on) return;
    var back = focusBeforeBusy.get(form);
    focusBeforeBusy.delete(form);
    var lost = !document.activeElement || document.activeElement === document.body;
    if (back && lost && back.isConnected) back.focus();
  }

  function composerMembers() {
    var own = ownAlias();
    return listOf(conversation && conversation.participants).filter(function (p) {
      return p && p.alias !== own;
    });
  }

  async function send(text, key) {
    if (current === null) throw new Error(TEXT.noConversation);
    try {
      await serverCall("conv-post", { id: current, text: text, kind: $("tipo").value, key: "web-" + key });
      $("tipo").value = "message";
      await refresh();
    } catch (failure) {
      // The composer shows the failure's own message.
      throw new Error(messageOf(failure));
    }
  }

  async function decide(event) {
    if (event) event.preventDefault();
    var box = $("decision");
    var text = box.value.trim();
    if (current === null || text === "") {
      box.focus();
      return;
    }
    var form = $("decidir");
    busy(form, true);
    try {
      await serverCall("conv-decide", { id: current, text: text });
      box.value = "";
      await refresh();
    } catch (failure) {
      notify(messageOf(failure));
    } finally {
      busy(form, false);
    }
  }

  async function newRound() {
    if (current === null) return;
    var form = $("decidir");
    busy(form, true);
    try {
      await serverCall("conv-round", { id: current });
      await refresh();
    } catch (failure) {
      notify(messageOf(failure));
    } finally {
      busy(form, false);
    }
  }

  function slugify(text) {
    return textOf(text)
      .normalize("NFD")
      .replace(/[\u0300-\u036f]/g, "")
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 40);
  }

  function memberBoxes() {
    return Array.prototype.slice.call($("c-miembros").querySelectorAll("input[type=checkbox]"));
  }

  function renderMembers(agents) {
    var signature = agents
      .map(function (a) {
        return textOf(a && a.alias);
      })
      .join(",");
    if (signature === membersSignature) return;
    membersSignature = signature;
    var ticked = new Set(
      memberBoxes()
        .filter(function (box) {
          return box.checked;
        })
        .map(function (box) {
          return box.value;
        }),
    );
    var own = ownAlias();
    var list = $("c-miembros");
    clear(list);
    agents.forEach(function (agent) {
      if (!agent || typeof agent.alias !== "string" || agent.alias === own) return;
      var label = el("label");
      var box = el("input");
      box.type = "checkbox";
      box.value = agent.alias;
      box.dataset.kind = textOf(agent.kind);
      box.checked = ticked.has(agent.alias);
      label.appendChild(box);
      label.appendChild(document.createTextNode(" " + agent.alias));
      list.appendChild(label);
    });
    renderLeader();
  }

  function renderLeader() {
    var select = $("c-lider");
    var previous = select.value;
    var wasAuto = select.dataset.auto === "1";
    var candidates = memberBoxes()
      .filter(function (box) {
        return box.checked && box.dataset.kind !== "human";
      })
      .map(function (box) {
        return box.value;
      });
    clear(select);
    select.appendChild(new Option(candidates.length ? TEXT.leaderChoose : TEXT.leaderNone, ""));
    candidates.forEach(function (alias) {
      select.appendChild(new Option(alias, alias));
    });
    delete select.dataset.auto;
    if (previous && !wasAuto && candidates.indexOf(previous) !== -1) {
      select.value = previous;
    } else if (candidates.length === 1) {
      select.value = candidates[0];
      select.dataset.auto = "1";
    } else {
      select.value = "";
    }
    select.disabled = candidates.length === 0;
  }

  async function create(event) {
    if (event) event.preventDefault();
    var form = $("crear-form");
    var titleField = $("c-titulo");
    var idField = $("c-id");
    var leaderField = $("c-lider");
    var turnsField = $("c-turnos");
    var group = $("c-grupo").checked;
    var title = titleField.value.trim();
    var id = idField.value.trim() || slugify(title);
    var ticked = memberBoxes().filter(function (box) {
      return box.checked;
    });
    var agentsTicked = ticked.filter(function (box) {
      return box.dataset.kind !== "human";
    });
    var leader = leaderField.value;
    // Text the number field cannot read ("1e", "-") reads as empty: it is not
    // a whole number, not a field left empty.
    var turnsUnread = turnsField.validity.badInput;
    var turns = turnsField.value.trim() === "" ? 0 : Number(turnsField.value);

    var checks = [
      [title === "", TEXT.needTitle, titleField],
      [!SLUG.test(id), TEXT.badId, idField],
      [ticked.length > MAX_MEMBERS, TEXT.tooMany, null],
      [agentsTicked.length > 1 && !leader, TEXT.needLeader, leaderField],
      [!group && (turnsUnread || !(Number.isInteger(turns) && turns >= 0 && turns <= 200)), TEXT.badTurns, turnsField],
    ];
    for (var i = 0; i < checks.length; i++) {
      if (checks[i][0]) {
        formError("crear-error", checks[i][1]);
        if (checks[i][2]) checks[i][2].focus();
        return;
      }
    }

    formError("crear-error", "");
    busy(form, true);
    var created = false;
    try {
      var payload = {
        id: id,
        title: title,
        members: ticked.map(function (box) {
          return box.value;
        }),
      };
      if (leader) payload.leader = leader;
      if (!group) payload.maxTurns = turns;
      payload.kind = group ? "group" : "debate";
      await serverCall("conv-create", payload);
      created = true;
      titleField.value = "";
      idField.value = "";
      // A pass may have rebuilt the member list meanwhile: reset the boxes
      // that are on the page now.
      memberBoxes().forEach(function (box) {
        box.checked = false;
      });
      turnsField.value = "8";
      turnsField.disabled = false;
      $("c-grupo").checked = false;
      renderLeader();
      $("crear").open = false;
      chooseConversation(id);
      await refresh();
    } catch (failure) {
      // Once the conversation exists the box has closed: a failed pass shows
      // where the board's other failures do, and the next good pass clears it.
      if (created) notify(messageOf(failure));
      else formError("crear-error", messageOf(failure));
    } finally {
      busy(form, false);
    }
  }

  function wireActions() {
    composer = Composer.attach({
      form: $("enviar"),
      textarea: $("texto"),
      button: $("enviar-boton"),
      counter: $("contador"),
      members: composerMembers,
      send: send,
      onError: function (message) {
        formError("enviar-error", message);
      },
    });
    $("decidir").addEventListener("submit", decide);
    $("nueva-ronda").addEventListener("click", newRound);
    $("crear-form").addEventListener("submit", create);
    $("c-titulo").addEventListener("input", function () {
      if ($("c-id").dataset.editado !== "1") $("c-id").value = slugify($("c-titulo").value);
    });
    $("c-id").addEventListener("input", function () {
      if ($("c-id").value === "") delete $("c-id").dataset.editado;
      else $("c-id").dataset.editado = "1";
    });
    $("c-grupo").addEventListener("change", function () {
      $("c-turnos").disabled = $("c-grupo").checked;
    });
    $("c-miembros").addEventListener("change", renderLeader);
    $("c-lider").addEventListener("change", function () {
      delete $("c-lider").dataset.auto;
    });
  }

  // --- Start --------------------------------------------------------------------

  async function start() {
    if (!Desktop) {
      // The web edition's transport is not part of the application.
      $("acceso").hidden = false;
      return;
    }
    document.body.classList.add("escritorio");
    if (PixelKit) PixelKit.paint();
    wireActions();
    $("conv").addEventListener("change", function () {
      chooseConversation($("conv").value || null);
      loop();
    });
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible") loop();
    });
    Mapa.attach({
      current: function () {
        return current;
      },
      conversation: function () {
        return conversation;
      },
      messages: function () {
        return messages;
      },
    });
    Hilo.attach({ ownAlias: ownAlias, agentOf: snapshotAgent });

    try {
      var session = await serverCall("session");
      me = session && typeof session.alias === "string" ? session.alias : null;
    } catch (failure) {
      if (failure && failure.status === 401) showLogin();
      else notify(messageOf(failure));
      return;
    }
    $("tablero").hidden = false;
    loop();
  }

  if (PixelKit) PixelKit.startBlink();
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();

