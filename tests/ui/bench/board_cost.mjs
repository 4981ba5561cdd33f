// What the board costs in Chromium: the shell page with the board in its
// frame, over the page harness (real dispatcher, fake service) with the real
// clock, measured by the renderer's main-thread task time (the DevTools
// protocol's TaskDuration) against about:blank:
//   - at rest: a busy conversation (20 participants, none working, 14 events);
//   - 5 of them thinking in it;
//   - an instruction to all 20 cards: the messengers' frames per second;
//   - the first read of a conversation of 5,000 messages: main-thread seconds
//     until the thread holds them all and has been drawn.
// Prints one line per figure, then "figures " and the same as JSON.
// Run by tests/desktop/board_cost_bench.py (scripts/bench); needs
// TAMBERLOWICK_UI_HARNESS.
import { Board, agent, conversation } from "../lib/board.mjs";
import { seen, activity, event } from "../lib/map.mjs";
import { closeBrowser } from "../lib/shell.mjs";

const SPAN_MS = Number(process.env.TAMBERLOWICK_BENCH_SECONDS || 10) * 1000;
const PARTICIPANTS = 20;
const THINKING = 5;
const LONG_MESSAGES = 5000;
const BUSY = "banco-de-pruebas";
const LONG = "hilo-largo";
const FAMILIES = [
  ["claude", "haiku"],
  ["codex", "gpt-5-codex"],
  ["gemini", "gemini-2.5-pro"],
  ["ollama", "llama3.1:8b"],
  ["opencode", "deepseek-chat"],
];

