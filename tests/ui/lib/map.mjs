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
