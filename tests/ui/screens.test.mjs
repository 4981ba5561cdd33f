// Screenshots for review at the window's start and minimum sizes (never
// compared): link screen, code, settings, empty agents view, a running agent
// with its log, connect panel, reduced motion.
import { test, after } from "node:test";
import { closeBrowser, withShell } from "./lib/shell.mjs";
import { agent, seedKey, seedLinked, seedQuestion, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

test(
  "link screen, code and settings",
  withShell({}, async (shell) => {
    const { page } = shell;
    await shell.shot("link-screen");
    await shell.click(page.getByRole("button", { name: "Vincular con mi cuenta" }));
    await shell.shot("link-code");
    await shell.click(page.getByRole("button", { name: "Ajustes" }));
    await shell.shot("settings");
  }),
);

test(
  "empty agents view and connect panel",
  withShell(
    {
      seed: async (h) => {
        await h.post("/service/agent", { alias: "web-claude", provider: "claude", model: "opus" });
        await h.post("/service/agent", { alias: "gemelo", provider: "gemini" });
        await seedLinked(h);
        await h.post("/ollama/tags", { models: ["llama3:8b", "qwen3:4b-instruct"] });
      },
    },
    async (shell) => {
      const { page } = shell;
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await shell.shot("agents-empty");
      await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
      await shell.shot("connect-panel");
    },
  ),
);

// The agent runs for real: it answers ana in its conversation through the
// fake command line, and its log is what its runner reported.
for (const reducedMotion of [false, true]) {
  test(
    `a running agent with its log${reducedMotion ? " under reduced motion" : ""}`,
    withShell(
      {
        reducedMotion,
        seed: async (h) => {
          await seedSettings(h, {
            agents: [agent("mi-claude", { provider: "claude", model: "haiku" }), agent("eco-1")],
          });
          await seedKey(h, "mi-claude", "claude", "haiku");
          await seedQuestion(h, "mi-claude", {
            question: "¿Revisas el módulo de pagos?",
            answer: "Sí: reviso el módulo de pagos hoy.",
          });
          await h.invoke("start_runner", { alias: "mi-claude" });
        },
      },
      async (shell) => {
        const { page } = shell;
        await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
        await shell.click(page.getByRole("button", { name: /^\s*mi-claude/ }));
        await shell.waitForLogLine("✔ entregó #2 en «Plan del trimestre».");
        await page.locator("#registro").scrollIntoViewIfNeeded();
        await shell.shot(reducedMotion ? "running-agent-reduced-motion" : "running-agent");
      },
    ),
  );
}
