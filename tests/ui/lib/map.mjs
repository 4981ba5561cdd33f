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
