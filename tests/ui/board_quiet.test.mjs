// The board at rest: a pass that brings nothing new leaves the page's
// elements as they were, the bridge's squares and the running line's blink
// move only while someone works in the conversation, and nothing decorative
// moves while the page is hidden.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, conversation, agent } from "./lib/board.mjs";
import { seen, activity, event, nextPass } from "./lib/map.mjs";

after(closeBrowser);

async function seedPlan(h) {
  for (const [alias, provider, model] of [
    ["uno", "claude", "claude-sonnet-4"],
    ["dos", "codex", "gpt-5"],
    ["tres", "ollama", "llama3.1:8b"],
  ]) {
    await agent(h, alias, provider, model);
    await seen(h, alias, 5);
  }
  await conversation(h, { id: "plan", title: "Plan", kind: "debate", members: ["uno", "dos", "tres"], leader: "uno" });
}

// The regions a pass may rebuild, watched from now on: every element added or
// removed in them is counted, and each element of them gets a mark that only
// the same element still carries later.
function watchRegions(board) {
  return board.evaluate(() => {
    const regions = ["#grupos", "#cables", "#trazos", "#linea-estado", "#tarjetas", "#registro", "#en-curso", "#orq-pie"];
    window.rebuilt = Object.fromEntries(regions.map((r) => [r, 0]));
    for (const region of regions) {
      const root = document.querySelector(region);
      for (const node of root.querySelectorAll("*")) node.quietMark = true;
      new MutationObserver((records) => {
        for (const r of records) window.rebuilt[region] += r.addedNodes.length + r.removedNodes.length;
      }).observe(root, { childList: true, subtree: true, characterData: true });
    }
  });
}

const rebuilt = (board) => board.evaluate(() => window.rebuilt);
const unmarked = (board, region) =>
  board.evaluate((r) => [...document.querySelectorAll(r + " *")].filter((n) => !n.quietMark).length, region);

test(
  "a pass with nothing new rebuilds nothing; a changed input rebuilds only what shows it",
  withBoard({ seed: seedPlan }, async (board) => {
    await nextPass(board);
    assert.equal(await board.el("#cables path").count(), 6);
    await watchRegions(board);

    // Times move on, the same answers come: every element stays.
    for (let i = 0; i < 3; i++) {
      await seen(board.harness, "uno", 5);
      await seen(board.harness, "dos", 5);
      await seen(board.harness, "tres", 5);
      await nextPass(board);
    }
    const none = { "#grupos": 0, "#cables": 0, "#trazos": 0, "#linea-estado": 0, "#tarjetas": 0, "#registro": 0, "#en-curso": 0, "#orq-pie": 0 };
    assert.deepEqual(await rebuilt(board), none);

    // An agent starts thinking: its cable lights up in place, the running
    // line and the status line's count change; the available list stays.
    await activity(board.harness, "dos", "thinking", "plan", "leyendo");
    await nextPass(board);
    const after = await rebuilt(board);
    assert.equal(after["#grupos"], 0, "the available agents were rebuilt");
    assert.equal(after["#cables"], 0, "the cables were rebuilt");
    assert.equal(await board.el("#cables path.activo").count(), 1);
    assert.equal(await unmarked(board, "#cables"), 0);
    assert.match(await board.el("#en-curso").textContent(), /en curso → @dos/);
    assert.match(await board.el("#linea-estado").textContent(), /\(1\/3 activos\)/);

    // Presence changes in place; a new agent rebuilds the list.
    await seen(board.harness, "tres", 3600);
    await nextPass(board);
    assert.match(await board.el("#grupos .agente").filter({ hasText: "tres" }).getAttribute("class"), /ausente/);
    assert.equal((await rebuilt(board))["#grupos"], 0);
    const listed = await board.el("#grupos .agente").count();
    await agent(board.harness, "cuatro", "gemini", "gemini-2.5-pro");
    await seen(board.harness, "cuatro", 5);
    await nextPass(board);
    assert.ok((await rebuilt(board))["#grupos"] > 0, "a new agent did not reach the list");
    assert.equal(await board.el("#grupos .agente").count(), listed + 1);
  }),
);

