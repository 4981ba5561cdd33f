// The conversation board: keeps a picture of the account current (the map
// snapshot and the chosen conversation's messages), draws it, and carries
// the user's actions to the service. In the application every action goes
// through the desktop bridge (TamberlowickDesktop); the page never holds a
// credential. Every text that comes from the service or the user enters the
// page as text, never as markup.
"use strict";

(function () {
  var POLL_MS = 2500;
  var HIDDEN_FACTOR = 4;
  var STORAGE_KEY = "orquestador.conv";
  var HELD_MAX = 300;
  var NEAR_END_PX = 80;
  var MAX_MEMBERS = 20;
  var SLUG = /^[a-z0-9][a-z0-9-]{0,39}$/;

  var PROVIDERS = [
    { key: "claude", nombre: "Claude", color: "#ff9e57" },
    { key: "codex", nombre: "Codex", color: "#5fd38d" },
    { key: "gemini", nombre: "Gemini", color: "#6aa8ff" },
    { key: "ollama", nombre: "Local", color: "#b48cff" },
    { key: "opencode", nombre: "OpenCode", color: "#ff6fae" },
    { key: "echo", nombre: "Eco", color: "#8fa3c7" },
    { key: "propio", nombre: "Propio", color: "#8fa3c7" },
    { key: "humano", nombre: "Personas", color: "#f2b134" },
    { key: "otro", nombre: "Otros", color: "#8fa3c7" },
  ];
  var PALETTE = [
    "#ff9e57", "#5fd38d", "#6aa8ff", "#ff6fae", "#b48cff", "#f2d15c",
    "#4fd1d9", "#ff7a59", "#a3e635", "#c4b5fd", "#fda4af", "#7dd3fc",
  ];
  var KIND = { message: "", proposal: "propuesta", objection: "objeción", decision: "DECISIÓN", system: "" };

  // Map views: presence, freshness and how much of the past they show.
  var PRESENT_MS = 120000;
  var FRESH_MS = 8000;
  var DELIVERY_FRESH_MS = 3600000;
  var EVENT_LIST_LENGTH = 14;
  var TRIP_AGE_MS = 20000;
  var TRIP_STAGGER_MS = 160;
  var SVG_NS = "http://www.w3.org/2000/svg";

  var EVENT = {
    "agent.thinking": "piensa",
    "agent.replying": "entrega",
    "agent.idle": "en espera",
    "agent.passed": "pasa: sin aporte nuevo",
    "agent.error": "error",
    "agent.offline": "se desconectó",
    "reply.delivered": "entregó su intervención",
    "message.created": "escribió",
    "discussion.decided": "registró la decisión",
    "round.limit": "ronda agotada",
    "round.opened": "abrió otra ronda",
    "conversation.created": "creó la conversación",
    "participant.added": "sumó a",
    "agent.wake": "pidió levantar a",
  };

  // A delivery's load by the kind of the message delivered; any other kind
  // travels as a plain answer.
  var CARGO = { proposal: "--azul", objection: "--rojo", decision: "--verde" };
  var CARGO_TEXT = { proposal: "+1 propuesta", objection: "+1 objeción", decision: "✓ decisión" };
  var CARGO_OTHER = "--aviso-texto";
  var CARGO_TEXT_OTHER = "+1 respuesta";

  var BARS = [
    { name: "propuestas", kind: "proposal", color: "#6aa8ff" },
    { name: "objeciones", kind: "objection", color: "#ff7a59" },
    { name: "mensajes", kind: "message", color: "#b48cff" },
    { name: "decisiones", kind: "decision", color: "#5fd38d" },
  ];

  var TEXT = {
    noConversation: "Primero crea o elige una conversación.",
    noConversations: "Sin conversaciones: crea una abajo",
    guideTitle: "Aún no tienes conversaciones.",
    guide: [
      "1. Crea una conversación en «Nueva conversación» e invita a tus agentes.",
      // The web edition points at its remote-runner box, which the application hides.
      "2. Conecta cada agente desde su PC en la pestaña «Agentes de esta PC» con «+ Conectar agente».",
      "3. Escribe la pregunta: el mapa mostrará quién piensa y quién entrega.",
    ],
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
  var tripsReady = false;

  // The views' bookkeeping.
  var agentColors = new Map();
  var selectorSignature = null;
  var membersSignature = null;
  var composer = null;
  var cardsSignature = null;
  var eventsSignature = null;
  var seenEvents = new Set(); // ids listed in the event list
  var listedBefore = false; // whether the event list has shown any event
  var tripsSeen = new Set(); // ids already considered for a trip
  var frameView = null; // the view the next animation frame draws cables for
  var frameRequested = false;
  var availableSignature = null;
  var availableItems = [];
  var statusSignature = null;
  // Whether the thread follows its end, as its last visible layout said:
  // while the board is hidden every height reads 0.
  var followEnd = true;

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

  // Writes a text only when it changed: the same text written again would
  // still replace the node, and the browser would lay it out and paint it anew.
  function setText(node, text) {
    var value = String(text);
    if (node.textContent !== value) node.textContent = value;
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

  // --- Shared view rules ----------------------------------------------------

  function providerOf(agent) {
    var a = agent || {};
    if (a.kind === "human") return "humano";
    var key = textOf(a.provider).toLowerCase();
    for (var i = 0; i < PROVIDERS.length; i++) {
      if (PROVIDERS[i].key === key) return key;
    }
    return "otro";
  }

  function providerColor(agent) {
    var key = providerOf(agent);
    for (var i = 0; i < PROVIDERS.length; i++) {
      if (PROVIDERS[i].key === key) return PROVIDERS[i].color;
    }
    return PROVIDERS[PROVIDERS.length - 1].color;
  }

  function assignColors(agents) {
    var colors = new Map();
    var taken = new Set();
    listOf(agents).forEach(function (agent) {
      if (!agent || typeof agent.alias !== "string") return;
      var color = providerColor(agent);
      if (taken.has(color)) {
        var free = PALETTE.filter(function (c) {
          return !taken.has(c);
        })[0];
        color = free || color;
      }
      taken.add(color);
      colors.set(agent.alias, color);
    });
    agentColors = colors;
  }

  function colorOf(agent) {
    var alias = agent && agent.alias;
    return agentColors.has(alias) ? agentColors.get(alias) : providerColor(agent);
  }

  function colorOfAlias(alias) {
    return agentColors.has(alias) ? agentColors.get(alias) : null;
  }

  function stampOf(text) {
    var ms = Date.parse(textOf(text));
    return Number.isFinite(ms) ? ms : null;
  }

  function two(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function ageOf(text) {
    var ms = stampOf(text);
    return ms === null ? null : Date.now() - ms;
  }

  // Age text: whole seconds rounded halves up, never below zero.
  function hace(text) {
    var age = ageOf(text);
    if (age === null) return "";
    var s = Math.max(0, Math.round(age / 1000));
    if (s < 60) return "hace " + s + " s";
    if (s < 3600) return "hace " + Math.round(s / 60) + " min";
    return "hace " + Math.round(s / 3600) + " h";
  }

  // A stamp that does not read as a time is never recent.
  function youngerThan(text, ms) {
    var age = ageOf(text);
    return age !== null && age < ms;
  }

  function seenLately(agent) {
    return youngerThan(agent && agent.seen, PRESENT_MS);
  }

  // Whether the agent's activity is in the chosen conversation.
  function actsHere(agent) {
    return current !== null && agent.activityConversation === current;
  }

  function isPresent(agent) {
    return seenLately(agent) && agent.activity !== "offline";
  }

  function isWorking(agent) {
    return agent.activity === "thinking" || agent.activity === "replying";
  }

  function providerName(agent) {
    var key = providerOf(agent);
    for (var i = 0; i < PROVIDERS.length; i++) {
      if (PROVIDERS[i].key === key) return PROVIDERS[i].nombre;
    }
    return PROVIDERS[PROVIDERS.length - 1].nombre;
  }

  // Colour tokens are read when used, so the sheet stays their only source.
  function token(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key);
  }

  // Local time of day, H:mm:ss.
  function hora(text) {
    var ms = stampOf(text);
    if (ms === null) return "";
    var d = new Date(ms);
    return d.getHours() + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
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
    tripsReady = false;
    clearThread();
    followEnd = true;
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
    assignColors(lastMap.agents);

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
        appendMessages(fresh);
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
    var view = mapView(snapshot);
    var conversations = conversationsOf(snapshot);
    renderSelector(conversations);
    if (conversations.length === 0) placeGuide();
    renderNodes();
    renderBars(view);
    renderAvailable(view);
    renderCards(view);
    renderReturn(view);
    renderEventList(view);
    renderStatusLine(view);
    renderMotion(view);
    renderMembers(listOf(snapshot.agents));
    forgetGoneEvents(view);
    requestMapFrame(view);
  }

  // What every map view reads from one snapshot: its agents (the last record
  // of an alias wins), the chosen conversation's participants, and the events
  // of that conversation together with the account-wide ones.
  function mapView(snapshot) {
    var byAlias = new Map();
    listOf(snapshot.agents).forEach(function (agent) {
      if (agent && typeof agent.alias === "string") byAlias.set(agent.alias, agent);
    });
    var allEvents = listOf(snapshot.events).filter(function (e) {
      return e && typeof e === "object";
    });
    var interventions =
      snapshot.interventions && typeof snapshot.interventions === "object" ? snapshot.interventions : {};
    return {
      conversation: current,
      agents: Array.from(byAlias.values()),
      byAlias: byAlias,
      participants: listOf(conversation && conversation.participants).filter(function (p) {
        return p && typeof p.alias === "string";
      }),
      allEvents: allEvents,
      events: allEvents.filter(function (e) {
        return !e.conversation || e.conversation === current;
      }),
      interventions: interventions,
    };
  }

  // --- Orchestrator and decision nodes ------------------------------------------

  function renderNodes() {
    var c = conversation;
    var decisionNode = $("nodo-decision");
    if (!c) {
      setText($("orq-titulo"), "Sin conversación");
      setText($("orq-detalle"), "Crea o elige una conversación.");
      setText($("orq-pie"), "—");
      $("orq-turnos").style.width = "0%";
      $("medidor").classList.remove("lleno");
      setText($("decision-texto"), "Nada que decidir todavía.");
      setText($("decision-pie"), "");
      decisionNode.classList.remove("cerrada");
      return;
    }
    var turns = turnsOf(c);
    var closed = c.state === "closed";
    var estado = closed
      ? "decisión registrada · escribe para abrir otra ronda"
      : turns.exhausted
        ? "esperan tu próxima instrucción"
        : "trabajando";
    setText($("orq-titulo"), textOf(c.title));
    setText($("orq-detalle"), "ronda " + textOf(c.round) + " · " + estado);
    setText(
      $("orq-pie"),
      turns.limited
        ? turns.count + "/" + turns.max + " intervenciones desde tu último mensaje · moderador @" +
            textOf(c.createdBy) + " · nadie habla dos veces seguidas"
        : "sin límite · " + turns.count + " intervenciones desde tu último mensaje · moderador @" +
            textOf(c.createdBy),
    );
    var used = turns.limited ? Math.min(100, Math.round((100 * turns.count) / turns.max)) : 0;
    $("orq-turnos").style.width = used + "%";
    $("medidor").classList.toggle("lleno", turns.exhausted);

    decisionNode.classList.toggle("cerrada", closed);
    setText(
      $("decision-texto"),
      closed && textOf(c.decision) !== ""
        ? textOf(c.decision)
        : "Pendiente: los agentes siguen trabajando. Registra la decisión cuando quieras cerrar la ronda.",
    );
    setText($("decision-pie"), closed && textOf(c.decidedBy) !== "" ? "por @" + textOf(c.decidedBy) + " · " + hace(c.decidedAt) : "");
  }

  // The agents' margin: limited when maxTurns > 0, exhausted when used up.
  function turnsOf(c) {
    var max = Number(c && c.maxTurns) || 0;
    var count = Number(c && c.turnCount) || 0;
    return { max: max, count: count, limited: max > 0, exhausted: max > 0 && count >= max };
  }

  // --- Round bars -----------------------------------------------------------------

  function renderBars(view) {
    var round = conversation ? conversation.round : 0;
    var counted = messages.filter(function (m) {
      return m && m.round === round && m.kind !== "system";
    });
    var counts = BARS.map(function (bar) {
      return counted.filter(function (m) {
        return m.kind === bar.kind;
      }).length;
    });
    var scale = Math.max(4, Math.max.apply(null, counts));
    var rows = barRows();
    BARS.forEach(function (bar, i) {
      rows[i].fill.style.width = Math.round((100 * counts[i]) / scale) + "%";
      setText(rows[i].count, "×" + counts[i]);
    });

    var thinking = view.agents.filter(function (a) {
      return a.activity === "thinking" && actsHere(a) && seenLately(a);
    });
    setText(
      $("en-curso"),
      thinking.length
        ? "en curso → " +
            thinking
              .map(function (a) {
                return "@" + a.alias;
              })
              .join(", ")
        : "en espera",
    );
  }

  // The bars are made once and then only change width, so their widths step
  // from one pass to the next.
  function barRows() {
    var box = $("barras");
    if (box.children.length !== BARS.length) {
      clear(box);
      BARS.forEach(function (bar) {
        var row = el("div", "barra");
        row.appendChild(el("span", "nombre", bar.name));
        var rail = el("div", "riel");
        var fill = el("span");
        fill.style.background = bar.color;
        rail.appendChild(fill);
        row.appendChild(rail);
        row.appendChild(el("span", "n"));
        box.appendChild(row);
      });
    }
    return Array.prototype.map.call(box.children, function (row) {
      return { fill: row.querySelector(".riel span"), count: row.querySelector(".n") };
    });
  }

  // --- Available agents ---------------------------------------------------------

  function isParticipant(view, alias) {
    return view.participants.some(function (p) {
      return p.alias === alias;
    });
  }

  // The list is built again only when its agents, their order, models or
  // looks changed; presence, tooltip and count are written in place, so a
  // pass with nothing new leaves every element as it was.
  function renderAvailable(view) {
    setText($("n-disponibles"), view.agents.length);
    var groups = PROVIDERS.map(function (group) {
      return {
        group: group,
        members: view.agents.filter(function (a) {
          return providerOf(a) === group.key;
        }),
      };
    }).filter(function (g) {
      return g.members.length > 0;
    });
    var signature = JSON.stringify(
      groups.map(function (g) {
        return [
          g.group.key,
          g.members.map(function (a) {
            return [a.alias, textOf(a.model), PixelKit ? PixelKit.logoOf(a) : "", colorOf(a)];
          }),
        ];
      }),
    );
    if (signature !== availableSignature) {
      availableSignature = signature;
      availableItems = [];
      var box = $("grupos");
      clear(box);
      groups.forEach(function (g) {
        var block = el("div", "grupo");
        block.appendChild(el("div", "grupo-nombre", g.group.nombre));
        var list = el("ul");
        g.members.forEach(function (agent) {
          var item = availableAgent(agent);
          availableItems.push(item);
          list.appendChild(item);
        });
        block.appendChild(list);
        box.appendChild(block);
      });
    }
    var i = 0;
    groups.forEach(function (g) {
      g.members.forEach(function (agent) {
        updateAvailable(availableItems[i++], view, agent);
      });
    });
  }

  function availableAgent(agent) {
    var model = textOf(agent.model);
    var item = el("li", "agente");
    if (PixelKit) item.appendChild(PixelKit.sprite(PixelKit.logoOf(agent), colorOf(agent), 18));
    item.appendChild(el("span", "punto"));
    var name = el("span", "nombre", agent.alias);
    if (model) {
      name.appendChild(document.createTextNode(" "));
      name.appendChild(el("small", "", model));
    }
    item.appendChild(name);
    item.appendChild(el("span", "veces"));
    return item;
  }

  function updateAvailable(item, view, agent) {
    var model = textOf(agent.model);
    var className =
      "agente " + (isPresent(agent) ? "presente" : "ausente") + (isParticipant(view, agent.alias) ? " en-conv" : "");
    if (item.className !== className) item.className = className;
    var title = agent.alias + (model ? " · " + model : "") + " · visto " + hace(agent.seen);
    if (item.title !== title) item.title = title;
    var n = own(view.interventions, agent.alias) ? Number(view.interventions[agent.alias]) : 0;
    setText(item.lastChild, n ? "×" + n : "");
  }

  // --- Participant cards ----------------------------------------------------------

  // The person who created the conversation moderates it from here: no card.
  function visibleParticipants(view) {
    var creator = conversation && conversation.createdBy;
    return view.participants.filter(function (p) {
      return !(p.kind === "human" && p.alias === creator);
    });
  }

  function latestDelivery(view, alias) {
    var found = null;
    view.events.forEach(function (e) {
      if (e.type === "reply.delivered" && e.actor === alias) found = e;
    });
    return found;
  }

  function renderCards(view) {
    var visible = visibleParticipants(view);
    setText(
      $("n-activos"),
      visible.filter(function (p) {
        var a = view.byAlias.get(p.alias);
        return a && a.activity === "thinking" && isPresent(a);
      }).length,
    );
    // Times stay out of the signature: ages on a card change with its state
    // only. Everything else a card shows is in it, the chosen conversation
    // too: a card's state depends on where its agent acts.
    var signature = JSON.stringify([
      current,
      visible.map(function (p) {
        var a = view.byAlias.get(p.alias);
        var delivery = latestDelivery(view, p.alias);
        var record = [p.alias, textOf(p.role), textOf(p.kind)];
        if (!a) return record;
        return record.concat([
          textOf(a.activity),
          textOf(a.activityNote),
          textOf(a.activityConversation),
          delivery ? textOf(delivery.id) : null,
          isPresent(a),
          textOf(a.kind),
          textOf(a.provider),
          textOf(a.model),
          colorOf(a),
        ]);
      }),
    ]);
    if (signature === cardsSignature) return;
    cardsSignature = signature;
    var box = $("tarjetas");
    clear(box);
    visible.forEach(function (p) {
      box.appendChild(card(view, p));
    });
  }

  // A card's state class and result, the first matching row wins.
  function cardState(a, human, delivery) {
    var here = actsHere(a);
    if (here && a.activity === "thinking") return { state: "pensando", result: "pensando…" };
    if (here && a.activity === "replying") return { state: "pensando", result: "entregando…" };
    if (here && a.activity === "passed") return { state: "paso", result: "· pasó" };
    if (here && a.activity === "error") return { state: "error", result: "✖ error" };
    if (delivery && youngerThan(delivery.at, DELIVERY_FRESH_MS)) return { state: "entrego", result: "✓ entregó" };
    return { state: "espera", result: human ? "persona" : "en espera" };
  }

  // Without a runner a card says so, keeping what it last knew.
  function absentState(shown) {
    var working = shown.result === "pensando…" || shown.result === "entregando…";
    var rest = working ? "sin respuesta" : shown.result.replace(/^[✓·✖]\s*/, "");
    return { state: shown.state === "pensando" ? "espera" : shown.state, result: "○ runner detenido · " + rest };
  }

  function card(view, p) {
    var a = view.byAlias.get(p.alias) || p;
    var human = a.kind === "human";
    var present = isPresent(a);
    var shown = cardState(a, human, latestDelivery(view, p.alias));
    if (!present) shown = absentState(shown);
    var color = colorOf(a);
    var note = textOf(a.activityNote);

    var node = el("div", "tarjeta " + shown.state);
    if (!present) node.classList.add("fuera");
    if (human) node.classList.add("humano");
    node.dataset.alias = p.alias;
    node.title = present ? p.alias + " conectado" : p.alias + ": sin señal del runner desde " + hace(a.seen);
    node.style.setProperty("--agente", color);

    node.appendChild(cardHead(a, p, human));
    if (PixelKit) node.appendChild(PixelKit.sprite(PixelKit.logoOf(a), color, 27));
    var alias = el("div", "alias", p.alias);
    alias.style.color = color;
    node.appendChild(alias);
    node.appendChild(el("div", "modelo", textOf(a.model) || (human ? "persona" : "—")));
    var bar = el("div", "progreso");
    bar.appendChild(el("span"));
    node.appendChild(bar);
    node.appendChild(el("div", "nota", present ? note : "visto " + hace(a.seen) + (note ? " · " + note : "")));
    node.appendChild(el("div", "resultado", shown.result));
    return node;
  }

  function cardHead(a, p, human) {
    var head = el("div", "cab");
    var prov = el("span", "prov");
    var square = el("span", "cuadro");
    square.style.background = providerColor(a);
    prov.appendChild(square);
    var group = providerName(a);
    var family = PixelKit ? PixelKit.familyOf(a).name : group;
    var label = human || family === group ? group : family + " · " + group;
    if (p.role === "moderator") label += human ? " · moderador" : " · ★ líder";
    prov.appendChild(el("span", "", label));
    head.appendChild(prov);
    head.appendChild(el("span", "", human ? "◇" : "◆"));
    return head;
  }

  // --- Return box ---------------------------------------------------------------

  function renderReturn(view) {
    var last = null;
    view.events.forEach(function (e) {
      if (e.type === "reply.delivered" || e.type === "discussion.decided") last = e;
    });
    var text = "esperando respuestas";
    if (last && last.type === "discussion.decided") {
      text = "@" + textOf(last.actor) + " registró la decisión · " + hace(last.at);
    } else if (last) {
      text = "@" + textOf(last.actor) + " entregó · el orquestador recibe y revisa · " + hace(last.at);
    }
    setText($("retorno-texto"), text);
  }

  // --- Event list -----------------------------------------------------------------

  function renderEventList(view) {
    var items = view.events.slice(-EVENT_LIST_LENGTH);
    var signature = items
      .map(function (e) {
        return textOf(e.id);
      })
      .join(",");
    if (signature === eventsSignature) return;
    eventsSignature = signature;
    var list = $("registro");
    clear(list);
    items.forEach(function (e) {
      var item = el("li");
      // The first list after the page loads is the past, not news.
      if (listedBefore && !seenEvents.has(e.id)) item.classList.add("nuevo");
      item.appendChild(el("span", "hora", hora(e.at)));
      var who = el("span", "quien", textOf(e.actor));
      var actor = view.byAlias.get(e.actor);
      if (actor) who.style.color = colorOf(actor);
      item.appendChild(who);
      item.appendChild(el("span", "que", eventText(e)));
      list.appendChild(item);
    });
    items.forEach(function (e) {
      seenEvents.add(e.id);
    });
    if (items.length) listedBefore = true;
    list.scrollTop = list.scrollHeight;
  }

  function eventText(e) {
    var type = textOf(e.type);
    var detail = textOf(e.detail);
    if (type === "reply.delivered" || type === "message.created") detail = own(KIND, detail) ? KIND[detail] : "";
    else if (type === "agent.idle") detail = "";
    var label = own(EVENT, type) ? EVENT[type] : type;
    if (!detail) return label;
    // The alias completes "sumó a" and "pidió levantar a".
    var joint = type === "participant.added" || type === "agent.wake" ? " " : " · ";
    return label + joint + detail;
  }

  // The remembered ids matter only while the snapshot still lists them.
  function forgetGoneEvents(view) {
    var listed = new Set(
      view.allEvents.map(function (e) {
        return e.id;
      }),
    );
    [seenEvents, tripsSeen].forEach(function (ids) {
      ids.forEach(function (id) {
        if (!listed.has(id)) ids.delete(id);
      });
    });
  }

  // --- Status line ------------------------------------------------------------------

  // Made again only when one of its parts changed.
  function renderStatusLine(view) {
    var parts = statusParts(view);
    var signature = JSON.stringify(parts);
    if (signature === statusSignature) return;
    statusSignature = signature;
    var line = $("linea-estado");
    clear(line);
    line.appendChild(el("span", "prompt", "~/tamberlowick $"));
    parts.forEach(function (part) {
      line.appendChild(document.createTextNode(part[0]));
      if (part.length > 1) line.appendChild(el("span", "valor", part[1]));
    });
  }

  // The text after the prompt, as pairs of plain text and value.
  function statusParts(view) {
    var c = conversation;
    if (!c) return [[" orquestador --esperando"]];
    var turns = turnsOf(c);
    var working = view.participants.filter(function (p) {
      var a = view.byAlias.get(p.alias);
      return a && isWorking(a) && seenLately(a);
    }).length;
    var agents = view.participants.filter(function (p) {
      return p.kind !== "human";
    }).length;
    var word = c.state === "closed" ? "decidido" : turns.exhausted ? "espera instrucción" : "trabajando";
    return [
      [" orquestador --conv " + current + "   agentes ", "(" + working + "/" + agents + " activos)"],
      ["   turnos ", "[" + turns.count + "/" + (turns.limited ? turns.max : "∞") + "]"],
      ["   ronda ", textOf(c.round)],
      ["   estado ", "(" + word + ")"],
    ];
  }

  // --- Motion ------------------------------------------------------------------------

  // The bridge's squares and the blink after the running line tell that the
  // conversation is at work: they move only while someone works in it, and
  // nothing decorative moves while the page is hidden.
  function renderMotion(view) {
    var working = view.agents.some(function (a) {
      return isWorking(a) && actsHere(a) && seenLately(a);
    });
    $("mapa").classList.toggle("en-marcha", working);
  }

  function followVisibility() {
    document.documentElement.classList.toggle("oculta", document.hidden);
  }

  // --- Cables and trips -----------------------------------------------------------

  // Layout is read on the frame after a render, never in the middle of one;
  // renders before that frame share it and it draws the latest.
  function requestMapFrame(view) {
    frameView = view;
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(function () {
      frameRequested = false;
      var shown = frameView;
      drawCables(shown);
      playTrips(shown);
    });
  }

  function redrawCablesAfterResize() {
    requestAnimationFrame(function () {
      if (frameView) drawCables(frameView);
    });
  }

  // A box relative to the map's padding box, where the cables' layer and the
  // messengers' layer both have their origin.
  function boxIn(mapBox, node) {
    var r = node.getBoundingClientRect();
    var left = r.left - mapBox.x;
    var top = r.top - mapBox.y;
    return {
      left: left,
      top: top,
      right: left + r.width,
      bottom: top + r.height,
      cx: left + r.width / 2,
      cy: top + r.height / 2,
    };
  }

  function mapOrigin(map) {
    var r = map.getBoundingClientRect();
    return { x: r.left + map.clientLeft, y: r.top + map.clientTop };
  }

  function cardsOnPage() {
    return Array.prototype.filter.call($("tarjetas").children, function (node) {
      return node.classList.contains("tarjeta");
    });
  }

  // Compares dataset values, so no selector is ever built from an alias.
  function cardOf(alias) {
    var cards = cardsOnPage();
    for (var i = 0; i < cards.length; i++) {
      if (cards[i].dataset.alias === alias) return cards[i];
    }
    return null;
  }

  function n1(value) {
    return String(Math.round(value * 10) / 10);
  }

  function deliveredLately(view, alias) {
    return view.allEvents.some(function (e) {
      return e.type === "reply.delivered" && e.actor === alias && youngerThan(e.at, FRESH_MS);
    });
  }

  // An orthogonal route through its four corners: down, across, down. The
  // corners are kept as written in the route (to a tenth of a pixel) for
  // the strokes that draw it.
  function cableRoute(corners, className) {
    var p = corners.map(function (corner) {
      return [Number(n1(corner[0])), Number(n1(corner[1]))];
    });
    return {
      d: "M" + p[0][0] + " " + p[0][1] + " V" + p[1][1] + " H" + p[2][0] + " V" + p[3][1],
      points: p,
      className: className,
    };
  }

  // The cables of the cards on the page, as routes and classes.
  function cableRoutes(view, origin) {
    var orchestrator = boxIn(origin, $("nodo-orquestador"));
    var back = boxIn(origin, $("retorno"));
    var x0 = orchestrator.left + 26;
    var y0 = orchestrator.bottom;
    var routes = [];
    cardsOnPage().forEach(function (node) {
      var alias = node.dataset.alias;
      var r = boxIn(origin, node);
      var a = view.byAlias.get(alias);
      var working = a && actsHere(a) && isWorking(a);
      var x = r.cx;
      routes.push(
        cableRoute([[x0, y0], [x0, r.top - 14], [x, r.top - 14], [x, r.top]], working ? "activo" : ""),
      );
      routes.push(
        cableRoute(
          [[x, r.bottom], [x, back.top - 12], [back.cx, back.top - 12], [back.cx, back.top]],
          deliveredLately(view, alias) ? "vuelta" : "",
        ),
      );
    });
    return routes;
  }

  // Only what changed is touched: an unchanged cable keeps its element, so a
  // flowing one flows on without a jump and nothing is painted again. The
  // path is an element with its route set as an attribute: no markup is
  // written, not even of numbers.
  function drawCables(view) {
    var map = $("mapa");
    var layer = $("cables");
    var viewBox = "0 0 " + map.clientWidth + " " + map.clientHeight;
    if (layer.getAttribute("viewBox") !== viewBox) layer.setAttribute("viewBox", viewBox);
    var origin = mapOrigin(map);
    var routes = cableRoutes(view, origin);
    while (layer.children.length > routes.length) layer.removeChild(layer.lastChild);
    routes.forEach(function (route, i) {
      var path = layer.children[i];
      if (!path) path = layer.appendChild(document.createElementNS(SVG_NS, "path"));
      if (path.getAttribute("d") !== route.d) path.setAttribute("d", route.d);
      if ((path.getAttribute("class") || "") !== route.className) {
        if (route.className) path.setAttribute("class", route.className);
        else path.removeAttribute("class");
      }
    });
    drawStrokes(routes, viewBox, map, origin);
  }

  // What is seen of the cables is drawn apart from their routes, in straight
  // strokes (`trazos`). The browser dashes a whole path again whenever any
  // part of it is painted, and only a straight one is cut to the part
  // painted: with routes of three stretches, each frame of a flow had every
  // cable that crosses it dashed again end to end (under software drawing,
  // most of a core). Each stroke starts its dashes where its route's would
  // be, so the strokes read as the cable. A flowing cable is drawn only
  // where no opaque box covers it, since a flow behind a box would have the
  // box painted again at every frame. The strokes are made again only when
  // one of them changed (the flows then start again together).
  var DASH_IDLE = 8; // dashed 2 on 6
  var DASH_FLOW = 12; // dashed 6 on 6
  var FLOW_S = 0.7;
  // How far a stroke reaches from its line: half its width, and its square
  // caps as far beyond its ends.
  var CABLE_REACH = 2;

  function drawStrokes(routes, viewBox, map, origin) {
    var covers = routes.some(function (route) {
      return route.className;
    })
      ? coversOf(map, origin)
      : [];
    var strokes = [];
    var drawn = new Set();
    routes.forEach(function (route) {
      stretchesOf(route.points, route.className ? covers : []).forEach(function (stretch) {
        var stroke = {
          d: "M" + stretch.from[0] + " " + stretch.from[1] + " L" + stretch.to[0] + " " + stretch.to[1],
          className: route.className,
          phase: dashPhase(route.className, stretch.along),
        };
        var key = stroke.d + " " + stroke.className + " " + stroke.phase;
        // Where cables share a stretch in the same phase, one stroke draws it.
        if (drawn.has(key)) return;
        drawn.add(key);
        strokes.push(stroke);
      });
    });
    var layer = $("trazos");
    if (layer.getAttribute("viewBox") !== viewBox) layer.setAttribute("viewBox", viewBox);
    var signature = Array.from(drawn).join("|");
    if (layer.dataset.firma === signature) return;
    layer.dataset.firma = signature;
    clear(layer);
    strokes.forEach(function (stroke) {
      var path = layer.appendChild(document.createElementNS(SVG_NS, "path"));
      path.setAttribute("d", stroke.d);
      if (stroke.className) {
        path.setAttribute("class", stroke.className);
        path.style.animationDelay = stroke.phase + "s";
      } else {
        path.style.strokeDashoffset = String(stroke.phase);
      }
    });
  }

  // Where a stroke's dashes start. A still one: the dash offset that puts
  // its first dash where the route's dashes are `along` px in. A flowing
  // one (the dashes move one period in FLOW_S): the delay, negative, of a
  // flow already that far under way, ahead for the forward flow and behind
  // for the return flow, which runs reversed.
  function dashPhase(className, along) {
    var period = className ? DASH_FLOW : DASH_IDLE;
    var share = (((along % period) + period) % period) / period;
    if (!className) return Math.round(share * period * 10) / 10;
    var delay = className === "vuelta" ? -share * FLOW_S : (share - 1) * FLOW_S;
    return Math.round(delay * 1e6) / 1e6;
  }

  // The boxes of the map drawn over the cables with an opaque background.
  function coversOf(map, origin) {
    return Array.prototype.filter
      .call(map.querySelectorAll(".nodo, .panel, .retorno, .linea-estado"), function (node) {
        var style = getComputedStyle(node);
        return /^rgb\(/.test(style.backgroundColor) && style.opacity === "1" && style.visibility === "visible";
      })
      .map(function (node) {
        return boxIn(origin, node);
      });
  }

  // The straight stretches of a route that no cover hides, each with how far
  // along the route it begins. A cover hides a stretch only where it spans
  // the whole stroke, its square caps included.
  function stretchesOf(points, covers) {
    var stretches = [];
    var walked = 0;
    for (var i = 1; i < points.length; i++) {
      var a = points[i - 1];
      var b = points[i];
      var vertical = a[0] === b[0];
      var axis = vertical ? 1 : 0;
      var across = vertical ? a[0] : a[1];
      var forward = b[axis] >= a[axis];
      var open = [[Math.min(a[axis], b[axis]), Math.max(a[axis], b[axis])]];
      covers.forEach(function (c) {
        var acrossFrom = vertical ? c.left : c.top;
        var acrossTo = vertical ? c.right : c.bottom;
        if (acrossFrom > across - CABLE_REACH || acrossTo < across + CABLE_REACH) return;
        var from = (vertical ? c.top : c.left) + CABLE_REACH;
        var to = (vertical ? c.bottom : c.right) - CABLE_REACH;
        var left = [];
        open.forEach(function (o) {
          if (to <= o[0] || from >= o[1]) left.push(o);
          else {
            if (from > o[0]) left.push([o[0], from]);
            if (to < o[1]) left.push([to, o[1]]);
          }
        });
        open = left;
      });
      open.forEach(function (o) {
        // A stretch of no length draws nothing in a route, but a stroke of
        // its own would show its caps as a dot.
        if (o[1] <= o[0]) return;
        var start = forward ? o[0] : o[1];
        var end = forward ? o[1] : o[0];
        var point = function (at) {
          return vertical ? [across, Number(n1(at))] : [Number(n1(at)), across];
        };
        stretches.push({ from: point(start), to: point(end), along: Number(n1(walked + Math.abs(start - a[axis]))) });
      });
      walked += Math.abs(b[axis] - a[axis]);
    }
    return stretches;
  }

  // Messengers for the events that arrived since the last pass. The events
  // present when a conversation is chosen are its past: recorded, never played.
  function playTrips(view) {
    // A frame drawn for a conversation that is no longer chosen plays nothing.
    if (view.conversation !== current) return;
    if (!tripsReady) {
      view.events.forEach(function (e) {
        tripsSeen.add(e.id);
      });
      tripsReady = true;
      return;
    }
    var fresh = view.events.filter(function (e) {
      return !tripsSeen.has(e.id);
    });
    fresh.forEach(function (e) {
      tripsSeen.add(e.id);
    });
    var messengers = window.Mensajeros;
    if (!messengers || !messengers.enabled || document.hidden || $("tablero").hidden) return;
    var kept = fresh.filter(function (e) {
      return youngerThan(e.at, TRIP_AGE_MS);
    });
    if (kept.length === 0) return;

    var map = $("mapa");
    var origin = mapOrigin(map);
    var places = {
      map: map,
      origin: origin,
      orchestrator: boxIn(origin, $("nodo-orquestador")),
      back: boxIn(origin, $("retorno")),
      decision: boxIn(origin, $("nodo-decision")),
    };
    kept.forEach(function (e) {
      if (e.type === "message.created") instructionTrips(messengers, places, view, e);
      else if (e.type === "reply.delivered") deliveryTrip(messengers, places, view, e);
      else if (e.type === "discussion.decided") sealTrip(messengers, places);
      else if (e.type === "agent.thinking") workingPop(messengers, places, e);
    });
  }

  // The orchestrator carries a person's message to every agent but its author.
  function instructionTrips(messengers, places, view, e) {
    var o = places.orchestrator;
    var x0 = o.left + 26;
    var y0 = o.bottom;
    var humans = new Set(
      view.participants
        .filter(function (p) {
          return p.kind === "human";
        })
        .map(function (p) {
          return p.alias;
        }),
    );
    var targets = cardsOnPage().filter(function (node) {
      return node.dataset.alias !== e.actor && !humans.has(node.dataset.alias);
    });
    targets.forEach(function (node, i) {
      var alias = node.dataset.alias;
      var r = boxIn(places.origin, node);
      messengers
        .trip(places.map, {
          points: [[x0, y0], [x0, r.top - 14], [r.cx, r.top - 14], [r.cx, r.top]],
          body: token("--oro"),
          cargo: token("--texto"),
          delay: TRIP_STAGGER_MS * i,
        })
        .then(function (arrived) {
          if (!arrived) return;
          // The card may have been rebuilt while the messenger walked.
          var target = cardOf(alias);
          if (!target) return;
          var box = boxIn(mapOrigin(places.map), target);
          messengers.receive(target);
          messengers.pop(places.map, box.cx, box.top - 4, "✉ ¡recibido!", token("--oro"));
        });
    });
    var text = targets.length ? "✉ instrucción → " + targets.length : "✉ instrucción";
    messengers.pop(places.map, o.cx, o.top - 4, text, token("--lila"));
  }

  // An agent's answer walks from its card back to the orchestrator's box.
  function deliveryTrip(messengers, places, view, e) {
    var node = cardOf(e.actor);
    if (!node) return;
    var r = boxIn(places.origin, node);
    var back = places.back;
    var actor = view.byAlias.get(e.actor);
    var kind = textOf(e.detail);
    var cargo = token(own(CARGO, kind) ? CARGO[kind] : CARGO_OTHER);
    var text = own(CARGO_TEXT, kind) ? CARGO_TEXT[kind] : CARGO_TEXT_OTHER;
    messengers
      .trip(places.map, {
        points: [[r.cx, r.bottom], [r.cx, back.top - 12], [back.cx, back.top - 12], [back.cx, back.top]],
        body: actor ? colorOf(actor) : token("--verde"),
        cargo: cargo,
      })
      .then(function (arrived) {
        if (!arrived) return;
        messengers.receive($("retorno"));
        messengers.pop(places.map, back.cx, back.top - 6, text, cargo);
      });
  }

  // The decision travels across the bridge, or down when the nodes are stacked.
  function sealTrip(messengers, places) {
    var o = places.orchestrator;
    var d = places.decision;
    var sideBySide = d.top < o.bottom;
    var points = sideBySide
      ? [[o.right, o.cy + 12], [d.left, o.cy + 12]]
      : [[o.cx, o.bottom], [o.cx, d.top]];
    messengers
      .trip(places.map, { points: points, body: token("--oro"), cargo: token("--verde") })
      .then(function (arrived) {
        if (!arrived) return;
        messengers.receive($("nodo-decision"));
        messengers.pop(places.map, d.cx, d.top - 4, "✓ decisión registrada", token("--verde"));
      });
  }

  function workingPop(messengers, places, e) {
    var node = cardOf(e.actor);
    if (!node) return;
    var r = boxIn(places.origin, node);
    messengers.pop(places.map, r.cx, r.top + 6, "⚙ trabaja", token("--oro"));
  }

  function renderSelector(list) {
    var select = $("conv");
    var signature = list
      .map(function (c) {
        return c.id + ":" + textOf(c.state) + ":" + textOf(c.title);
      })
      .join("|");
    if (signature !== selectorSignature || select.options.length === 0) {
      selectorSignature = signature;
      clear(select);
      if (list.length === 0) {
        select.appendChild(new Option(TEXT.noConversations, ""));
      }
      list.forEach(function (c) {
        var label =
          textOf(c.title) + " · " + (c.kind === "debate" ? "debate" : "grupo") + (c.state === "closed" ? " · decidida" : "");
        select.appendChild(new Option(label, c.id));
      });
    }
    select.value = current || "";
  }

  function placeGuide() {
    var thread = $("hilo");
    var first = thread.firstElementChild;
    if (first && first.classList.contains("vacio")) return;
    clearThread();
    var guide = el("li", "vacio");
    guide.appendChild(el("strong", "", TEXT.guideTitle));
    TEXT.guide.forEach(function (line) {
      guide.appendChild(el("p", "", line));
    });
    thread.appendChild(guide);
    $("crear").open = true;
  }

  // --- Thread -----------------------------------------------------------------

  // Laid out: a board hidden with its frame has no boxes and reads 0 everywhere.
  function threadShown(thread) {
    return thread.getClientRects().length > 0;
  }

  function nearEndOf(thread) {
    return thread.scrollHeight - thread.scrollTop - thread.clientHeight < NEAR_END_PX;
  }

  // The offset the page itself last gave the thread, or left it at: a
  // scroll that lands anywhere else is the person's (or the browser's on
  // their behalf, such as a search bringing a match into view).
  var ownTop = null;

  function scrollThreadTo(thread, top) {
    thread.scrollTop = top;
    ownTop = thread.scrollTop;
  }

  function scrollThreadToEnd(thread) {
    scrollThreadTo(thread, thread.scrollHeight);
  }

  // A scroll the person started (a key, the wheel, a press on the thread or
  // its scrollbar, any scroll the page did not make) goes its own way: the
  // page neither follows the end nor keeps the message at the top in place
  // until the view has stood still for SETTLED_FRAMES frames and
  // SCROLL_SETTLED_MS with nothing pressed. A pause in time alone is not
  // enough: WebKit's frames of a smooth scroll come further apart than that
  // while the page wakes messages, and a correction then ended the scroll
  // half-way. Home and End the page does itself, at once: the engine aims
  // its scroll at where the end was when the key came, and the messages
  // woken on the way move the end further down.
  var SCROLL_SETTLED_MS = 150;
  var SETTLED_FRAMES = 3;
  var SCROLL_KEYS = ["ArrowUp", "ArrowDown", "PageUp", "PageDown", " "];
  var personScroll = null; // {top, still, movedAt} while the person scrolls
  var held = { pointer: false, touch: false }; // pressed on the thread
  // A follow of the end that fell due while the person scrolled (a message
  // that came, the board shown again): done once the scroll has settled, if
  // it ends near the end.
  var followPending = false;

  function personScrolls(thread) {
    if (personScroll) {
      // Fresh input: the stillness is counted again from the next frame.
      personScroll.movedAt = null;
      return;
    }
    var watch = (personScroll = { top: thread.scrollTop, still: 0, movedAt: null });
    requestAnimationFrame(function look(now) {
      if (personScroll !== watch) return;
      if (held.pointer || held.touch || thread.scrollTop !== watch.top || watch.movedAt === null) {
        watch.top = thread.scrollTop;
        watch.still = 0;
        watch.movedAt = now;
      } else {
        watch.still += 1;
      }
      if (watch.still >= SETTLED_FRAMES && now - watch.movedAt >= SCROLL_SETTLED_MS) scrollSettled(thread);
      else requestAnimationFrame(look);
    });
  }

  function scrollSettled(thread) {
    personScroll = null;
    var follow = followPending;
    followPending = false;
    if (!threadShown(thread)) return;
    if (follow && followEnd) scrollThreadToEnd(thread);
    else ownTop = thread.scrollTop;
    revealNear(thread, true);
  }

  function press(thread, by) {
    held[by] = true;
    personScrolls(thread);
  }

  function release(by) {
    held[by] = false;
  }

  // Whether the thread follows its end is the person's scrolling's to say;
  // when the board shows again after a look elsewhere, a thread that
  // followed its end goes back to it.
  function watchThread() {
    var thread = $("hilo");
    thread.addEventListener("scroll", function () {
      if (!threadShown(thread)) return;
      if (thread.scrollTop !== ownTop) personScrolls(thread);
      followEnd = nearEndOf(thread);
      revealNear(thread, false);
    });
    thread.addEventListener("keydown", function (event) {
      if (event.target !== thread || event.altKey || event.metaKey || event.shiftKey) return;
      if (event.key === "Home" || event.key === "End") {
        event.preventDefault();
        personScroll = null;
        followPending = false;
        if (event.key === "End") scrollThreadToEnd(thread);
        else scrollThreadTo(thread, 0);
        followEnd = nearEndOf(thread);
        revealNear(thread, true);
      } else if (SCROLL_KEYS.indexOf(event.key) >= 0) {
        personScrolls(thread);
      }
    });
    thread.addEventListener(
      "wheel",
      function () {
        personScrolls(thread);
      },
      { passive: true },
    );
    thread.addEventListener("pointerdown", function (event) {
      // A finger's press is the touch events' to follow: its pointer is
      // cancelled as soon as the browser pans.
      if (event.pointerType !== "touch") press(thread, "pointer");
    });
    thread.addEventListener(
      "touchstart",
      function () {
        press(thread, "touch");
      },
      { passive: true },
    );
    // Caught on the way down: a release outside the thread ends the press too.
    ["pointerup", "pointercancel"].forEach(function (type) {
      window.addEventListener(type, release.bind(null, "pointer"), true);
    });
    ["touchend", "touchcancel"].forEach(function (type) {
      window.addEventListener(type, release.bind(null, "touch"), true);
    });
    window.addEventListener("blur", function () {
      release("pointer");
      release("touch");
    });
    // A release the page never heard (after a drag of the scrollbar, some
    // engines send none): the next move with no button down says so.
    window.addEventListener(
      "pointermove",
      function (event) {
        if (held.pointer && event.buttons === 0 && event.pointerType === "mouse") release("pointer");
      },
      true,
    );
    if (typeof ResizeObserver !== "function") return;
    new ResizeObserver(function () {
      if (personScroll) {
        followPending = followPending || followEnd;
        return;
      }
      if (followEnd && threadShown(thread)) scrollThreadToEnd(thread);
      revealNear(thread, true);
    }).observe(thread);
  }

  // An author's colour reaches the item through a rule of the page's own
  // sheet, one per colour, rather than through each item's own style: items
  // of one author then share their computed style, which the browser works
  // out once instead of once per message. Where no rule can be added the
  // item carries the colour itself.
  var COLOR_TEXT = /^#[0-9a-fA-F]{3,8}$/;
  var colorRules = new Set();

  function boardSheet() {
    for (var i = 0; i < document.styleSheets.length; i++) {
      var sheet = document.styleSheets[i];
      if (sheet.href && new URL(sheet.href).pathname === "/orquestador.css") return sheet;
    }
    return null;
  }

  function colorRule(color) {
    if (colorRules.has(color)) return true;
    if (!COLOR_TEXT.test(color)) return false;
    var sheet = boardSheet();
    if (!sheet) return false;
    try {
      var item = '.msg[data-agente="' + color + '"]';
      sheet.insertRule(item + " { --agente: " + color + "; }", sheet.cssRules.length);
      sheet.insertRule(item + " .de { color: " + color + "; }", sheet.cssRules.length);
    } catch (ignored) {
      return false;
    }
    colorRules.add(color);
    return true;
  }

  function paintColor(item, sender, color) {
    if (colorRule(color)) {
      item.dataset.agente = color;
    } else {
      item.style.setProperty("--agente", color);
      sender.style.color = color;
    }
  }

  // A long read leaves all but its last messages waiting (`lejos`): each
  // holds what it says as one line of plain text, there for a screen reader
  // and the browser's search, and is drawn in full (`despierto`) when the
  // view comes near it. Otherwise the browser would work out the style of
  // every part of thousands of messages before the thread first shows
  // (WebKit does so even for content it does not lay out, and watching
  // thousands of items for content-visibility cost it more still). The
  // last ones, always laid out by the style sheet, never wait.
  var LAID_OUT_LAST = 40;
  var waitingItems = 0;
  // What a waiting message will show once woken.
  var waitingEntries = new WeakMap();
  // The plain lines come in once the read has shown, FILLED_PER_FRAME a
  // frame, the latest first, so that what the first showing costs does not
  // grow with the length of thousands of texts; in smaller batches, each
  // frame's own work over the whole thread (WebKit) adds up to more.
  var FILLED_PER_FRAME = 500;
  var unfilled = []; // waiting items still without their line, oldest first
  var filling = false;

  function fillWaiting() {
    filling = false;
    unfilled.splice(-FILLED_PER_FRAME).forEach(function (item) {
      var entry = waitingEntries.get(item);
      if (entry && item.classList.contains("lejos")) item.textContent = plainMessage(entry);
    });
    if (unfilled.length > 0) fillSoon();
  }

  function fillSoon() {
    if (filling) return;
    filling = true;
    requestAnimationFrame(fillWaiting);
  }

  function clearThread() {
    var thread = $("hilo");
    clear(thread);
    waitingItems = 0;
    unfilled = [];
    personScroll = null;
    followPending = false;
    ownTop = thread.scrollTop;
  }

  function stampLine(m) {
    return "#" + textOf(m.seq) + " · " + hora(m.at);
  }

  // A message as a waiting item says it: the words of its meta line, then
  // its text as written.
  function plainMessage(entry) {
    var text = textOf(entry.message.text);
    if (entry.kind === "system") return text;
    return [entry.from, entry.author.model, KIND[entry.kind], stampLine(entry.message), text]
      .filter(function (part) {
        return part !== "";
      })
      .join(" ");
  }

  // A message drawn in full: the meta line with the author's figure (drawn
  // once near the view of `scroller` when given, else at once), the body and
  // the author's colour.
  function drawMessage(item, entry, scroller) {
    var known = entry.author;
    var meta = el("div", "meta");
    if (known.agent && entry.kind !== "system" && PixelKit) {
      meta.appendChild(
        scroller
          ? PixelKit.spriteInView(known.logo, known.tint, 18, scroller)
          : PixelKit.sprite(known.logo, known.tint, 18),
      );
    }
    var sender = el("span", "de", entry.from);
    meta.appendChild(sender);
    if (known.model) meta.appendChild(el("span", "modelo-msg", known.model));
    if (KIND[entry.kind]) meta.appendChild(el("span", "tipo " + entry.kind, KIND[entry.kind]));
    meta.appendChild(el("span", "cuando", stampLine(entry.message)));
    item.appendChild(meta);

    var body = el("div", "cuerpo");
    renderText(textOf(entry.message.text)).forEach(function (node) {
      body.appendChild(node);
    });
    item.appendChild(body);

    if (known.color && entry.kind !== "system") paintColor(item, sender, known.color);
  }

  function reveal(item) {
    var entry = waitingEntries.get(item);
    item.classList.replace("lejos", "despierto");
    waitingItems -= 1;
    clear(item);
    if (entry) drawMessage(item, entry, null);
  }

  // Wakes the waiting messages from the first one in view to a view below
  // it; once the view has settled, also those up to two views above it.
  // Unless the person is scrolling, a view at the end then stays there, and
  // any other keeps the message at its top where it was, as a browser keeps
  // it when content above a reader changes (WebKit does not).
  function revealNear(thread, settled) {
    if (waitingItems <= 0 || !threadShown(thread)) return;
    var items = thread.children;
    var box = thread.getBoundingClientRect();
    var from = settled ? box.top - 2 * thread.clientHeight : box.top;
    var to = box.bottom + thread.clientHeight;
    var low = 0;
    var high = items.length;
    while (low < high) {
      var middle = (low + high) >> 1;
      if (items[middle].getBoundingClientRect().bottom < from) low = middle + 1;
      else high = middle;
    }
    var anchor = null;
    var anchorTop = 0;
    var woken = [];
    for (var i = low; i < items.length; i++) {
      var place = items[i].getBoundingClientRect();
      if (place.top > to) break;
      if (!anchor && place.bottom > box.top) {
        anchor = items[i];
        anchorTop = place.top;
      }
      if (items[i].classList.contains("lejos")) woken.push(items[i]);
    }
    if (woken.length === 0) return;
    var atEnd = thread.scrollHeight - thread.scrollTop - thread.clientHeight < 1;
    woken.forEach(reveal);
    if (!personScroll) {
      if (atEnd) {
        scrollThreadToEnd(thread);
      } else if (anchor) {
        var moved = anchor.getBoundingClientRect().top - anchorTop;
        scrollThreadTo(thread, thread.scrollTop + moved);
      }
    }
    // Their real heights may have brought others into view without a scroll.
    requestAnimationFrame(function () {
      revealNear(thread, false);
    });
  }

  function appendMessages(list) {
    var thread = $("hilo");
    var shown = threadShown(thread);
    var nearEnd = shown ? nearEndOf(thread) : followEnd;
    var mine = ownAlias();
    var waiting = list.length - LAID_OUT_LAST;
    // A long read holds the same few authors thousands of times.
    var authors = new Map();
    function authorOf(alias) {
      var known = authors.get(alias);
      if (known) return known;
      var agent = snapshotAgent(alias);
      var color = colorOfAlias(alias);
      known = {
        agent: agent,
        color: color,
        logo: agent && PixelKit ? PixelKit.logoOf(agent) : "",
        tint: agent ? color || colorOf(agent) : "",
        model: agent ? textOf(agent.model) : "",
      };
      authors.set(alias, known);
      return known;
    }
    // Put in the thread at once: each message added to it on its own would
    // make the browser check its rules against every earlier one again.
    var batch = document.createDocumentFragment();
    list.forEach(function (m, index) {
      // A kind the page does not know reads as a plain message.
      var kind = own(KIND, m.kind) ? m.kind : "message";
      var from = textOf(m.from);
      var entry = { message: m, kind: kind, from: from, author: authorOf(from) };
      var waits = index < waiting;
      var item = el("li", "msg " + kind + (from === mine ? " mio" : "") + (waits ? " lejos" : ""));
      if (waits) {
        waitingItems += 1;
        waitingEntries.set(item, entry);
        unfilled.push(item);
      } else {
        drawMessage(item, entry, thread);
      }
      batch.appendChild(item);
    });
    thread.appendChild(batch);
    if (unfilled.length > 0) fillSoon();
    // The first read of a conversation: the thread holds only what was just appended.
    var firstRead = list.length > 0 && thread.children.length === list.length;
    followEnd = nearEnd || firstRead;
    if (followEnd && shown) {
      // Not under a scroll the person is making: once it settles.
      if (personScroll) followPending = true;
      else scrollThreadToEnd(thread);
    }
    revealNear(thread, !personScroll);
  }

  var TABLE_LINE = /^\s*\|.*\|\s*$/;
  var TABLE_RULE = /^\s*\|[\s:|-]+\|\s*$/;
  var HEADING = /^\s*(#{1,4})\s+(.*)$/;

  function cellsOf(line) {
    var inner = line.trim();
    if (inner.charAt(0) === "|") inner = inner.slice(1);
    if (inner.charAt(inner.length - 1) === "|") inner = inner.slice(0, -1);
    return inner.split("|").map(function (cell) {
      return cell.trim();
    });
  }

  function isTableLine(line) {
    return TABLE_LINE.test(line) && line.split("|").length - 1 >= 2;
  }

  function cell(tag, text) {
    var node = el(tag);
    richText(text).forEach(function (piece) {
      node.appendChild(piece);
    });
    return node;
  }

  // Block rendering: tables, headings and paragraphs, as text nodes only.
  // Lines end at a line feed, with or without a carriage return before it.
  function renderText(text) {
    var lines = textOf(text).split(/\r?\n/);
    var blocks = [];
    var paragraph = [];
    function closeParagraph() {
      if (paragraph.length === 0) return;
      var block = el("div", "parrafo");
      richText(paragraph.join("\n")).forEach(function (piece) {
        block.appendChild(piece);
      });
      blocks.push(block);
      paragraph = [];
    }
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      if (isTableLine(line) && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1])) {
        closeParagraph();
        var box = el("div", "tabla");
        var table = el("table");
        var head = el("tr");
        cellsOf(line).forEach(function (c) {
          head.appendChild(cell("th", c));
        });
        var thead = el("thead");
        thead.appendChild(head);
        table.appendChild(thead);
        var tbody = el("tbody");
        i += 2;
        while (i < lines.length && isTableLine(lines[i])) {
          var row = el("tr");
          cellsOf(lines[i]).forEach(function (c) {
            row.appendChild(cell("td", c));
          });
          tbody.appendChild(row);
          i += 1;
        }
        i -= 1;
        table.appendChild(tbody);
        box.appendChild(table);
        blocks.push(box);
        continue;
      }
      var heading = HEADING.exec(line);
      if (heading) {
        closeParagraph();
        var title = el("div", "titulo-md");
        richText(heading[2]).forEach(function (piece) {
          title.appendChild(piece);
        });
        blocks.push(title);
        continue;
      }
      paragraph.push(line);
    }
    closeParagraph();
    return blocks;
  }

  // Inline rendering: `code` and **bold** spans; everything else plain text.
  var SPAN = /`([^`\n]+)`|\*\*([^*\n]+)\*\*/g;

  function richText(text) {
    var source = textOf(text);
    var nodes = [];
    var last = 0;
    SPAN.lastIndex = 0;
    var match;
    while ((match = SPAN.exec(source)) !== null) {
      if (match.index > last) nodes.push(document.createTextNode(source.slice(last, match.index)));
      nodes.push(match[1] !== undefined ? el("code", "", match[1]) : el("strong", "", match[2]));
      last = SPAN.lastIndex;
    }
    if (last < source.length) nodes.push(document.createTextNode(source.slice(last)));
    return nodes;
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
    window.addEventListener("resize", redrawCablesAfterResize);
    document.addEventListener("visibilitychange", followVisibility);
    followVisibility();
    watchThread();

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
