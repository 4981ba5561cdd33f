// The board page under test: the real shell page with a linked account, the
// board in its frame, and helpers to seed the fake service's conversations
// and to read what the board asked the service.
import { Shell, until } from "./shell.mjs";

export const OWNER = { alias: "ana", name: "Ana Pérez", email: "ana@example.org" };

export async function seedOwner(harness) {
  const { settings } = await harness.state();
  await harness.settings({ server: settings.server, codexBin: "", agents: [], account: null });
  await harness.linkAccount(OWNER);
}

export function conversation(harness, seed) {
  return harness.post("/board/conversation", seed);
}

export function message(harness, conversationId, from, text, kind = "message") {
  return harness.post("/board/message", { conversation: conversationId, from, text, kind });
}

export function agent(harness, alias, provider = "echo", model = "") {
  return harness.post("/service/agent", { alias, provider, model });
}

export class Board {
  // options: seed (async, after the owner is linked), stored (the board's
  // stored conversation id before it loads), reducedMotion, init (a script,
  // or a list of them, run in every frame before the page's own).
  static async open(options = {}) {
    const shell = await Shell.open({
      ...options,
      load: false,
      seed: async (harness) => {
        await seedOwner(harness);
        if (options.seed) await options.seed(harness);
      },
    });
    // A script of the test's own, run in every frame before the page's scripts.
    for (const init of [options.init].flat()) if (init) await shell.page.addInitScript(init);
    if (options.stored !== undefined) {
      await shell.page.addInitScript((id) => {
        if (location.pathname.startsWith("/orquestador")) localStorage.setItem("orquestador.conv", id);
      }, options.stored);
    }
    await shell.load();
    const board = new Board(shell);
    await board.ready();
    return board;
  }

  constructor(shell) {
    this.shell = shell;
    this.page = shell.page;
    this.harness = shell.harness;
    this.ui = this.page.frameLocator("#con-cuenta");
  }

  frame() {
    return this.page.frames().find((f) => f.url().includes("/orquestador"));
  }

  async ready() {
    await until(() => this.frame(), "the board's frame");
    await until(
      () => this.frame().evaluate(() => document.readyState === "complete" && !!window.TamberlowickDesktop),
      "the board to load",
    );
    await this.shell.settle();
  }

  evaluate(fn, arg) {
    return this.frame().evaluate(fn, arg);
  }

  // The page's account calls, in order, as {action, payload}.
  accountCalls(action) {
    return this.shell
      .callsOf("invoke", "account_call")
      .map((c) => ({ action: c.args.action, payload: c.args.payload }))
      .filter((c) => action === undefined || c.action === action);
  }

  // Holds the fake service's next answer to `action` until release().
  async hold(action) {
    await this.harness.script(action, { hold: true });
    this.shell.held += 1;
  }

  async release() {
    await this.harness.release();
    this.shell.held = 0;
    await this.settle();
  }

  // Makes the board's document report itself hidden or visible.
  async setHidden(hidden) {
    await this.evaluate((on) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => on });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (on ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
    await this.settle();
  }

  stored() {
    return this.evaluate(() => localStorage.getItem("orquestador.conv"));
  }

  advance(ms) {
    return this.shell.advance(ms);
  }

  settle() {
    return this.shell.settle();
  }

  el(selector) {
    return this.ui.locator(selector);
  }

  async texts(selector) {
    return this.ui.locator(selector).allTextContents();
  }

  close() {
    return this.shell.close();
  }
}

// A test body with a board that fails on any fault the page raised.
export function withBoard(options, body) {
  return async (t) => {
    const board = await Board.open(options);
    try {
      await body(board, t);
      await board.settle();
      if (board.shell.faults.length) throw new Error("page faults:\n" + board.shell.faults.join("\n"));
    } finally {
      await board.close();
    }
  };
}