// What a busy conversation changes at every answer: the status line's count
// of agents at work and a new event for the log. The status line keeps its
// pieces and the log keeps the rows of the events still listed, so each
// answer leaves behind no element, and no text, that the next one makes again.
test(
  "a busy conversation's answers change the status line in place and add only their own rows to the log",
  withBoard({ seed: seedPlan }, async (board) => {
    for (let i = 0; i < 16; i++) await event(board.harness, { conversation: "plan", actor: "uno", type: "agent.idle" });
    await nextPass(board);
    assert.equal(await board.el("#registro li").count(), 14);
    await watchRegions(board);
    const rows = () => board.evaluate(() => [...document.querySelectorAll("#registro li")].map((li) => li.quietMark === true));

    const STEPS = [
      { who: "dos", state: "thinking", activos: "(1/3 activos)" },
      { who: "tres", state: "thinking", activos: "(2/3 activos)" },
      { who: "dos", state: "idle", activos: "(1/3 activos)" },
    ];
    for (const [n, step] of STEPS.entries()) {
      await activity(board.harness, step.who, step.state, step.state === "idle" ? "" : "plan", "nota " + n);
      await event(board.harness, { conversation: "plan", actor: step.who, type: "reply.delivered", detail: "message" });
      await nextPass(board);
      assert.match(await board.el("#linea-estado").textContent(), new RegExp(step.activos.replace(/[()/]/g, "\\$&")));
      // The answer's event comes in as a row at the end and the oldest
      // leaves; the rest are the rows that were there.
      const kept = await rows();
      assert.equal(kept.length, 14);
      assert.deepEqual(kept.slice(0, 13), Array(13).fill(true), "rows of events still listed were made again");
      assert.equal(kept[13], false);
      const news = await board.evaluate(() => [...document.querySelectorAll("#registro li")].map((li) => li.classList.contains("nuevo")));
      assert.deepEqual(news, [...Array(13).fill(false), true], "only the new row is marked new");
      await board.evaluate(() => document.querySelectorAll("#registro li").forEach((li) => (li.quietMark = true)));
    }
    const counts = await rebuilt(board);
    assert.equal(counts["#linea-estado"], 0, "the status line was made again");
    // Per answer: a row in, a row out.
    assert.equal(counts["#registro"], STEPS.length * 2);
    assert.equal(await unmarked(board, "#linea-estado"), 0);
  }),
);

// The computed animation of the bridge's first square and of the blink after the running line.
const motion = (board) =>
  board.evaluate(() => ({
    squares: getComputedStyle(document.querySelector("#puente i")).animationName,
    blink: getComputedStyle(document.querySelector("#en-curso"), "::after").animationName,
    marcha: document.querySelector("#mapa").classList.contains("en-marcha"),
  }));

test(
  "the bridge's squares and the running line's blink move only while someone works in the conversation",
  withBoard({ seed: seedPlan }, async (board) => {
    await nextPass(board);
    assert.deepEqual(await motion(board), { squares: "none", blink: "none", marcha: false });

    const STATES = [
      { act: ["thinking", "plan"], moving: true },
      { act: ["replying", "plan"], moving: true },
      // Working elsewhere moves nothing here.
      { act: ["thinking", "otra"], moving: false },
      { act: ["passed", "plan"], moving: false },
      { act: ["idle", ""], moving: false },
    ];
    for (const s of STATES) {
      await activity(board.harness, "uno", s.act[0], s.act[1]);
      await nextPass(board);
      const expected = s.moving
        ? { squares: "salto", blink: "parpadeo", marcha: true }
        : { squares: "none", blink: "none", marcha: false };
      assert.deepEqual(await motion(board), expected, s.act.join(" in "));
    }

    // A worker whose runner fell silent moves nothing either.
    await activity(board.harness, "uno", "thinking", "plan");
    await seen(board.harness, "uno", 3600);
    await nextPass(board);
    assert.deepEqual(await motion(board), { squares: "none", blink: "none", marcha: false });
  }),
);

test(
  "a hidden page pauses every animation and its sprites stop blinking; shown again, both go on",
  withBoard({ seed: seedPlan }, async (board) => {
    await activity(board.harness, "uno", "thinking", "plan");
    await nextPass(board);
    const state = () =>
      board.evaluate(() => ({
        oculta: document.documentElement.classList.contains("oculta"),
        bar: getComputedStyle(document.querySelector(".tarjeta.pensando .progreso span")).animationPlayState,
        squares: getComputedStyle(document.querySelector("#puente i")).animationPlayState,
      }));
    assert.deepEqual(await state(), { oculta: false, bar: "running", squares: "running" });

    // Sprite drawings counted from here on.
    await board.evaluate(() => {
      window.clears = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        window.clears += 1;
        return clear.apply(this, args);
      };
    });
    await board.setHidden(true);
    assert.deepEqual(await state(), { oculta: true, bar: "paused", squares: "paused" });
    await board.advance(5000);
    assert.equal(await board.evaluate(() => window.clears), 0, "a sprite blinked on a hidden page");

    await board.setHidden(false);
    assert.deepEqual(await state(), { oculta: false, bar: "running", squares: "running" });
    await board.advance(1000);
    assert.ok((await board.evaluate(() => window.clears)) > 0, "the blink did not come back");
  }),
);
