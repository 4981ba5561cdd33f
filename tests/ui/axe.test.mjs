// axe-core over the shell page in each of its screens, and over the board in
// its frame: nothing our markup causes. What each page's prescribed markup
// itself requires is listed below, each with its reason, by rule and
// element; anything else fails.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, closeBrowser, until, withShell } from "./lib/shell.mjs";
import { agent, seedLinked } from "./lib/seeds.mjs";
import { axeViolations } from "./lib/axe.mjs";

after(closeBrowser);

const REQUIRED_BY_THE_MARKUP = [
  // Each view is a main element that is also the tab panel of its tab, a
  // role that HTML does not allow on main; the page then has no main
  // landmark, and the views' content lies outside any landmark.
  { rule: "aria-allowed-role", target: "#vista-chat" },
  { rule: "aria-allowed-role", target: "#vista-agentes" },
  { rule: "landmark-one-main", target: "html" },
  { rule: "region", target: "#vista-chat" },
  { rule: "region", target: "#vista-agentes" },
  // Linked, the conversations view is the board's frame alone: the top page
  // has no heading of its own there, and the board's is inside the frame.
  { rule: "page-has-heading-one", target: "html" },
  // The log's times are drawn in the comment grey on the log's sunken
  // background, 4.45:1 against the 4.5:1 asked of small text.
  { rule: "color-contrast", target: /(^|\s)\.hora$/ },
];

// The same for the board, a page of its own in the shell's frame.
const REQUIRED_BY_THE_BOARD = [
  // In the application the board hides its web header, and with it the
  // page's only level-one heading.
  { rule: "page-has-heading-one", target: "html" },
  // An absent agent's row among the available agents is dimmed to 0.55, and
  // with it the model beside its name, in small secondary text.
  { rule: "color-contrast", target: /(^|[\s>])small$/ },
];

const required = (list, rule, target) =>
  list.some((r) => r.rule === rule && (typeof r.target === "string" ? r.target === target : r.target.test(target)));

// The violations of one screen, in the shell page and, linked, in the
// board's frame, that the lists above do not account for. A screen that
// should hold the board and does not fails: the board's check would
// otherwise pass without running.
async function unexpected(page, linked) {
  const found = [];
  const frames = [["", await axeViolations(page), REQUIRED_BY_THE_MARKUP]];
  if (linked) {
    const board = await until(() => axeViolations(page, "/orquestador"), "the board's frame");
    frames.push(["board: ", board, REQUIRED_BY_THE_BOARD]);
  }
  for (const [where, violations, list] of frames) {
    for (const v of violations) {
      v.targets.forEach((target, i) => {
        if (!required(list, v.rule, target)) found.push(`${where}${v.rule} at ${target}: ${v.summary[i]}`);
      });
    }
  }
  return found;
}

const tab = (page, name) => page.getByRole("tab", { name });
const LEVELS = ["info", "ok", "error", "think", "msg"];

