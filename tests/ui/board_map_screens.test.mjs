// Screenshots of a busy map for review: cards in every state, the event
// list and the status line, at both window sizes, in the 1020 px and 640 px
// layouts, and under reduced motion.
import { test, after } from "node:test";
import { closeBrowser, shotFile } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";
import { seen, activity, event } from "./lib/map.mjs";

after(closeBrowser);

// Seven agents and a person, one card per state, a few events of the last minutes.
export async function busyMap(h) {
  const agents = [
    ["claudio", "claude", "claude-sonnet-4"],
    ["cora", "codex", "gpt-5"],
    ["gema", "gemini", "gemini-2.5-pro"],
    ["olla", "ollama", "llama3.1"],
    ["opi", "opencode", "deepseek-chat"],
    ["eco1", "echo", ""],
    ["viejo", "claude", "claude-haiku"],
  ];
  for (const [alias, provider, model] of agents) await agent(h, alias, provider, model);
  await h.post("/board/human", { alias: "luis" });
  await conversation(h, {
    id: "plan",
    title: "Plan de la API",
    kind: "debate",
    members: ["claudio", "cora", "gema", "olla", "opi", "eco1", "viejo", "luis"],
    leader: "claudio",
    maxTurns: 8,
  });
  await message(h, "plan", "ana", "¿Qué formato usamos para la API?");
  await message(h, "plan", "opi", "Propongo JSON.", "proposal");
  await message(h, "plan", "gema", "Objeción: CBOR pesa menos.", "objection");
  await message(h, "plan", "cora", "De acuerdo con JSON.");
  await event(h, { conversation: "plan", actor: "ana", type: "participant.added", detail: "luis" });
  await event(h, { actor: "claudio", type: "agent.wake", detail: "viejo" });
  for (const [alias] of agents) await seen(h, alias, 5);
  await seen(h, "luis", 30);
  await seen(h, "viejo", 600);
  await activity(h, "claudio", "thinking", "plan", "leyendo el hilo");
  await activity(h, "cora", "replying", "plan", "escribiendo");
  await activity(h, "gema", "passed", "plan");
  await activity(h, "olla", "error", "plan", "el modelo no responde");
  await activity(h, "viejo", "thinking", "plan");
  await event(h, { conversation: "plan", actor: "claudio", type: "agent.thinking", detail: "leyendo el hilo" });
}

test(
  "screenshots: a busy map at both window sizes",
  withBoard({ seed: busyMap }, async (board) => {
    await board.advance(20);
    await board.shell.shot("board-map-busy");
    await board.el("#ejecucion").scrollIntoViewIfNeeded();
    await board.shell.shot("board-map-busy-cards");
    await board.el("#linea-estado").scrollIntoViewIfNeeded();
    await board.shell.shot("board-map-busy-events");
  }),
);

test(
  "screenshots: messengers caught mid-trip with the clock paused",
  withBoard({ seed: busyMap }, async (board) => {
    await board.advance(20);
    await message(board.harness, "plan", "ana", "Resumid las opciones.");
    await message(board.harness, "plan", "opi", "JSON, con esquema.", "proposal");
    await board.advance(3000);
    await board.advance(700);
    await board.el("#tarjetas").scrollIntoViewIfNeeded();
    await board.page.screenshot({ path: shotFile("board-map-messengers-1180x780") });
  }),
);

test(
  "screenshots: the 1020 px and 640 px layouts",
  withBoard({ seed: busyMap }, async (board) => {
    for (const width of [1020, 640]) {
      await board.page.setViewportSize({ width, height: 900 });
      await board.advance(20);
      await board.page.screenshot({ path: shotFile(`board-map-${width}`), fullPage: true });
    }
  }),
);

test(
  "screenshots: a busy map under reduced motion",
  withBoard({ seed: busyMap, reducedMotion: true }, async (board) => {
    await board.advance(20);
    await board.shell.shot("board-map-reduced-motion");
  }),
);
