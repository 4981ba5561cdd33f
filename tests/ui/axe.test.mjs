// axe-core over the shell page in each of its screens: nothing our markup
// causes. What the page's prescribed markup itself requires is listed below,
// each with its reason, by rule and element; anything else fails.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, closeBrowser, withShell } from "./lib/shell.mjs";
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
const REQUIRED_BY_THE_BOARD = [];

const required = (list, rule, target) =>
  list.some((r) => r.rule === rule && (typeof r.target === "string" ? r.target === target : r.target.test(target)));

// The violations of one screen, in the shell page and in the board's frame
// when there is one, that the lists above do not account for.
async function unexpected(page) {
  const found = [];
  const frames = [
    ["", await axeViolations(page), REQUIRED_BY_THE_MARKUP],
    ["board: ", await axeViolations(page, "/orquestador"), REQUIRED_BY_THE_BOARD],
  ];
  for (const [where, violations, list] of frames) {
    for (const v of violations ?? []) {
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
];

for (const walk of WALKS) {
  test(
    `axe finds nothing of ours in ${walk.name}`,
    withShell({ seed: walk.seed }, async (shell) => {
      const found = [];
      for (const [step, act] of walk.steps) {
        await act(shell);
        for (const line of await unexpected(shell.page)) found.push(`${step}: ${line}`);
      }
      assert.deepEqual(found, []);
    }),
  );
}
