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

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function textOf(value) {
    return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
  }

  function listOf(value) {
    return Array.isArray(value) ? value : [];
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
    clear($("hilo"));
    writeStored(current || "");
  }

  function seqOf(message) {
    var n = Number(message && message.seq);
    return Number.isFinite(n) ? n : -Infinity;
  }

  async function refreshOnce() {
    var map = await serverCall("map", {});
    lastMap = map || {};
    assignColors(lastMap.agents);

    var list = listOf(lastMap.conversations);
    var listed = function (id) {
      return list.some(function (c) {
        return c && c.id === id;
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
      var floor = cursor === null ? -Infinity : Number(cursor);
      var fresh = listOf(answer && answer.messages).filter(function (m) {
        return seqOf(m) > floor;
      });
      if (fresh.length) {
        messages = messages.concat(fresh).slice(-HELD_MAX);
        cursor = textOf(fresh[fresh.length - 1].seq);
        appendMessages(fresh);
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
      notify(failure && failure.message ? failure.message : String(failure));
    }
    clearTimeout(polling);
    polling = setTimeout(loop, document.hidden ? POLL_MS * HIDDEN_FACTOR : POLL_MS);
  }

  // --- Render pass ------------------------------------------------------------

  function render(map) {
    var snapshot = map || {};
    renderSelector(listOf(snapshot.conversations));
    if (listOf(snapshot.conversations).length === 0) placeGuide();
    // The map views (nodes, bars, agents, cards, return box, event list,
    // status line, cables and trips) draw here.
    renderMembers(listOf(snapshot.agents));
  }

  function renderSelector(list) {
    var select = $("conv");
    var signature = list
      .map(function (c) {
        return textOf(c.id) + ":" + textOf(c.state) + ":" + textOf(c.title);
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
        select.appendChild(new Option(label, textOf(c.id)));
      });
    }
    select.value = current || "";
  }

  function placeGuide() {
    var thread = $("hilo");
    var first = thread.firstElementChild;
    if (first && first.classList.contains("vacio")) return;
    clear(thread);
    var guide = el("li", "vacio");
    guide.appendChild(el("strong", "", TEXT.guideTitle));
    TEXT.guide.forEach(function (line) {
      guide.appendChild(el("p", "", line));
    });
    thread.appendChild(guide);
    $("crear").open = true;
  }

  // --- Thread -----------------------------------------------------------------

  function appendMessages(list) {
    var thread = $("hilo");
    var nearEnd = thread.scrollHeight - thread.scrollTop - thread.clientHeight < NEAR_END_PX;
    var own = ownAlias();
    list.forEach(function (m) {
      var kind = textOf(m.kind);
      var from = textOf(m.from);
      var author = snapshotAgent(from);
      var color = colorOfAlias(from);
      var item = el("li", "msg");
      if (kind) item.classList.add(kind);
      if (from === own) item.classList.add("mio");

      var meta = el("div", "meta");
      if (author && kind !== "system" && PixelKit) {
        meta.appendChild(PixelKit.sprite(PixelKit.logoOf(author), color || colorOf(author), 18));
      }
      var sender = el("span", "de", from);
      meta.appendChild(sender);
      if (author && author.model) meta.appendChild(el("span", "modelo-msg", author.model));
      if (KIND[kind]) meta.appendChild(el("span", "tipo " + kind, KIND[kind]));
      meta.appendChild(el("span", "cuando", "#" + textOf(m.seq) + " · " + hora(m.at)));
      item.appendChild(meta);

      var body = el("div", "cuerpo");
      renderText(textOf(m.text)).forEach(function (node) {
        body.appendChild(node);
      });
      item.appendChild(body);

      if (color && kind !== "system") {
        item.style.setProperty("--agente", color);
        sender.style.color = color;
      }
      thread.appendChild(item);
    });
    // The first read of a conversation: the thread holds only what was just appended.
    var firstRead = list.length > 0 && thread.children.length === list.length;
    if (nearEnd || firstRead) thread.scrollTop = thread.scrollHeight;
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
  function renderText(text) {
    var lines = textOf(text).split("\n");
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

  function messageOf(failure) {
    return failure && failure.message ? failure.message : String(failure);
  }

  function formError(id, message) {
    var line = $(id);
    var text = textOf(message);
    line.textContent = text;
    line.hidden = text === "";
  }

  function busy(form, on) {
    Array.prototype.forEach.call(form.querySelectorAll("button"), function (button) {
      button.disabled = on;
    });
  }

  function composerMembers() {
    var own = ownAlias();
    return listOf(conversation && conversation.participants).filter(function (p) {
      return p && p.alias !== own;
    });
  }

  async function send(text, key) {
    if (current === null) throw new Error(TEXT.noConversation);
    await serverCall("conv-post", { id: current, text: text, kind: $("tipo").value, key: "web-" + key });
    $("tipo").value = "message";
    await refresh();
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
    var turns = turnsField.value.trim() === "" ? 0 : Number(turnsField.value);

    var checks = [
      [title === "", TEXT.needTitle, titleField],
      [!SLUG.test(id), TEXT.badId, idField],
      [ticked.length > MAX_MEMBERS, TEXT.tooMany, null],
      [agentsTicked.length > 1 && !leader, TEXT.needLeader, leaderField],
      [!group && !(Number.isInteger(turns) && turns >= 0 && turns <= 200), TEXT.badTurns, turnsField],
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
      titleField.value = "";
      idField.value = "";
      ticked.forEach(function (box) {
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
      formError("crear-error", messageOf(failure));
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
