// Seeding helpers for the board's map: when members were last seen, what
// they are doing, events of any type and age, decisions and rounds.
export function seen(harness, alias, secsAgo) {
  return harness.post("/board/seen", { alias, secsAgo });
}

export function activity(harness, alias, state, conversation = "", note = "", secsAgo = 0) {
  return harness.post("/board/activity", { alias, state, conversation, note, secsAgo });
}

export function event(harness, { conversation = "", actor, type, detail = "", secsAgo = 0 }) {
  return harness.post("/board/event", { conversation, actor, type, detail, secsAgo });
}

export function decision(harness, conversation, by, text) {
  return harness.post("/board/decision", { conversation, by, text });
}

export function nextRound(harness, conversation) {
  return harness.post("/board/round", { conversation });
}

// One pass of the data loop with the page's and the service's clocks kept in
// step (whole seconds), then the animation frame that draws the cables.
export async function nextPass(board) {
  await board.advance(3000);
  await board.advance(20);
}

// Lets the animation frame after the last render run.
export function nextFrame(board) {
  return board.advance(20);
}

// The next "map" answer, whatever the model holds.
export function scriptMap(harness, snapshot) {
  return harness.script("map", { body: { me: "ana", agents: [], events: [], conversations: [], interventions: {}, ...snapshot } });
}

// The available agents as [alias, classes, colour, tooltip], group by group.
export function available(board) {
  return board.el("#grupos .grupo").evaluateAll((groups) =>
    groups.map((g) => ({
      group: g.querySelector(".grupo-nombre").textContent,
      agents: [...g.querySelectorAll(".agente")].map((a) => ({
        alias: a.querySelector(".nombre").firstChild.textContent,
        className: a.className,
        color: a.querySelector("canvas").dataset.color,
        title: a.title,
        veces: a.querySelector(".veces").textContent,
      })),
    })),
  );
}

export function cards(board) {
  return board.el("#tarjetas .tarjeta").evaluateAll((nodes) =>
    nodes.map((n) => ({
      alias: n.dataset.alias,
      className: n.className,
      head: n.querySelector(".cab").textContent,
      model: n.querySelector(".modelo").textContent,
      note: n.querySelector(".nota").textContent,
      result: n.querySelector(".resultado").textContent,
      title: n.title,
    })),
  );
}

// Runs in the board's frame before its scripts: Mensajeros, once its script
// sets it, is replaced by a frozen wrapper that records every call in
// window.messengerCalls (with the page's clock) and then calls the real one.
export function spyOnMessengers() {
  if (!location.pathname.startsWith("/orquestador")) return;
  const calls = (window.messengerCalls = []);
  let wrapped;
  Object.defineProperty(window, "Mensajeros", {
    configurable: true,
    get: () => wrapped,
    set: (real) => {
      wrapped = Object.freeze({
        enabled: real.enabled,
        trip(map, options) {
          const entry = { name: "trip", at: Date.now(), options: JSON.parse(JSON.stringify(options)), answer: null };
          calls.push(entry);
          return real.trip(map, options).then((answer) => {
            entry.answer = answer;
            return answer;
          });
        },
        pop(map, x, y, text, color) {
          calls.push({ name: "pop", at: Date.now(), x, y, text, color });
          return real.pop(map, x, y, text, color);
        },
        receive(target, className) {
          calls.push({ name: "receive", at: Date.now(), target: target ? target.dataset.alias || target.id : null });
          return real.receive(target, className);
        },
      });
    },
  });
}

// Runs in the board's frame before its scripts: every messenger's walk is
// held at its start the moment it begins. The engine moves a walk on the
// document's timeline, which the page's paused clock does not hold; a test
// moves a held walk itself (currentTime) or takes it to its end (finish()).
export function holdWalks() {
  if (!location.pathname.startsWith("/orquestador")) return;
  const animate = Element.prototype.animate;
  Element.prototype.animate = function (...args) {
    const animation = animate.apply(this, args);
    if (this.classList.contains("mensajero")) animation.pause();
    return animation;
  };
}

// Takes every messenger on its way to the end of its walk, so that it
// arrives; answers how many walks it ended.
export async function finishWalks(board) {
  const ended = await board.evaluate(() => {
    const walks = [...document.querySelectorAll("#mapa > .mensajeros > .mensajero:not(.deja)")].flatMap((m) => m.getAnimations());
    walks.forEach((walk) => walk.finish());
    return walks.length;
  });
  await board.settle();
  return ended;
}

// The messengers the board sent all arrive and leave: the page's clock runs
// past their delays, their walks end, and the clock runs past their 360 ms
// drop-off.
export async function arrive(board) {
  await board.advance(4000);
  await finishWalks(board);
  await board.advance(360);
}

export function messengerCalls(board) {
  return board.evaluate(() => window.messengerCalls.splice(0));
}

// Boxes of the map's parts relative to the map's padding box, as the cables
// and the messengers' layer see them.
export function boxes(board) {
  return board.evaluate(() => {
    const map = document.getElementById("mapa");
    const m = map.getBoundingClientRect();
    const ox = m.left + map.clientLeft;
    const oy = m.top + map.clientTop;
    const box = (node) => {
      const r = node.getBoundingClientRect();
      const left = r.left - ox;
      const top = r.top - oy;
      return { left, top, right: left + r.width, bottom: top + r.height, cx: left + r.width / 2, cy: top + r.height / 2 };
    };
    const cards = {};
    for (const card of document.querySelectorAll("#tarjetas .tarjeta")) cards[card.dataset.alias] = box(card);
    return {
      orchestrator: box(document.getElementById("nodo-orquestador")),
      decision: box(document.getElementById("nodo-decision")),
      back: box(document.getElementById("retorno")),
      cards,
    };
  });
}