const aliasOf = (i) => `agente-${String(i + 1).padStart(2, "0")}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function seed(harness) {
  const members = [];
  for (let i = 0; i < PARTICIPANTS; i++) {
    const [provider, model] = FAMILIES[i % FAMILIES.length];
    await agent(harness, aliasOf(i), provider, model);
    await seen(harness, aliasOf(i), 2);
    members.push(aliasOf(i));
  }
  await conversation(harness, {
    id: BUSY,
    title: "Banco de pruebas del mapa",
    kind: "debate",
    members,
    leader: aliasOf(0),
    maxTurns: 8,
  });
  const types = ["message.created", "agent.thinking", "reply.delivered", "agent.idle"];
  for (let i = 0; i < 14; i++) {
    await event(harness, {
      conversation: BUSY,
      actor: i % 4 === 0 ? "ana" : aliasOf(i % PARTICIPANTS),
      type: types[i % 4],
      detail: i % 4 === 2 ? "proposal" : "",
      secsAgo: 600 - i * 10,
    });
  }
  await conversation(harness, { id: LONG, title: "Hilo largo", members: members.slice(0, 4) });
  // In runs of 100, so the authors alternate as in a real thread.
  const kinds = ["message", "proposal", "message", "objection"];
  for (let i = 0; i < LONG_MESSAGES / 100; i++) {
    await harness.post("/board/messages", { conversation: LONG, from: i % 5 === 4 ? "ana" : aliasOf(i % 4), count: 100, kind: kinds[i % 4] });
  }
}

class Meter {
  constructor(page) {
    this.page = page;
  }
  async start() {
    this.cdp = await this.page.context().newCDPSession(this.page);
    await this.cdp.send("Performance.enable");
  }
  // Main-thread task seconds so far.
  async busy() {
    const { metrics } = await this.cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "TaskDuration").value;
  }
  // Percent of the main thread busy over the span, the page left alone.
  async percentOver(ms) {
    const before = await this.busy();
    const start = Date.now();
    await sleep(ms);
    return (100 * ((await this.busy()) - before)) / ((Date.now() - start) / 1000);
  }
}

async function waitIn(frame, fn, arg, ms = 30000) {
  await frame.waitForFunction(fn, arg, { timeout: ms, polling: 100 });
}

function line(what, value) {
  console.log(what.padEnd(28) + value);
}

async function main() {
  const board = await Board.open({ realClock: true, seed });
  const figures = {};
  try {
    const page = board.page;
    const meter = new Meter(page);
    await meter.start();
    const choose = (id) =>
      board.evaluate((conv) => {
        const select = document.getElementById("conv");
        select.value = conv;
        select.dispatchEvent(new Event("change"));
      }, id);
    const cardsIn = (state, count) =>
      waitIn(board.frame(), ([s, n]) => document.querySelectorAll(`#tarjetas .tarjeta.${s}`).length === n, [state, count]);
    // The model clock stands still unless moved: it follows the real one,
    // and everyone was seen just now.
    const freshen = async () => {
      const behind = Math.floor(Date.now() / 1000) - (await board.harness.serviceNow());
      if (behind > 0) await board.harness.post("/service/advance", { secs: behind });
      for (let i = 0; i < PARTICIPANTS; i++) await seen(board.harness, aliasOf(i), 2);
    };

    await freshen();
    await choose(BUSY);
    await cardsIn("tarjeta", PARTICIPANTS);
    await sleep(3000);
    figures.rest = await meter.percentOver(SPAN_MS);

    for (let i = 0; i < THINKING; i++) await activity(board.harness, aliasOf(i), "thinking", BUSY, "revisando el plan");
    await freshen();
    await cardsIn("pensando", THINKING);
    await sleep(3000);
    figures.thinking = await meter.percentOver(SPAN_MS);
    for (let i = 0; i < THINKING; i++) await activity(board.harness, aliasOf(i), "idle");
    await cardsIn("pensando", 0);

    // Trips: the page's own animation frames while a messenger is shown.
    await freshen();
    await sleep(3000);
    await board.evaluate(() => {
      window.benchFrames = [];
      const tick = (t) => {
        if (document.querySelector(".mensajero:not([hidden])")) window.benchFrames.push(t);
        if (!window.benchStop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const tripsBefore = await meter.busy();
    const tripsStart = Date.now();
    await event(board.harness, { conversation: BUSY, actor: "ana", type: "message.created", detail: "message" });
    await waitIn(board.frame(), () => !!document.querySelector(".mensajero"));
    await waitIn(board.frame(), () => !document.querySelector(".mensajero"));
    figures.tripsBusy = (100 * ((await meter.busy()) - tripsBefore)) / ((Date.now() - tripsStart) / 1000);
    const frames = await board.evaluate(() => {
      window.benchStop = true;
      return window.benchFrames;
    });
    figures.fps = frames.length > 1 ? (1000 * (frames.length - 1)) / (frames[frames.length - 1] - frames[0]) : 0;

    // The first read of a long conversation, drawn.
    await freshen();
    await sleep(3000);
    const readBefore = await meter.busy();
    const readStart = Date.now();
    await choose(LONG);
    await waitIn(board.frame(), (n) => document.querySelectorAll("#hilo li.msg").length === n, LONG_MESSAGES, 120000);
    await board.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    figures.firstRead = (await meter.busy()) - readBefore;
    figures.firstReadWall = (Date.now() - readStart) / 1000;

    figures.faults = board.shell.faults.length;
    // The baseline in a page of its own, the board's page closed.
    const blank = await board.shell.context.newPage();
    await page.close();
    await blank.goto("about:blank");
    const blankMeter = new Meter(blank);
    await blankMeter.start();
    await sleep(3000);
    figures.blank = await blankMeter.percentOver(SPAN_MS);
  } finally {
    await board.close().catch(() => {});
    await closeBrowser();
  }

  const over = (v) => `   (${v - figures.blank >= 0 ? "+" : ""}${(v - figures.blank).toFixed(1)} over about:blank)`;
  line("about:blank", `${figures.blank.toFixed(1).padStart(6)} % of the main thread`);
  line("board at rest", `${figures.rest.toFixed(1).padStart(6)} % of the main thread${over(figures.rest)}`);
  line("5 agents thinking", `${figures.thinking.toFixed(1).padStart(6)} % of the main thread${over(figures.thinking)}`);
  line("trips to 20 cards", `${figures.fps.toFixed(1).padStart(6)} frames/s   (main thread ${figures.tripsBusy.toFixed(1)} % busy while they walk)`);
  line("first read of 5,000", `${figures.firstRead.toFixed(2).padStart(6)} s of main-thread work (${figures.firstReadWall.toFixed(2)} s wall)`);
  console.log("figures " + JSON.stringify(figures));
}

main().catch((failure) => {
  console.error(`board bench (Chromium): ${failure && failure.stack ? failure.stack : failure}`);
  process.exit(1);
});