const WALKS = [
  {
    name: "the link screen, its code and the settings",
    linked: false,
    steps: [
      ["link screen", async () => {}],
      ["code", (shell) => shell.click(shell.page.getByRole("button", { name: "Vincular con mi cuenta" }))],
      [
        "settings with an error",
        async (shell) => {
          await shell.click(shell.page.getByRole("button", { name: "Ajustes" }));
          await shell.click(shell.page.getByRole("button", { name: "Buscar la CLI de la app de Codex" }));
        },
      ],
    ],
  },
  {
    name: "linked: the board frame, the settings, the agents and the connect panel",
    linked: true,
    seed: async (h) => {
      await h.post("/service/agent", { alias: "web-claude", provider: "claude", model: "opus" });
      await h.post("/service/agent", { alias: "gemelo", provider: "gemini" });
      await seedLinked(h, { agents: [agent("eco-1", { folders: ["/home/ana/proyecto"] }), agent("eco-2")] });
      await h.post("/ollama/tags", { models: ["llama3:8b", "qwen3:4b-instruct"] });
    },
    steps: [
      ["board frame", async () => {}],
      ["settings", (shell) => shell.click(shell.page.getByRole("button", { name: "Ajustes" }))],
      [
        "empty agents view",
        async (shell) => {
          await shell.page.keyboard.press("Escape");
          await shell.click(tab(shell.page, "Agentes de esta PC"));
        },
      ],
      [
        "an agent with its log, states and an error",
        async (shell) => {
          const { page } = shell;
          for (const level of LEVELS) await shell.emitLog("eco-1", `una línea ${level}`, level);
          await shell.emitStatus("eco-1", "error", "falló");
          await shell.emitStatus("eco-2", "thinking", "piensa");
          await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
          await shell.click(page.getByRole("button", { name: "Cargar" }));
        },
      ],
      [
        "the connect panel with a failed row",
        async (shell) => {
          const { page, harness } = shell;
          await harness.script("agent-create", { status: 409, body: { error: "El alias ya existe en tu cuenta." } });
          await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
          await shell.click(page.locator("#detectados li").first().getByRole("button", { name: "Conectar" }));
        },
      ],
      [
        "the same at 760x520",
        async (shell) => {
          await shell.page.setViewportSize(NARROW);
          await shell.settle();
        },
      ],
    ],
  },
  {
    name: "linked with a conversation: the board's thread, its offers and its boxes",
    linked: true,
    seed: async (h) => {
      await h.post("/service/agent", { alias: "web-claude", provider: "claude", model: "opus" });
      await seedLinked(h);
      await h.post("/board/conversation", { id: "plan", title: "Plan", members: ["web-claude"] });
      const table = "Una **tabla**:\n| a | b |\n|---|---|\n| 1 | 2 |";
      await h.post("/board/message", { conversation: "plan", from: "web-claude", text: table });
      await h.post("/board/message", { conversation: "plan", from: "ana", text: "¿Y `esto`?", kind: "proposal" });
      // Both present: the board dims an absent member's row and card below
      // the contrast asked of text (the first walk shows an absent row).
      for (const alias of ["web-claude", "ana"]) await h.post("/board/seen", { alias, secsAgo: 5 });
    },
    steps: [
      ["thread", async () => {}],
      [
        "the composer's offers",
        async (shell) => {
          const board = shell.page.frameLocator("#con-cuenta");
          await board.locator("#texto").pressSequentially("@we");
          await shell.settle();
          assert.equal(await board.getByRole("listbox").isVisible(), true);
        },
      ],
      [
        "the moderation and creation boxes",
        async (shell) => {
          const board = shell.page.frameLocator("#con-cuenta");
          await shell.click(board.locator("#moderar summary"));
          await shell.click(board.locator("#crear summary"));
        },
      ],
      [
        "the same at 760x520",
        async (shell) => {
          await shell.page.setViewportSize(NARROW);
          await shell.settle();
        },
      ],
    ],
  },
];

for (const walk of WALKS) {
  test(
    `axe finds nothing of ours in ${walk.name}`,
    withShell({ seed: walk.seed }, async (shell) => {
      const found = [];
      for (const [step, act] of walk.steps) {
        await act(shell);
        for (const line of await unexpected(shell.page, walk.linked)) found.push(`${step}: ${line}`);
      }
      assert.deepEqual(found, []);
    }),
  );
}

// The check itself: on the link screen there is no board to look at, and a
// walk that expects one says so instead of passing.
test(
  "axe's check of the board fails where the board's frame is missing",
  withShell({}, async (shell) => {
    await assert.rejects(unexpected(shell.page, true), /the board's frame/);
  }),
);

// And it judges the board's own page, not the frame that holds it: while the
// page has not shown its main region (as before the board has its session),
// there is nothing to judge yet.
test(
  "axe's check of the board waits until the board's page shows its main region",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const board = await until(
      () => shell.page.frames().find((f) => f.url().includes("/orquestador")),
      "the board's frame",
    );
    const mainShown = () => board.evaluate(() => !document.querySelector("main").hidden);
    const showMain = (shown) => board.evaluate((on) => (document.querySelector("main").hidden = !on), shown);
    await until(mainShown, "the board's main region");
    await showMain(false);
    assert.equal(await axeViolations(shell.page, "/orquestador"), null);
    await showMain(true);
    assert.deepEqual(await unexpected(shell.page, true), []);
  }),
);
