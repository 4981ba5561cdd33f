// One shell page under test: a fresh harness, a browser context in a fixed
// non-UTC time zone with a fake clock set to the fake service's model time,
// window.desktop in the top frame, and the checks that fail a test on any
// console error, page error, policy violation, or request other than a GET of
// the app's origin.
import { readFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { Harness } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// The window's own page interface over the test's transport.
const PAGE_INTERFACE = `(${readFileSync(join(here, "page_interface.js"), "utf8")})(
${readFileSync(join(here, "..", "..", "..", "src", "desktop", "page_interface.js"), "utf8")}
);`;
export const TIME_ZONE = "America/Bogota";
export const WIDE = { width: 1180, height: 780 };
export const NARROW = { width: 760, height: 520 };
const SHOTS = process.env.TAMBERLOWICK_UI_SHOTS || join(here, "..", "..", "..", "build", "ui-screenshots");
// The waits only catch a page that never gets there: on a machine whose
// every core is busy with other work, a step that takes a moment here can
// take many seconds.
const WAIT_MS = 20000;
// What a real runner does takes a few bus calls, maybe a child process; a
// machine loaded several times over its cores once took more than a minute
// to bring one to listening.
const RUNNER_WAIT_MS = 120000;
// What the window keeps for a page that has not listened yet: a runner
// started before the page loaded reports before the page listens.
const KEPT_UNTIL_HEARD = ["runner-log", "runner-status"];

let browser = null;

// The path of a screenshot kept for review, its folder made when missing.
export function shotFile(name) {
  mkdirSync(SHOTS, { recursive: true });
  return join(SHOTS, `${name}.png`);
}

export async function launchBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: process.env.TAMBERLOWICK_CHROMIUM || "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  }
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// Polls `probe` (real time) until it answers a truthy value.
export async function until(probe, what = "condition") {
  const limit = Date.now() + WAIT_MS;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (failure) {
      last = failure;
    }
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}

export class Shell {
  // options: reducedMotion, seed (async function of the harness run before
  // the page loads), load (false: do not navigate yet), realClock (the page
  // keeps the real clock and the service's model clock is brought to it: for
  // benchmarks, which measure real time).
  static async open(options = {}) {
    const shell = new Shell();
    try {
      await shell.start(options);
    } catch (failure) {
      await shell.close().catch(() => {});
      throw failure;
    }
    return shell;
  }

  constructor() {
    this.faults = [];
    this.calls = []; // every message of the page to the host, in order
    this.confirms = []; // answers for the next confirmations (booleans or promises)
    this.folders = []; // answers for the next folder pickers
    this.delivered = 0;
    // The agents' lines and states that came before the page listened to
    // them: handed over when it does, as the window's own backlog does.
    this.unheard = [];
    this.heard = new Set();
    this.pumping = Promise.resolve();
    this.elapsedMs = 0;
    this.closed = false;
    this.pending = 0;
    // Host calls a test holds on purpose (a held answer of the fake service).
    this.held = 0;
    // While true, the host's events wait: for what the page does before an
    // event it is owed has reached it.
    this.eventsHeld = false;
  }

  async start(options) {
    this.harness = await Harness.start();
    const b = await launchBrowser();
    this.context = await b.newContext({
      viewport: WIDE,
      timezoneId: TIME_ZONE,
      locale: "es-ES",
      reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
    });
    const page = (this.page = await this.context.newPage());
    const origin = this.harness.origin;
    page.on("console", (message) => {
      if (message.type() === "error") this.faults.push(`console error: ${message.text()}`);
    });
    page.on("pageerror", (error) => this.faults.push(`page error: ${error.message}`));
    page.on("request", (request) => {
      let sameOrigin = false;
      try {
        sameOrigin = new URL(request.url()).origin === origin;
      } catch {}
      if (request.method() !== "GET" || !sameOrigin) {
        this.faults.push(`request: ${request.method()} ${request.url()}`);
      }
    });
    await page.exposeBinding("__tamberlowickTestHost", (source, text) => this.answer(source, text));
    await page.addInitScript({ content: PAGE_INTERFACE });
    this.startMs = (await this.harness.serviceNow()) * 1000;
    if (options.realClock) {
      const behind = Math.floor(Date.now() / 1000) - this.startMs / 1000;
      if (behind > 0) await this.harness.post("/service/advance", { secs: behind });
    } else {
      // Installed early and paused at the service's time, before any page
      // script runs: the page's time then moves only with advance(). A
      // minute early, as the clock runs until the pause and a busy machine
      // can take more than a second to get there (pausing in its past fails).
      await page.clock.install({ time: this.startMs - 60_000 });
      await page.clock.pauseAt(this.startMs);
    }
    if (options.seed) await options.seed(this.harness);
    if (options.load !== false) await this.load();
  }

  async load() {
    await this.page.goto(this.harness.origin + "/");
    await this.settle();
  }

  // Lets the page's answers and their consequences land (real time; no page
  // timer runs): done when, over a few round trips to the page, no host call
  // beyond the `held` ones is outstanding and no new one was made.
  async settle() {
    let stable = 0;
    let lastCount = -1;
    const limit = Date.now() + WAIT_MS;
    while (stable < 3) {
      await this.page.evaluate(() => 0);
      await this.flushEvents();
      const quiet = this.pending <= this.held && this.calls.length === lastCount;
      stable = quiet ? stable + 1 : 0;
      lastCount = this.calls.length;
      if (Date.now() > limit) throw new Error(`the page did not settle: ${this.pending} host calls outstanding`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  async answer(source, text) {
    const message = JSON.parse(text);
    if (source.frame !== this.page.mainFrame()) {
      this.faults.push(`host call from a frame: ${message.kind}`);
      return JSON.stringify({ ok: false, error: "not the top frame" });
    }
    this.calls.push(message);
    this.pending += 1;
    try {
      return JSON.stringify(await this.reply(message));
    } finally {
      this.pending -= 1;
    }
  }

  async reply(message) {
    switch (message.kind) {
      case "invoke":
        return this.harness.invoke(message.command, message.args);
      case "listen":
        // In the delivery's own turn, so that what came later reaches the
        // page after what waited.
        this.pumping = this.pumping.then(async () => {
          const waiting = this.unheard.filter((entry) => entry.event === message.event);
          this.unheard = this.unheard.filter((entry) => entry.event !== message.event);
          for (const entry of waiting) await this.deliver(entry);
          this.heard.add(message.event);
        });
        return { ok: true, value: null };
      case "dialog.confirm": {
        const answer = this.confirms.length ? await this.confirms.shift() : false;
        return { ok: true, value: answer === true };
      }
      case "dialog.open": {
        const answer = this.folders.length ? await this.folders.shift() : null;
        return { ok: true, value: answer };
      }
      case "dialog.message":
      case "opener.openUrl":
        return { ok: true, value: null };
      default:
        this.faults.push(`unknown host call ${message.kind}`);
        return { ok: false, error: "unknown" };
    }
  }

  // The page's calls of one kind ("invoke" also by command name).
  callsOf(kind, command) {
    return this.calls.filter((c) => c.kind === kind && (command === undefined || c.command === command));
  }

  commands() {
    return this.callsOf("invoke").map((c) => c.command);
  }

  // Delivers the events the host's hub sent since the last delivery.
  flushEvents() {
    this.pumping = this.pumping.then(async () => {
      if (this.eventsHeld) return;
      const events = await this.harness.get(`/events?after=${this.delivered}&wait=0`);
      for (const entry of events) {
        if (KEPT_UNTIL_HEARD.includes(entry.event) && !this.heard.has(entry.event)) this.unheard.push(entry);
        else await this.deliver(entry);
        this.delivered = entry.seq;
      }
    });
    return this.pumping;
  }

  async deliver(entry) {
    await this.page.evaluate(
      ([event, payload]) => window.__tamberlowickEvent && window.__tamberlowickEvent(event, payload),
      [entry.event, entry.payload],
    );
  }

  // Delivers the host's events as they come until `probe`, a check of the
  // page, holds: for what a real runner reports from its own threads. Each
  // round waits for the host's next event (a real 250 ms at most), never for
  // a fixed time. `what` names what it waits for in the error: a text, or a
  // function that gives it once the wait is over.
  async waitFor(probe, what = "the page") {
    const limit = Date.now() + RUNNER_WAIT_MS;
    for (;;) {
      await this.settle();
      if (await probe()) return;
      if (Date.now() > limit) {
        throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
      }
      await this.harness.get(`/events?after=${this.delivered}&wait=250`);
    }
  }

  // Waits until `locator`'s text is `text`.
  async waitForText(locator, text) {
    let last;
    await this.waitFor(
      async () => (last = await locator.textContent()) === text,
      () => `«${text}» (last: «${last}»)`,
    );
  }

  // Waits until the open agent's log holds `line` (as its last characters of
  // an entry); returns the entry's level.
  async waitForLogLine(line) {
    const entries = this.page.locator("#registro li");
    let level;
    await this.waitFor(async () => {
      const texts = await entries.allTextContents();
      const at = texts.findIndex((t) => t.endsWith(line));
      if (at < 0) return false;
      level = await entries.nth(at).getAttribute("class");
      return true;
    }, `the log line «${line}»`);
    return level;
  }

  async emitLog(alias, line, level = "info") {
    await this.harness.emitLog(alias, line, level);
    await this.settle();
  }

  async emitStatus(alias, state, note = "") {
    await this.harness.emitStatus(alias, state, note);
    await this.settle();
  }

  // Moves the page's clock and the fake service's model clock together.
  async advance(ms) {
    const before = Math.floor(this.elapsedMs / 1000);
    this.elapsedMs += ms;
    const seconds = Math.floor(this.elapsedMs / 1000) - before;
    if (seconds > 0) await this.harness.post("/service/advance", { secs: seconds });
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  // Clicks and then waits for the page's resulting host calls.
  async click(locator) {
    await locator.click();
    await this.settle();
  }

  async shot(name) {
    mkdirSync(SHOTS, { recursive: true });
    for (const [label, size] of [
      ["1180x780", WIDE],
      ["760x520", NARROW],
    ]) {
      await this.page.setViewportSize(size);
      await this.page.screenshot({ path: join(SHOTS, `${name}-${label}.png`) });
    }
    await this.page.setViewportSize(WIDE);
  }

  notice() {
    return this.page.locator("#aviso");
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    await this.context?.close().catch(() => {});
    await this.harness?.stop();
  }
}

// A test body with a shell page that fails on any fault the page raised.
export function withShell(options, body) {
  return async (t) => {
    const shell = await Shell.open(options);
    let passed = false;
    try {
      await body(shell, t);
      await shell.settle();
      if (shell.faults.length) throw new Error("page faults:\n" + shell.faults.join("\n"));
      passed = true;
    } finally {
      // An unclean end of the harness fails a test that passed; a failed one
      // keeps its own error.
      const closed = shell.close();
      await (passed ? closed : closed.catch(() => {}));
    }
  };
}
