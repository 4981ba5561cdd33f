// The shell page: the account link, the settings dialog, the agents of this PC
// with their live log, and the connect panel. Everything sensitive stays in the
// native core; this page only calls its commands, listens to the two runner
// events and to the word that the settings changed, and uses the desktop's
// dialogs and opener. Every text that comes from the core, the service or the
// user enters the page as text, never as markup. How the agent form meets
// changes made by other ways in is fuera.js's. The one global is
// TamberlowickShell, which the board page calls.
"use strict";

var TamberlowickShell = (function () {
  var NOTICE_MS = 3500;
  // Long enough to read two sentences, as the notice of a reload has.
  var INFO_NOTICE_MS = 20000;
  var LINK_POLL_MS = 2000;
  var LINK_DEFAULT_SECS = 600;
  var LOG_MAX = 200;
  // How far above itself a shown error line covers what scrolls under it.
  var ERROR_SHADOW = 10;

  var PROVIDERS = ["claude", "codex", "ollama", "opencode", "echo"];
  var COLORS = { claude: "#ff9e57", codex: "#5fd38d", ollama: "#b48cff", opencode: "#ff6fae", echo: "#8fa3c7" };
  var LOGO = { claude: "claude", codex: "openai", ollama: "qwen", opencode: "opencode", echo: "agente" };
  var DEFAULT_COLOR = "#8fa3c7";
  var DEFAULT_LOGO = "agente";
  var STATE_LABELS = {
    idle: "escuchando",
    thinking: "pensando",
    replying: "entregando",
    passed: "pasó",
    error: "error",
    offline: "detenido",
  };

  var TEXT = {
    linkWaiting: "Esperando tu aprobación en el navegador…",
    linkExpired: "El código caducó. Vuelve a vincular.",
    linkDenied: "Rechazaste la vinculación en el navegador.",
    unlinkedFromWeb: "Esta PC ya no está vinculada (la desvincularon desde la web). Vuelve a vincularla.",
    restarted:
      "La ventana se volvió a cargar porque su motor se cerró de golpe. Tus agentes siguieron funcionando; lo que no habías guardado en la ventana se perdió.",
    unlinkQuestion: "¿Desvincular esta PC de tu cuenta? Los agentes de esta PC siguen funcionando con sus llaves.",
    unlinked: "PC desvinculada.",
    settingsSaved: "Ajustes guardados.",
    noCodex: "No encontré la app de Codex instalada.",
    keyStored: "Llave guardada en Linux ✓ (pega otra para reemplazarla)",
    keyMissing: "tmk_… del panel web («Mis agentes»)",
    allConversations: "Todas sus conversaciones (recomendado)",
    newAgent: "Agregar con una llave",
    unsaved: "Sin guardar",
    starting: "iniciando…",
    stopped: "Detenido",
    pickFolder: "Carpeta que el agente podrá leer",
    searching: "Buscando en esta PC…",
    connectUnlinked:
      "Vincula tu cuenta (pestaña Conversaciones) para conectar con un clic. También puedes «Agregar con una llave».",
    connectNeedsLink: "Vincula tu cuenta primero (pestaña Conversaciones).",
    nothingDetected: "No encontré Claude Code, Codex, OpenCode ni Ollama. Instala alguno o usa «Agregar con una llave».",
    allConnected: "Todos los agentes de tu cuenta ya están conectados aquí.",
    connecting: "Conectando…",
    connected: "✓ escuchando",
    stopFirst: "Detén el agente antes de cambiar su configuración.",
  };

  // Errors of the agent form that speak of the open agent's state, each with
  // whether it still holds: such an error leaves once it no longer does.
  var STATE_ERRORS = [
    [
      TEXT.stopFirst,
      function (agent) {
        return !!(agent && agent.running);
      },
    ],
  ];

  // ---- Page state (memory only: every load starts from these values) ----

  var config = { server: "", codexBin: "", agents: [], account: null, computer: "" };
  var selected = null;
  var folders = [];
  // Keyed by alias, which is data: no prototype to collide with.
  var status = Object.create(null);
  var logs = Object.create(null);
  var map = { agents: [] };
  var linkTimer = null;
  var linkUrl = "";
  // The live poll chain; a chain that is no longer live schedules nothing.
  var liveChain = null;
  // The control that opened the settings dialog gets the focus back.
  var settingsOpener = null;
  // Whether the form's error line shows an error of STATE_ERRORS: the test
  // of whether it still holds. null for any other error, or none.
  var errorHolds = null;
  // The server and account of the last view the core gave, to render the
  // account again only when they changed.
  var coreAccount = "";

  // ---- Small helpers ----

  function $(id) {
    return document.getElementById(id);
  }

  function own(table, key, fallback) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : fallback;
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  // Builds an element. Texts go in as text content; "on…" adds a listener;
  // any other name is an attribute the calling code names. Never a style.
  function el(tag, props) {
    var node = document.createElement(tag);
    var p = props || {};
    Object.keys(p).forEach(function (name) {
      var value = p[name];
      if (value === undefined || value === null || value === false) return;
      if (name === "class") node.className = value;
      else if (name === "text") node.textContent = value;
      else if (name.slice(0, 2) === "on") node.addEventListener(name.slice(2), value);
      else if (name !== "style") node.setAttribute(name, value === true ? "" : value);
    });
    appendChildren(node, Array.prototype.slice.call(arguments, 2));
    return node;
  }

  function appendChildren(node, children) {
    children.forEach(function (child) {
      if (child === null || child === undefined || child === false) return;
      if (Array.isArray(child)) appendChildren(node, child);
      else if (typeof child === "object") node.appendChild(child);
      else node.appendChild(document.createTextNode(String(child)));
    });
  }

  // Replaces a node's children: lists flattened, null and false skipped.
  function fill(node) {
    node.replaceChildren();
    appendChildren(node, Array.prototype.slice.call(arguments, 1));
  }

  function desktop() {
    return window.desktop;
  }

  function invoke(command, args) {
    return desktop().invoke(command, args || {});
  }

  function acct(action, payload) {
    return invoke("account_call", { action: action, payload: payload || {} });
  }

  function errorText(failure) {
    if (typeof failure === "string") return failure;
    if (failure && failure.message) return String(failure.message);
    return String(failure);
  }

  function me() {
    return config.account ? text(config.account.alias) : "";
  }

  // A configuration view replaces the page's copy whole.
  function keepView(view) {
    config = view && typeof view === "object" ? view : { server: "", codexBin: "", agents: [], account: null, computer: "" };
    if (!Array.isArray(config.agents)) config.agents = [];
    coreAccount = JSON.stringify([text(config.server), config.account === undefined ? null : config.account]);
  }

  function findAgent(alias) {
    if (alias === null || alias === "") return null;
    for (var i = 0; i < config.agents.length; i++) {
      if (config.agents[i] && config.agents[i].alias === alias) return config.agents[i];
    }
    return null;
  }

  function isShown(node) {
    return !!node && node.isConnected && !node.closest("[hidden]") && !node.disabled;
  }

  // Remembers the focused control before a change; called after it with a
  // fallback, it moves the focus there when that control went away (hidden,
  // disabled, removed), so the focus never drops to the page. A focus the
  // user moved elsewhere meanwhile is left alone.
  function focusGuard() {
    var before = document.activeElement;
    return function (fallback) {
      if (!before || before === document.body) return;
      var now = document.activeElement;
      if (now && now !== document.body && now !== before && isShown(now)) return;
      var target = isShown(before) ? before : fallback;
      if (target && target !== now && isShown(target)) target.focus();
    };
  }

  // Only web addresses leave the app: a hand-edited settings file may hold
  // any server, and the link answer any url.
  function openExternal(address) {
    var url;
    try {
      url = new URL(address);
    } catch (e) {
      return;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return;
    Promise.resolve()
      .then(function () {
        return desktop().opener.openUrl(url.href);
      })
      .catch(function () {});
  }

  // `action` is the word of the OK button («Quitar»): the person sees
  // what OK does without reading the question twice.
  function confirmBox(question, action) {
    return Promise.resolve()
      .then(function () {
        return desktop().dialog.confirm(question, action);
      })
      .then(
        function (answer) {
          return answer === true;
        },
        function () {
          return false;
        },
      );
  }

  // ---- Notices and errors ----

  function notify(message, ok) {
    var bar = $("aviso");
    var shown = text(message);
    bar.textContent = shown;
    bar.className = ok ? "aviso ok" : "aviso";
    bar.hidden = shown === "";
    if (ok && shown !== "") {
      setTimeout(function () {
        if (bar.textContent === shown) bar.hidden = true;
      }, NOTICE_MS);
    }
  }

  // A notice that only informs, of nothing gone wrong: it leaves once there
  // was time to read it, or at the person's next press of a key or of the
  // pointer, whichever comes first; a press in the board's frame counts too.
  function inform(message) {
    var bar = $("aviso");
    var shown = text(message);
    notify(shown);
    bar.className = "aviso info";
    if (shown === "") return;
    var frame = $("con-cuenta");
    var watched = [];
    var timer = setTimeout(leave, INFO_NOTICE_MS);
    function watch(doc) {
      if (!doc || watched.indexOf(doc) >= 0) return;
      watched.push(doc);
      doc.addEventListener("pointerdown", leave, true);
      doc.addEventListener("keydown", leave, true);
    }
    function watchBoard() {
      watch(frame.contentDocument);
    }
    function leave() {
      clearTimeout(timer);
      frame.removeEventListener("load", watchBoard);
      watched.forEach(function (doc) {
        doc.removeEventListener("pointerdown", leave, true);
        doc.removeEventListener("keydown", leave, true);
      });
      watched = [];
      if (bar.textContent === shown) bar.hidden = true;
    }
    watch(document);
    watchBoard();
    frame.addEventListener("load", watchBoard);
  }

  // An error line: its text shown, or the line hidden when the text is empty.
  // A form or panel can be taller than the window and its error line sits
  // far down it, where a failed click would seem to do nothing: while shown,
  // the line stays at the lower edge of the area that scrolls it (app.css)
  // and is brought into view, the focused control is kept clear of it, and
  // it describes the controls it is about (`about`; by default the focused
  // control of its area), so that returning to one reads the error again.
  // Its role of alert has it read out as it appears.
  function showError(id, message, about) {
    var line = $(id);
    var shown = text(message);
    Array.prototype.forEach.call(document.querySelectorAll("[aria-describedby]"), function (node) {
      describe(node, id, false);
    });
    line.hidden = shown === "";
    line.textContent = shown;
    if (shown === "") return;
    var area = line.closest(".detalle, dialog");
    if (!area) return;
    var focused = area.contains(document.activeElement) ? document.activeElement : null;
    var controls = about !== undefined ? about : focused ? [focused] : [];
    controls.forEach(function (control) {
      describe(control, id, true);
    });
    var box = line.getBoundingClientRect();
    var view = area.getBoundingClientRect();
    if (box.top < view.top || box.bottom > view.bottom) line.scrollIntoView({ block: "nearest" });
    if (focused) keepClearOf(focused, line, area);
  }

  // Adds `id` to the element's described-by list, or takes it out.
  function describe(node, id, on) {
    var ids = (node.getAttribute("aria-describedby") || "").split(/\s+/).filter(function (one) {
      return one !== "" && one !== id;
    });
    if (on) ids.push(id);
    if (ids.length) node.setAttribute("aria-describedby", ids.join(" "));
    else node.removeAttribute("aria-describedby");
  }

  // Scrolls `area` so that `control` is not under `cover`, nor under the
  // shadow that a stuck error line casts over its margin above (app.css).
  function keepClearOf(control, cover, area) {
    var under = control.getBoundingClientRect();
    var over = cover.getBoundingClientRect();
    var top = over.top - ERROR_SHADOW;
    if (under.bottom > top && under.top < over.bottom) area.scrollTop += under.bottom - top + 8;
  }

  // ---- Views and tabs ----

  var TABS = [
    ["chat", "tab-chat", "vista-chat"],
    ["agentes", "tab-agentes", "vista-agentes"],
  ];

  function showView(name) {
    TABS.forEach(function (pair) {
      var on = pair[0] === name;
      var tab = $(pair[1]);
      tab.setAttribute("aria-selected", on ? "true" : "false");
      tab.tabIndex = on ? 0 : -1;
      $(pair[2]).hidden = !on;
    });
    keepPlace();
  }

  // Where the person is, the tab, the agent whose form is open and the control
  // that has the focus, kept in the address's fragment: when the engine that
  // runs the page ends under it, the window loads the page again at that
  // address, and the new page comes back there, the focus included, so that
  // the keyboard goes on from where it was. Only such a reload reads it; a
  // start opens on «Conversaciones».
  function keepPlace() {
    var place = new URLSearchParams();
    TABS.forEach(function (pair) {
      if (!$(pair[2]).hidden) place.set("vista", pair[0]);
    });
    if (!$("detalle").hidden && selected) place.set("agente", selected);
    var focused = focusName(document.activeElement);
    if (focused !== "") place.set("foco", focused);
    var fragment = "#" + place.toString();
    if (location.hash !== fragment) history.replaceState(null, "", fragment);
  }

  // A row of the agents' list is named by its agent; any other control of
  // the page by its id (the board's frame stands for whatever has the focus
  // inside it). The empty text for what cannot be named again.
  var ROW_FOCUS = "fila.";

  function focusName(node) {
    if (!node || node === document.body || node === document.documentElement) return "";
    var row = node.closest("#agentes button[data-alias]");
    if (row) return ROW_FOCUS + row.getAttribute("data-alias");
    return node.id || "";
  }

  function namedFocus(name) {
    if (name.indexOf(ROW_FOCUS) === 0) {
      var row = listRows.get(name.slice(ROW_FOCUS.length));
      return row ? row.button : null;
    }
    return name === "" ? null : document.getElementById(name);
  }

  // The place kept before the reload, as {view, alias, focus} (each may be "").
  function keptPlace() {
    var place = new URLSearchParams(location.hash.slice(1));
    return { view: place.get("vista") || "", alias: place.get("agente") || "", focus: place.get("foco") || "" };
  }

  // Back to the kept place: its tab, and its agent's form filled from what
  // is stored (what was typed there and not saved went with the old page);
  // then the focus, to the control that had it when that control is there
  // and can take it, else to the form that came back, else to the tab.
  function returnTo(place) {
    var known = TABS.some(function (pair) {
      return pair[0] === place.view;
    });
    if (known) showView(place.view);
    if (place.alias !== "" && findAgent(place.alias)) select(place.alias);
    var tab = TABS.find(function (pair) {
      return !$(pair[2]).hidden;
    });
    var targets = [namedFocus(place.focus), $("detalle").hidden ? null : $("titulo"), tab ? $(tab[1]) : null];
    // The person may have chosen a place of their own while the page came back.
    if (document.activeElement && document.activeElement !== document.body) return;
    targets.some(function (target) {
      if (!target || !isShown(target)) return false;
      target.focus();
      return document.activeElement === target;
    });
  }

  function onTabKey(event) {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight" && event.key !== "Home" && event.key !== "End") return;
    var index = TABS.findIndex(function (pair) {
      return pair[1] === event.target.id;
    });
    if (index < 0) return;
    var next;
    if (event.key === "Home") next = 0;
    else if (event.key === "End") next = TABS.length - 1;
    else next = (index + (event.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length;
    event.preventDefault();
    showView(TABS[next][0]);
    $(TABS[next][1]).focus();
  }

  // ---- Account, link and board frame ----

  function loadBoard() {
    var frame = $("con-cuenta");
    if (config.account && !frame.hasAttribute("src")) frame.setAttribute("src", "orquestador.html");
    else if (!config.account && frame.hasAttribute("src")) frame.removeAttribute("src");
  }

  function firstCharacter(value) {
    var chars = Array.from(text(value));
    return chars.length ? chars[0] : "";
  }

  function renderAccount() {
    var refocus = focusGuard();
    var account = config.account;
    $("cuenta").hidden = !account;
    $("vincular-arriba").hidden = !!account;
    $("sin-cuenta").hidden = !!account;
    $("con-cuenta").hidden = !account;
    $("servidor-vinculo").textContent = "Servidor: " + text(config.server);
    if (account) {
      var name = text(account.name);
      var shownName = name || text(account.alias);
      var chip = $("cuenta");
      // A long alias is cut with an ellipsis in a narrow window; its own
      // tooltip keeps it whole.
      chip.replaceChildren(
        el("span", { class: "ini", "aria-hidden": "true", text: firstCharacter(shownName).toUpperCase() }),
        el("span", { class: "alias", title: text(account.alias), text: text(account.alias) }),
      );
      chip.title = name + " · " + text(account.email);
      $("cuenta-texto").textContent =
        "Vinculada a " + shownName + " (" + text(account.email) + ") en " + text(account.server) + ".";
    }
    $("cuenta-ajustes").hidden = !account;
    loadBoard();
    refocus(account ? $("abrir-ajustes") : $("vincular"));
  }

  // Missing, null, 0, negative or unreadable counts as the default: a deadline
  // that never passes would poll for ever.
  function linkDeadline(expiresIn) {
    var seconds = typeof expiresIn === "number" || typeof expiresIn === "string" ? Number(expiresIn) : NaN;
    if (!isFinite(seconds) || seconds <= 0) seconds = LINK_DEFAULT_SECS;
    return Date.now() + seconds * 1000;
  }

  function resetLink() {
    var refocus = focusGuard();
    if (linkTimer !== null) clearTimeout(linkTimer);
    linkTimer = null;
    liveChain = null;
    $("vinculo-inicio").hidden = false;
    $("vinculo-espera").hidden = true;
    refocus($("vincular"));
  }

  function scheduleStep(chain) {
    linkTimer = setTimeout(function () {
      linkTimer = null;
      linkStep(chain);
    }, LINK_POLL_MS);
  }

  // A chain's poll may answer after the chain ended (cancelled, or replaced by
  // a newer start). Its failure or denial then still shows its notice, but it
  // must not end the chain that is live by then: that one's code stays shown
  // and keeps polling. An approval links the PC whatever chain asked, so it
  // ends the link flow as a whole.
  function endChain(chain) {
    if (chain === liveChain || liveChain === null) resetLink();
  }

  async function linkStep(chain) {
    if (chain !== liveChain) return;
    if (Date.now() > chain.deadline) {
      resetLink();
      notify(TEXT.linkExpired);
      return;
    }
    var answer;
    try {
      answer = await invoke("link_poll");
    } catch (failure) {
      endChain(chain);
      notify(errorText(failure));
      return;
    }
    var state = answer && typeof answer === "object" ? answer.status : undefined;
    if (state === "approved") {
      resetLink();
      try {
        keepView(await invoke("get_config"));
      } catch (failure) {
        notify(errorText(failure));
        return;
      }
      renderAccount();
      notify("PC vinculada a " + me() + ".", true);
    } else if (state === "denied") {
      endChain(chain);
      notify(TEXT.linkDenied);
    } else if (chain === liveChain) {
      scheduleStep(chain);
    }
  }

  async function linkStart() {
    showView("chat");
    var button = $("vincular");
    var refocus = focusGuard();
    button.disabled = true;
    try {
      var answer = await invoke("link_start");
      var reply = answer && typeof answer === "object" ? answer : {};
      linkUrl = typeof reply.url === "string" ? reply.url : "";
      $("codigo-vinculo").textContent = text(reply.code);
      $("vinculo-estado").textContent = TEXT.linkWaiting;
      $("vinculo-inicio").hidden = true;
      $("vinculo-espera").hidden = false;
      var chain = { deadline: linkDeadline(reply.expiresIn) };
      if (linkTimer !== null) clearTimeout(linkTimer);
      linkTimer = null;
      liveChain = chain;
      scheduleStep(chain);
    } catch (failure) {
      notify(errorText(failure));
    }
    button.disabled = false;
    refocus($("vinculo-espera").hidden ? button : $("vincular-cancelar"));
  }

  // ---- Settings dialog ----

  function openSettings() {
    $("a-servidor").value = text(config.server);
    $("a-codex").value = text(config.codexBin);
    showError("a-error", "");
    renderAccount();
    var dialog = $("ajustes");
    if (dialog.open) return;
    settingsOpener = document.activeElement;
    dialog.showModal();
  }

  function onSettingsClosed() {
    var back = settingsOpener;
    settingsOpener = null;
    var fallback = $("abrir-ajustes");
    if (isShown(back)) back.focus();
    else if (isShown(fallback)) fallback.focus();
  }

  async function saveSettings(event) {
    var submitter = event.submitter;
    if (submitter && submitter.value === "cancelar") return;
    event.preventDefault();
    var view;
    try {
      view = await invoke("save_settings", { server: $("a-servidor").value, codexBin: $("a-codex").value });
    } catch (failure) {
      showError("a-error", errorText(failure));
      return;
    }
    keepView(view);
    $("ajustes").close();
    renderAccount();
    notify(TEXT.settingsSaved, true);
  }

  async function findCodex() {
    var path;
    try {
      path = await invoke("find_codex");
    } catch (failure) {
      showError("a-error", errorText(failure));
      return;
    }
    if (typeof path === "string" && path !== "") {
      $("a-codex").value = path;
      showError("a-error", "");
    } else {
      showError("a-error", TEXT.noCodex);
    }
  }

  function openWebPanel() {
    openExternal(text(config.server) + "/orquestador");
  }

  // The frame is emptied before the token is revoked: a board pass still in
  // flight would otherwise fail and report the PC as unlinked from the web.
  async function unlinkPc() {
    if (!(await confirmBox(TEXT.unlinkQuestion, "Desvincular"))) return;
    $("con-cuenta").removeAttribute("src");
    var view;
    try {
      view = await invoke("unlink");
    } catch (failure) {
      showError("a-error", errorText(failure));
      renderAccount();
      return;
    }
    keepView(view);
    $("ajustes").close();
    renderAccount();
    notify(TEXT.unlinked, true);
  }

  // ---- Agents of this PC ----

  // The agent form against the stored agent (fuera.js).
  var outside = Fuera.tracker({
    line: $("fuera"),
    area: $("detalle"),
    agent: function () {
      return readForm().agent;
    },
    keyTyped: function () {
      return $("f-llave").value.trim() !== "";
    },
    refill: function (stored) {
      var refocus = focusGuard();
      fillForm(stored, true);
      refocus($("autorizar"));
    },
  });

  function showPanel(name) {
    $("vacio").hidden = name !== "vacio";
    $("detalle").hidden = name !== "detalle";
    $("conectar-panel").hidden = name !== "conectar";
    keepPlace();
  }

  function dotClass(alias) {
    var last = status[alias];
    var state = last ? last.state : "";
    if (state === "thinking" || state === "replying") return "piensa";
    if (state === "error") return "error";
    var agent = findAgent(alias);
    if (agent && agent.running) return "on";
    return "";
  }

  // What the dot's colour says, in words for those who cannot see it.
  function dotText(alias) {
    var dot = dotClass(alias);
    var last = status[alias];
    if (dot === "piensa" || dot === "error") return own(STATE_LABELS, last.state, last.state);
    if (dot !== "on") return STATE_LABELS.offline;
    return last && last.state !== "offline" ? own(STATE_LABELS, last.state, last.state) : TEXT.starting;
  }

  // Each agent's row is made once and then changed in place: the list
  // follows every change of an agent's state, several a second when ten are
  // busy, and rows made again each time (their figures above all) left
  // memory behind in WebKit.
  var listRows = new Map(); // alias -> { item, button, figure, look, small, dot, dotWords }

  function newListRow(alias) {
    var row = { figure: null, look: null, small: el("small"), dotWords: el("span", { class: "oculto" }) };
    row.dot = el("span", { class: "punto" }, row.dotWords);
    row.button = el(
      "button",
      {
        type: "button",
        "data-alias": alias,
        onclick: function () {
          select(alias);
        },
      },
      el("span", {}, el("b", { text: alias }), row.small),
      row.dot,
    );
    row.item = el("li", {}, row.button);
    return row;
  }

  function showListRow(row, agent) {
    var alias = text(agent.alias);
    var provider = text(agent.provider);
    var look = own(LOGO, provider, DEFAULT_LOGO) + " " + own(COLORS, provider, DEFAULT_COLOR);
    if (row.look !== look) {
      var figure = Pixel.sprite(own(LOGO, provider, DEFAULT_LOGO), own(COLORS, provider, DEFAULT_COLOR), 18);
      if (row.figure) row.button.replaceChild(figure, row.figure);
      else row.button.insertBefore(figure, row.button.firstChild);
      row.figure = figure;
      row.look = look;
    }
    var small = provider;
    if (agent.model) small += " · " + text(agent.model);
    small += " · " + (agent.conversation ? text(agent.conversation) : "todas");
    if (!agent.hasKey) small += " · sin llave";
    setText(row.small, small);
    var current = alias === selected ? "true" : "false";
    if (row.button.getAttribute("aria-current") !== current) row.button.setAttribute("aria-current", current);
    var dot = ("punto " + dotClass(alias)).trim();
    if (row.dot.className !== dot) row.dot.className = dot;
    setText(row.dotWords, dotText(alias));
  }

  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }

  function renderList() {
    var list = $("agentes");
    var focused = list.contains(document.activeElement) ? document.activeElement : null;
    var kept = new Map();
    var rows = config.agents.map(function (agent) {
      var alias = text(agent.alias);
      // A second agent of the same alias gets a row of its own.
      var row = kept.has(alias) ? newListRow(alias) : listRows.get(alias) || newListRow(alias);
      if (!kept.has(alias)) kept.set(alias, row);
      showListRow(row, agent);
      return row.item;
    });
    // Rows that go leave first, so that those that stay move only when the
    // order changed.
    var staying = new Set(rows);
    Array.prototype.slice.call(list.children).forEach(function (item) {
      if (!staying.has(item)) list.removeChild(item);
    });
    rows.forEach(function (item, index) {
      if (list.children[index] !== item) list.insertBefore(item, list.children[index] || null);
    });
    listRows = kept;
    if (focused && !list.contains(focused)) $("nuevo").focus();
    else if (focused && document.activeElement !== focused) focused.focus();
    var running = config.agents.filter(function (agent) {
      return agent && agent.running;
    }).length;
    // The number alone would read as a bare "1" in the tab list.
    var words = running + (running === 1 ? " agente" : " agentes") + " en marcha";
    var badge = $("n-activos");
    if (badge.textContent === (running ? String(running) + words : "")) return;
    fill(
      badge,
      running ? el("span", { "aria-hidden": "true", text: String(running) }) : null,
      running ? el("span", { class: "oculto", text: words }) : null,
    );
  }

  function blankAgent() {
    return {
      alias: "",
      provider: "claude",
      model: "",
      conversation: "",
      folders: [],
      mode: "chat",
      role: "",
      autostart: true,
      web: false,
      hasKey: false,
    };
  }

  function conversationOption(value, label) {
    return el("option", { value: value, text: label });
  }

  function select(alias) {
    var panel = $("detalle");
    // Another agent's page opens at its top; the same one opened again (as
    // after a save) keeps its place.
    var sameAgain = alias === selected && !panel.hidden;
    selected = alias;
    showPanel("detalle");
    if (!sameAgain) panel.scrollTop = 0;
    fillForm(findAgent(alias), false);
    formError("");
    renderList();
    renderLog();
    renderState();
  }

  // Fills the form from a stored agent (null: the blank one) and takes that
  // as its baseline. `inPlace` refills an open form: the conversation choice
  // (with what «Cargar» listed) and the folder rows stay when unchanged.
  function fillForm(configured, inPlace) {
    var agent = configured || blankAgent();
    $("titulo").textContent = configured ? text(agent.alias) : TEXT.newAgent;
    $("f-alias").value = text(agent.alias);
    $("f-proveedor").value = text(agent.provider);
    $("f-modelo").value = text(agent.model);
    var key = $("f-llave");
    key.value = "";
    key.placeholder = agent.hasKey ? TEXT.keyStored : TEXT.keyMissing;
    var conversation = text(agent.conversation);
    var choice = $("f-conv");
    if (!inPlace || choice.value !== conversation) {
      fill(choice, conversationOption("", TEXT.allConversations), conversation ? conversationOption(conversation, conversation) : null);
    }
    choice.value = conversation;
    var list = Array.isArray(agent.folders) ? agent.folders.map(text) : [];
    var sameFolders = JSON.stringify(list) === JSON.stringify(folders);
    folders = list;
    var mode = agent.mode === undefined || agent.mode === null ? "chat" : text(agent.mode);
    document.querySelectorAll('#form input[name="modo"]').forEach(function (radio) {
      radio.checked = radio.value === mode;
    });
    $("f-papel").value = text(agent.role);
    $("f-auto").checked = agent.autostart !== false;
    $("f-web").checked = agent.web === true;
    if (!inPlace || !sameFolders) renderFolders();
    outside.filled(configured);
  }

  // The open agent as the settings hold it now, after a change made by
  // another way in: the key's placeholder says whether a key is stored (a
  // removed agent's went with it), and the form follows or says so (fuera.js).
  function followStoredAgent() {
    if (selected === null || selected === "") return;
    var stored = findAgent(selected);
    var key = $("f-llave");
    if (key.value === "") key.placeholder = stored && stored.hasKey ? TEXT.keyStored : TEXT.keyMissing;
    outside.follow(stored);
  }

  // The form's error line. An error about the agent's state remembers how to
  // tell that it still holds (renderState takes it away once it does not).
  function formError(message) {
    var shown = text(message);
    var bound = STATE_ERRORS.find(function (pair) {
      return pair[0] === shown;
    });
    errorHolds = bound ? bound[1] : null;
    showError("error", shown);
  }

  function renderState() {
    var agent = findAgent(selected);
    var running = !!(agent && agent.running);
    if (errorHolds && !errorHolds(agent)) formError("");
    var start = $("iniciar");
    var stop = $("detener");
    var hadFocus = document.activeElement === start || document.activeElement === stop;
    start.hidden = !(agent && !running);
    stop.hidden = !running;
    var note;
    var last = selected !== null ? status[selected] : undefined;
    if (!agent) {
      note = TEXT.unsaved;
    } else if (running) {
      if (!last) {
        note = TEXT.starting;
      } else {
        var label = own(STATE_LABELS, last.state, last.state);
        // A stopped state's note (why an earlier start failed) is not this run's.
        var said = last.state === "offline" ? "" : last.note;
        note = said && said !== label ? label + " · " + said : label;
      }
    } else if (last && last.state === "error") {
      note = "error · " + last.note;
    } else if (last && last.state === "offline" && last.note && last.note !== STATE_LABELS.offline) {
      // An agent that could not start stays stopped with the reason, until it starts again.
      note = TEXT.stopped + " · " + last.note;
    } else {
      note = TEXT.stopped;
    }
    $("estado-texto").textContent = note;
    document.querySelectorAll("#form input, #form select, #form textarea").forEach(function (field) {
      field.disabled = running;
    });
    $("f-alias").disabled = running || !!agent;
    var provider = $("f-proveedor").value;
    Pixel.drawSprite($("sprite"), own(LOGO, provider, DEFAULT_LOGO), own(COLORS, provider, DEFAULT_COLOR));
    // Hiding the focused button drops the focus to the page at once.
    var now = document.activeElement;
    if (hadFocus && (now === document.body || !isShown(now))) (start.hidden ? stop : start).focus();
  }

  function renderFolders() {
    var list = $("carpetas");
    list.replaceChildren();
    folders.forEach(function (folder, index) {
      list.appendChild(
        el(
          "li",
          {},
          el("span", { text: folder }),
          el("button", {
            type: "button",
            class: "sec",
            text: "Quitar",
            onclick: function () {
              folders.splice(index, 1);
              renderFolders();
              $("autorizar").focus();
            },
          }),
        ),
      );
    });
  }

  async function authorizeFolder() {
    var picked;
    try {
      picked = await desktop().dialog.open({ directory: true, multiple: false, title: TEXT.pickFolder });
    } catch (failure) {
      formError(errorText(failure));
      return;
    }
    if (typeof picked !== "string" || picked === "") return;
    if (folders.indexOf(picked) === -1) {
      folders.push(picked);
      renderFolders();
    }
  }

  function renderLog() {
    var list = $("registro");
    var entries = selected !== null && logs[selected] ? logs[selected].slice(-LOG_MAX) : [];
    list.replaceChildren.apply(
      list,
      entries.map(function (entry) {
        // The hidden blank keeps time and text apart when read aloud; the
        // look keeps the time's margin instead.
        return el(
          "li",
          { class: entry.level },
          el("span", { class: "hora", text: entry.at }),
          el("span", { class: "oculto", text: " " }),
          entry.line,
        );
      }),
    );
    list.scrollTop = list.scrollHeight;
  }

  // The key travels beside the agent and is never kept by the page.
  function readForm() {
    var mode = document.querySelector('#form input[name="modo"]:checked');
    var key = $("f-llave").value.trim();
    return {
      agent: {
        alias: $("f-alias").value.trim().toLowerCase(),
        provider: $("f-proveedor").value,
        model: $("f-modelo").value.trim(),
        conversation: $("f-conv").value,
        folders: folders.slice(),
        mode: mode ? mode.value : "",
        role: $("f-papel").value.trim(),
        lead: false,
        autostart: $("f-auto").checked,
        web: $("f-web").checked,
        everySecs: 4,
        timeoutSecs: 600,
      },
      key: key === "" ? null : key,
    };
  }

  // Saves the form. The save stands on what the form was filled from, or on
  // the version an outside-change note has shown (fuera.js), taken as the
  // person presses; a new agent stands on nothing. The core refuses it when
  // the stored agent changed since: the page then reads the settings and
  // says what changed, or, when the change is just what the form holds,
  // saves once more on it.
  async function save() {
    var base = selected ? outside.base() : null;
    var form = readForm();
    formError("");
    var view;
    for (var round = 0; ; round++) {
      try {
        view = await invoke("save_agent", { agent: form.agent, key: form.key, base: base });
        break;
      } catch (failure) {
        var message = errorText(failure);
        if (message !== Fuera.REFUSED) {
          formError(message);
          return false;
        }
        try {
          keepView(await invoke("get_config"));
        } catch (readFailure) {
          formError(errorText(readFailure));
          return false;
        }
        renderList();
        base = outside.refused(findAgent(selected), round === 0);
        renderState();
        if (base === undefined) return false;
      }
    }
    keepView(view);
    notify("Agente " + form.agent.alias + " guardado.", true);
    select(form.agent.alias);
    return true;
  }

  async function loadConversations() {
    var alias = $("f-alias").value.trim().toLowerCase();
    if (!findAgent(alias) || $("f-llave").value.trim() !== "") {
      if (!(await save())) return;
    }
    formError("");
    var button = $("cargar-conv");
    var refocus = focusGuard();
    button.disabled = true;
    try {
      var answer = await invoke("agent_conversations", { alias: alias });
      var list = Array.isArray(answer) ? answer : [];
      var choice = $("f-conv");
      var remembered = choice.value;
      fill(
        choice,
        conversationOption("", TEXT.allConversations),
        list.map(function (conversation) {
          var c = conversation && typeof conversation === "object" ? conversation : {};
          var id = text(c.id);
          return conversationOption(id, "Solo «" + text(c.title) + "» · " + id);
        }),
      );
      choice.value = remembered;
      notify("Llave válida: participa en " + list.length + " conversación(es).", true);
    } catch (failure) {
      formError(errorText(failure));
    }
    button.disabled = false;
    refocus(button);
  }

  async function start() {
    if (!(await save())) return;
    var view;
    try {
      view = await invoke("start_runner", { alias: selected });
    } catch (failure) {
      formError(errorText(failure));
      return;
    }
    keepView(view);
    renderList();
    renderState();
  }

  async function stop() {
    var view;
    try {
      view = await invoke("stop_runner", { alias: selected });
    } catch (failure) {
      formError(errorText(failure));
      return;
    }
    keepView(view);
    renderState();
  }

  async function remove() {
    if (selected === null || selected === "") return;
    var alias = selected;
    var refocus = focusGuard();
    var question =
      "¿Quitar " + alias + " de esta PC? Se borra su llave del llavero de Linux (el agente sigue existiendo en tu cuenta).";
    if (!(await confirmBox(question, "Quitar"))) return;
    var view;
    try {
      view = await invoke("remove_agent", { alias: alias });
    } catch (failure) {
      formError(errorText(failure));
      return;
    }
    keepView(view);
    selected = null;
    showPanel("vacio");
    renderList();
    refocus($("vacio").querySelector("h1"));
  }

  // ---- Runner events ----

  // One formatter for every log line: each toLocaleTimeString call builds a
  // formatter of its own, tens of kilobytes the engine frees only when it
  // next collects, and a busy run logs several lines a second.
  var CLOCK = new Intl.DateTimeFormat("es", { hour12: false, hour: "2-digit", minute: "2-digit", second: "2-digit" });

  // The time a line was said, which its event carries: the lines said before
  // the page listened reach it later, all at once. A line without a time
  // takes the time it arrives.
  function timeOfDay(said) {
    var ms = Date.parse(said);
    return CLOCK.format(Number.isFinite(ms) ? new Date(ms) : new Date());
  }

  function onLog(event) {
    var e = event && typeof event === "object" ? event : {};
    var alias = text(e.alias);
    var list = logs[alias] || (logs[alias] = []);
    list.push({ alias: alias, line: text(e.line), level: text(e.level), at: timeOfDay(text(e.at)) });
    if (list.length > LOG_MAX) list.splice(0, list.length - LOG_MAX);
    if (alias === selected) renderLog();
  }

  async function onStatus(event) {
    var e = event && typeof event === "object" ? event : {};
    var alias = text(e.alias);
    var state = text(e.state);
    status[alias] = { alias: alias, state: state, note: text(e.note) };
    // The core registers and lets go of runners around "offline" and
    // "error"; and a runner the page holds for stopped that tells another
    // state was started by another way in (the control endpoint, a wake).
    var agent = findAgent(alias);
    var startedElsewhere = state !== "offline" && state !== "error" && !!agent && !agent.running;
    if (state === "offline" || state === "error" || startedElsewhere) {
      try {
        keepView(await invoke("get_config"));
      } catch (failure) {
        return;
      }
    }
    renderList();
    if (alias === selected) renderState();
  }

  // The settings changed in the core other than by this page: read them again.
  // The account is drawn again only when it changed (drawing it may load
  // the board).
  async function onConfigChanged() {
    var view;
    try {
      view = await invoke("get_config");
    } catch (failure) {
      return;
    }
    var before = coreAccount;
    keepView(view);
    if (coreAccount !== before) renderAccount();
    renderList();
    if (selected !== null && !$("detalle").hidden) {
      followStoredAgent();
      renderState();
    }
  }

  // ---- Connect panel ----

  function slugify(value) {
    return text(value)
      .normalize("NFD")
      .replace(/[\u0300-\u036f]/g, "")
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-|-$/g, "")
      .slice(0, 40);
  }

  function suggestAlias(provider, model) {
    var base;
    if (provider === "ollama") base = model ? slugify(text(model).split(":")[0]) : "ollama";
    else base = text(provider);
    var owner = slugify(me() || text(config.computer) || "pc").slice(0, 18);
    var taken = new Set();
    config.agents.forEach(function (agent) {
      if (agent) taken.add(agent.alias);
    });
    if (map && Array.isArray(map.agents)) {
      map.agents.forEach(function (agent) {
        if (agent) taken.add(agent.alias);
      });
    }
    var candidate = (base + "-" + owner).slice(0, 40);
    for (var n = 2; n <= 49 && taken.has(candidate); n++) {
      candidate = (base + "-" + owner + "-" + n).slice(0, 40);
    }
    return candidate;
  }

  function orderModels(models) {
    var list = Array.isArray(models) ? models.map(text) : [];
    var preferred = function (name) {
      var lower = name.toLowerCase();
      return lower.indexOf("instruct") !== -1 || lower.indexOf("chat") !== -1;
    };
    return list.filter(preferred).concat(
      list.filter(function (name) {
        return !preferred(name);
      }),
    );
  }

  function connectRow(row) {
    var aliasField = el("input", {
      type: "text",
      value: row.alias,
      maxlength: "40",
      "aria-label": "Alias",
      spellcheck: "false",
      disabled: row.existing,
    });
    var modelField;
    if (Array.isArray(row.models) && row.models.length > 0) {
      modelField = el(
        "select",
        { "aria-label": "Modelo", disabled: row.existing },
        row.models.map(function (name) {
          return el("option", { value: name, text: name });
        }),
      );
      if (row.models.indexOf(row.model) !== -1) modelField.value = row.model;
      if (row.provider === "ollama" && !row.existing) {
        modelField.addEventListener("change", function () {
          aliasField.value = suggestAlias("ollama", modelField.value);
        });
      }
    } else {
      modelField = el("input", {
        type: "text",
        value: text(row.model),
        placeholder: "modelo por defecto",
        "aria-label": "Modelo",
        disabled: row.existing,
      });
    }
    var label = row.existing ? "Conectar aquí" : "Conectar";
    var button = el("button", { type: "button", text: label });
    button.addEventListener("click", function () {
      connect(row, aliasField, modelField, button, label);
    });
    return el(
      "li",
      {},
      Pixel.sprite(row.logo, row.color, 24),
      el("div", {}, el("b", { text: row.title }), el("small", { text: row.detail })),
      aliasField,
      modelField,
      button,
    );
  }

  // The panel's error, tied to the row it is about: that row's controls are
  // described by it.
  function showConnectError(message, item) {
    var controls = item ? Array.prototype.slice.call(item.querySelectorAll("input, select, button")) : [];
    showError("conectar-error", message, controls);
  }

  // The configuration view again, for the list: after a command that failed
  // part way, what it did before its failure stays done.
  async function refreshView() {
    try {
      keepView(await invoke("get_config"));
    } catch (failure) {
      return;
    }
    renderList();
  }

  async function connect(row, aliasField, modelField, button, label) {
    var item = button.closest("li");
    showConnectError("");
    if (!config.account) {
      showConnectError(TEXT.connectNeedsLink, item);
      return;
    }
    var hadFocus = document.activeElement === button;
    button.disabled = true;
    button.textContent = TEXT.connecting;
    var agent = {
      alias: aliasField.value.trim().toLowerCase(),
      provider: row.provider,
      model: modelField.value.trim(),
      conversation: "",
      folders: [],
      mode: "chat",
      role: "",
      lead: false,
      autostart: true,
      web: false,
      everySecs: 4,
      timeoutSecs: 600,
    };
    var view;
    try {
      view = await invoke("connect_agent", { agent: agent, existing: row.existing });
    } catch (failure) {
      button.disabled = false;
      button.textContent = label;
      if (hadFocus) button.focus();
      showConnectError(errorText(failure), item);
      // The agent may be saved with its key and only its start have failed.
      await refreshView();
      return;
    }
    keepView(view);
    renderList();
    var done = el("span", { class: "hecho", text: TEXT.connected, tabindex: "-1" });
    var focusWasHere = hadFocus || document.activeElement === button || document.activeElement === document.body;
    button.replaceWith(done);
    if (focusWasHere) done.focus();
    notify(agent.alias + " conectado: ya escucha sus conversaciones.", true);
  }

  // Each opening of the connect panel, so an earlier opening whose answers
  // come late leaves the lists of the latest one alone.
  var connectOpening = 0;

  async function showConnect() {
    var opening = ++connectOpening;
    var superseded = function () {
      return opening !== connectOpening;
    };
    selected = null;
    renderList();
    showPanel("conectar");
    showConnectError(config.account ? "" : TEXT.connectUnlinked);
    $("detectados").replaceChildren(el("li", { class: "nota", text: TEXT.searching }));
    $("en-nube").replaceChildren();

    var answeredMap;
    try {
      answeredMap = await acct("map");
    } catch (failure) {
      // The suggestions then avoid the local aliases and those of an older map.
    }
    if (superseded()) return;
    if (answeredMap !== undefined) map = answeredMap;
    var detected;
    try {
      detected = await invoke("detect_providers");
    } catch (failure) {
      detected = [];
    }
    if (superseded()) return;
    if (!Array.isArray(detected)) detected = [];
    var rows = detected.map(function (found) {
      var f = found && typeof found === "object" ? found : {};
      var provider = text(f.provider);
      var models = orderModels(f.models);
      return connectRow({
        logo: own(LOGO, provider, DEFAULT_LOGO),
        color: own(COLORS, provider, DEFAULT_COLOR),
        title: text(f.label),
        detail: text(f.detail),
        alias: suggestAlias(provider, models[0]),
        models: models,
        provider: provider,
        existing: false,
        model: models[0],
      });
    });
    $("detectados").replaceChildren.apply(
      $("detectados"),
      rows.length ? rows : [el("li", { class: "nota", text: TEXT.nothingDetected })],
    );

    if (!config.account) return;
    var answer;
    try {
      answer = await acct("my-agents");
    } catch (failure) {
      if (!superseded()) showConnectError(errorText(failure));
      return;
    }
    if (superseded()) return;
    // An answer without a list counts as an empty account.
    var remote = answer && typeof answer === "object" && Array.isArray(answer.agents) ? answer.agents : [];
    var items = [];
    remote.forEach(function (a) {
      // Only records with an alias name an agent; anything else in the list
      // would show as a row about nobody.
      if (!a || typeof a !== "object" || typeof a.alias !== "string" || a.alias.trim() === "") return;
      var alias = a.alias;
      // The account's people are listed too; they are not agents to run.
      if (a.kind === "human" || findAgent(alias)) return;
      var provider = text(a.provider).toLowerCase();
      if (PROVIDERS.indexOf(provider) === -1) {
        var shownProvider = a.provider === undefined || a.provider === null || a.provider === "" ? "—" : text(a.provider);
        items.push(
          el("li", { class: "nota", text: alias + ": proveedor «" + shownProvider + "» no se puede correr en esta app." }),
        );
        return;
      }
      var detail = text(a.provider) + (a.model ? " · " + text(a.model) : "") + " · creado en la web";
      items.push(
        connectRow({
          logo: Pixel.logoOf(a),
          color: own(COLORS, provider, DEFAULT_COLOR),
          title: alias,
          detail: detail,
          alias: alias,
          models: [],
          provider: provider,
          existing: true,
          model: text(a.model),
        }),
      );
    });
    $("en-nube").replaceChildren.apply(
      $("en-nube"),
      items.length ? items : [el("li", { class: "nota", text: TEXT.allConnected })],
    );
  }

  // ---- Start-up ----

  function listen(name, handler) {
    return desktop().listen(name, handler);
  }

  function bind() {
    // The focus is part of the place kept for a reload; a focus that leaves
    // for nothing (a press on a bare part of the page) is kept as none. The
    // page hears of a focus that goes into the board's frame, or comes back
    // from it, only as its window's blur and focus.
    document.addEventListener("focusin", keepPlace);
    document.addEventListener("focusout", keepPlace);
    window.addEventListener("blur", keepPlace);
    window.addEventListener("focus", keepPlace);
    TABS.forEach(function (pair) {
      var tab = $(pair[1]);
      tab.addEventListener("click", function () {
        showView(pair[0]);
      });
      tab.addEventListener("keydown", onTabKey);
    });

    $("vincular").addEventListener("click", linkStart);
    $("vincular-arriba").addEventListener("click", linkStart);
    $("vincular-reabrir").addEventListener("click", function () {
      if (linkUrl !== "") openExternal(linkUrl);
    });
    $("vincular-cancelar").addEventListener("click", resetLink);
    $("cuenta").addEventListener("click", openSettings);
    $("abrir-ajustes").addEventListener("click", openSettings);
    $("ajustes-form").addEventListener("submit", saveSettings);
    $("ajustes").addEventListener("close", onSettingsClosed);
    $("buscar-codex").addEventListener("click", findCodex);
    $("ver-web").addEventListener("click", openWebPanel);
    $("desvincular").addEventListener("click", unlinkPc);

    $("nuevo").addEventListener("click", function () {
      select("");
    });
    $("conectar").addEventListener("click", showConnect);
    $("form").addEventListener("submit", function (event) {
      event.preventDefault();
      save();
    });
    $("f-proveedor").addEventListener("change", renderState);
    $("cargar-conv").addEventListener("click", loadConversations);
    $("autorizar").addEventListener("click", authorizeFolder);
    $("iniciar").addEventListener("click", start);
    $("detener").addEventListener("click", stop);
    $("eliminar").addEventListener("click", remove);
  }

  async function init() {
    // The window loads the page again, so marked, when the engine that ran
    // the page before ended under it.
    var restarted = new URLSearchParams(location.search).has("reiniciada");
    var place = restarted ? keptPlace() : null;
    try {
      Pixel.paint();
      Pixel.startBlink();
      // Heard before the first read: a change after it is then never missed.
      await listen("config-changed", onConfigChanged);
      keepView(await invoke("get_config"));
      renderAccount();
      renderList();
      showPanel("vacio");
      await listen("runner-log", onLog);
      await listen("runner-status", onStatus);
      bind();
      showView("chat");
      if (restarted) {
        returnTo(place);
        inform(TEXT.restarted);
      }
    } catch (failure) {
      notify(errorText(failure));
    }
  }

  async function unlinked() {
    try {
      keepView(await invoke("get_config"));
    } catch (failure) {
      return;
    }
    config.account = null;
    renderAccount();
    notify(TEXT.unlinkedFromWeb);
  }

  init();

  return Object.freeze({ unlinked: unlinked });
})();
