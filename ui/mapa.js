// The board's map: the orchestrator and decision nodes, the round's bars,
// the available agents, the participants' cards, the return box, the event
// list, the status line, what moves while the conversation works, and the
// cables with the messengers that walk them. It draws the board's picture
// of one snapshot and owns the agents' colours, which the thread reads too.
// Publishes one frozen global, Mapa; needs Nodos (nodos.js), Pixel (pixel.js) and, for its
// trips, Mensajeros (mensajeros.js). Every text that comes from the service
// enters the page as text, never as markup.
"use strict";

var Mapa = (function () {
  var $ = Nodos.$;
  var el = Nodos.el;
  var clear = Nodos.clear;
  var textOf = Nodos.textOf;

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

  // Read when this script loads: the sprites come first.
  var PixelKit = window.Pixel || null;

  // The board whose state the map draws (`attach`): the chosen
  // conversation's id, its record and the messages held.
  var board = null;

  // The views' bookkeeping.
  var agentColors = new Map();
  var cardsSignature = null;
  var cardsByAlias = new Map(); // alias -> { node, looks } of the cards shown
  var eventsSignature = null;
  var seenEvents = new Set(); // ids listed in the event list
  var listedBefore = false; // whether the event list has shown any event
  var tripsSeen = new Set(); // ids already considered for a trip
  // False until the first view of the chosen conversation has recorded the
  // events already present.
  var tripsReady = false;
  var frameView = null; // the view the next animation frame draws cables for
  var frameRequested = false;
  var availableSignature = null;
  var availableItems = [];
  var statusSignature = null;
  var statusShape = null; // how many pieces the status line has, and which hold a value
  var eventRows = new Map(); // id -> row of the events listed

  // Writes a text only when it changed: the same text written again would
  // still replace the node, and the browser would lay it out and paint it anew.
  // A changed text goes into the text node the element holds: a new node in
  // its place has WebKit keep the line-breaking positions of the text it
  // replaced, and the notes of busy agents are a new text at every answer.
  function setText(node, text) {
    var value = String(text);
    if (node.textContent === value) return;
    var held = node.firstChild;
    var onlyText = held !== null && held === node.lastChild && held.nodeType === Node.TEXT_NODE;
    if (value !== "" && onlyText) held.data = value;
    else node.textContent = value;
  }

  function listOf(value) {
    return Array.isArray(value) ? value : [];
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
    var current = board.current();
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

  // --- Render pass ------------------------------------------------------------

  // Draws the map of one snapshot; layout is read on the next frame.
  function render(snapshot) {
    var view = mapView(snapshot);
    renderNodes();
    renderBars(view);
    renderAvailable(view);
    renderCards(view);
    renderReturn(view);
    renderEventList(view);
    renderStatusLine(view);
    renderMotion(view);
    forgetGoneEvents(view);
    requestMapFrame(view);
  }

  // What every map view reads from one snapshot: its agents (the last record
  // of an alias wins), the chosen conversation's participants, and the events
  // of that conversation together with the account-wide ones.
  function mapView(snapshot) {
    var current = board.current();
    var conversation = board.conversation();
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
    var c = board.conversation();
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
    var conversation = board.conversation();
    var round = conversation ? conversation.round : 0;
    var counted = board.messages().filter(function (m) {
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
    var conversation = board.conversation();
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
    // Ages stay out of the signature; they are written in place below at
    // every render. Everything else a card shows is in it, the chosen
    // conversation too (a card's state depends on where its agent acts), and
    // so is whether its delivery is still fresh, so that its state turns when
    // the delivery gets old.
    var signature = JSON.stringify([
      board.current(),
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
          deliveredFresh(delivery),
          isPresent(a),
          textOf(a.kind),
          textOf(a.provider),
          textOf(a.model),
          colorOf(a),
        ]);
      }),
    ]);
    if (signature !== cardsSignature) {
      cardsSignature = signature;
      var box = $("tarjetas");
      var kept = new Map();
      visible.forEach(function (p, i) {
        var node = placedCard(view, p, kept);
        if (box.children[i] !== node) box.insertBefore(node, box.children[i] || null);
      });
      while (box.children.length > visible.length) box.removeChild(box.lastChild);
      cardsByAlias = kept;
    }
    visible.forEach(function (p) {
      var known = cardsByAlias.get(p.alias);
      if (known) showCardAge(known.node, view.byAlias.get(p.alias) || p, p);
    });
  }

  function deliveredFresh(delivery) {
    return !!delivery && youngerThan(delivery.at, DELIVERY_FRESH_MS);
  }

  // A card's state class and result, the first matching row wins.
  function cardState(a, human, delivery) {
    var here = actsHere(a);
    if (here && a.activity === "thinking") return { state: "pensando", result: "pensando…" };
    if (here && a.activity === "replying") return { state: "pensando", result: "entregando…" };
    if (here && a.activity === "passed") return { state: "paso", result: "· pasó" };
    if (here && a.activity === "error") return { state: "error", result: "✖ error" };
    if (deliveredFresh(delivery)) return { state: "entrego", result: "✓ entregó" };
    return { state: "espera", result: human ? "persona" : "en espera" };
  }

  // Without a runner a card says so, keeping what it last knew.
  function absentState(shown) {
    var working = shown.result === "pensando…" || shown.result === "entregando…";
    var rest = working ? "sin respuesta" : shown.result.replace(/^[✓·✖]\s*/, "");
    return { state: shown.state === "pensando" ? "espera" : shown.state, result: "○ runner detenido · " + rest };
  }

  // Each participant's card is made once and then changed in place: ten
  // busy agents change state several times a minute, and cards made again
  // each time (their figures, styles and animations) left memory behind in
  // WebKit for as long as the board was open. A card is made again only
  // when its looks change.
  function placedCard(view, p, kept) {
    var a = view.byAlias.get(p.alias) || p;
    var human = a.kind === "human";
    var color = colorOf(a);
    var looks = JSON.stringify([
      headLabel(a, p, human),
      providerColor(a),
      human,
      color,
      PixelKit ? PixelKit.logoOf(a) : "",
      textOf(a.model),
    ]);
    var known = kept.has(p.alias) ? null : cardsByAlias.get(p.alias);
    if (!known || known.looks !== looks) known = { node: newCard(a, p, human, color), looks: looks };
    kept.set(p.alias, known);
    showCardState(known.node, view, a, p, human);
    return known.node;
  }

  function newCard(a, p, human, color) {
    var node = el("div", "tarjeta");
    node.dataset.alias = p.alias;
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
    node.appendChild(el("div", "nota"));
    node.appendChild(el("div", "resultado"));
    return node;
  }

  // What a card says of its participant's state: its classes and result,
  // then its tooltip and note.
  function showCardState(node, view, a, p, human) {
    var present = isPresent(a);
    var shown = cardState(a, human, latestDelivery(view, p.alias));
    if (!present) shown = absentState(shown);
    var className = "tarjeta " + shown.state + (present ? "" : " fuera") + (human ? " humano" : "");
    if (node.className !== className) node.className = className;
    setText(node.querySelector(".resultado"), shown.result);
    showCardAge(node, a, p);
  }

  // The tooltip and the note, which tell how long ago an absent agent was
  // seen: written at every render, as that age grows with the clock alone.
  function showCardAge(node, a, p) {
    var present = isPresent(a);
    var note = textOf(a.activityNote);
    var title = present ? p.alias + " conectado" : p.alias + ": sin señal del runner desde " + hace(a.seen);
    if (node.title !== title) node.title = title;
    setText(node.querySelector(".nota"), present ? note : "visto " + hace(a.seen) + (note ? " · " + note : ""));
  }

  function headLabel(a, p, human) {
    var group = providerName(a);
    var family = PixelKit ? PixelKit.familyOf(a).name : group;
    var label = human || family === group ? group : family + " · " + group;
    // A no-break space: a head that wraps keeps the star with its word.
    if (p.role === "moderator") label += human ? " · moderador" : " · ★\u00a0líder";
    return label;
  }

  function cardHead(a, p, human) {
    var head = el("div", "cab");
    var prov = el("span", "prov");
    var square = el("span", "cuadro");
    square.style.background = providerColor(a);
    prov.appendChild(square);
    prov.appendChild(el("span", "", headLabel(a, p, human)));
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

  // Rows stay while their event is listed: only a new event makes a row,
  // and only a row whose event left the last ones is taken away. A list made
  // again at every new event would have the browser lay out and keep every
  // row's texts again, each time.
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
    var rows = new Map();
    var placed = items.map(function (e) {
      var id = textOf(e.id);
      var row = rows.has(id) ? null : eventRows.get(id);
      if (row) {
        row.classList.remove("nuevo");
        paintActor(row.children[1], view, e);
      } else {
        row = eventRow(view, e);
      }
      if (!rows.has(id)) rows.set(id, row);
      return row;
    });
    var kept = new Set(placed);
    Array.prototype.slice.call(list.children).forEach(function (row) {
      if (!kept.has(row)) list.removeChild(row);
    });
    placed.forEach(function (row, i) {
      if (list.children[i] !== row) list.insertBefore(row, list.children[i] || null);
    });
    eventRows = rows;
    items.forEach(function (e) {
      seenEvents.add(e.id);
    });
    if (items.length) listedBefore = true;
    list.scrollTop = list.scrollHeight;
  }

  function eventRow(view, e) {
    var item = el("li");
    // The first list after the page loads is the past, not news.
    if (listedBefore && !seenEvents.has(e.id)) item.classList.add("nuevo");
    item.appendChild(el("span", "hora", hora(e.at)));
    var who = el("span", "quien", textOf(e.actor));
    paintActor(who, view, e);
    item.appendChild(who);
    item.appendChild(el("span", "que", eventText(e)));
    return item;
  }

  // The actor in its agent's colour of this pass (the default colour when
  // the snapshot does not list it).
  function paintActor(who, view, e) {
    var actor = view.byAlias.get(e.actor);
    var color = actor ? colorOf(actor) : "";
    if (who.shownColor === color) return;
    who.shownColor = color;
    who.style.color = color;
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

  // Made again only when its pieces change in number; otherwise each piece
  // whose words changed is written where it is. Its agents' count changes
  // with every answer of a busy conversation, and pieces made anew would have
  // the browser lay out and keep the texts they replaced each time.
  function renderStatusLine(view) {
    var parts = statusParts(view);
    var signature = JSON.stringify(parts);
    if (signature === statusSignature) return;
    statusSignature = signature;
    var shape = parts
      .map(function (part) {
        return part.length;
      })
      .join(",");
    var line = $("linea-estado");
    if (shape !== statusShape) {
      statusShape = shape;
      clear(line);
      line.appendChild(el("span", "prompt", "~/tamberlowick $"));
      parts.forEach(function (part) {
        line.appendChild(document.createTextNode(part[0]));
        if (part.length > 1) line.appendChild(el("span", "valor", part[1]));
      });
      return;
    }
    var node = line.firstChild.nextSibling;
    parts.forEach(function (part) {
      if (node.data !== part[0]) node.data = part[0];
      node = node.nextSibling;
      if (part.length > 1) {
        setText(node, part[1]);
        node = node.nextSibling;
      }
    });
  }

  // The text after the prompt, as pairs of plain text and value.
  function statusParts(view) {
    var c = board.conversation();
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
      [" orquestador --conv " + board.current() + "   agentes ", "(" + working + "/" + agents + " activos)"],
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
    if (view.conversation !== board.current()) return;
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

  // Another conversation is chosen: the events its first view finds are its
  // past, recorded and never played.
  function conversationChosen() {
    tripsReady = false;
  }

  // `source` answers the board's state: current() (the chosen conversation's
  // id or null), conversation() (its record or null) and messages() (those
  // held, oldest first). The cables follow the window's size, and nothing
  // decorative moves while the page is hidden.
  function attach(source) {
    board = source;
    window.addEventListener("resize", redrawCablesAfterResize);
    document.addEventListener("visibilitychange", followVisibility);
    followVisibility();
  }

  return Object.freeze({
    KIND: KIND,
    attach: attach,
    render: render,
    conversationChosen: conversationChosen,
    assignColors: assignColors,
    colorOf: colorOf,
    colorOfAlias: colorOfAlias,
    hora: hora,
  });
})();
