// Keyboard use and accessibility: the tab pattern, the dialog's focus, and
// the link, settings and agent flows without a mouse.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until, withShell } from "./lib/shell.mjs";
import { agent, seedKey, seedSettings } from "./lib/seeds.mjs";
import { axNode } from "./lib/accessibility.mjs";

after(closeBrowser);

const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);

async function press(shell, key) {
  await shell.page.keyboard.press(key);
  await shell.settle();
}

test(
  "the tabs follow the tab pattern: arrows move, only the selected tab is tabbable",
  withShell({}, async (shell) => {
    const { page } = shell;
    const chat = page.getByRole("tab", { name: "Conversaciones" });
    const agents = page.getByRole("tab", { name: "Agentes de esta PC" });
    assert.equal(await page.getByRole("tablist", { name: "Secciones" }).count(), 1);
    assert.deepEqual([await chat.getAttribute("tabindex"), await agents.getAttribute("tabindex")], ["0", "-1"]);
    await chat.focus();
    await press(shell, "ArrowRight");
    assert.equal(await focused(page), "tab-agentes");
    assert.equal(await agents.getAttribute("aria-selected"), "true");
    assert.ok(await page.getByRole("tabpanel", { name: "Agentes de esta PC" }).isVisible());
    assert.deepEqual([await chat.getAttribute("tabindex"), await agents.getAttribute("tabindex")], ["-1", "0"]);
    await press(shell, "ArrowRight");
    assert.equal(await focused(page), "tab-chat");
    await press(shell, "ArrowLeft");
    assert.equal(await focused(page), "tab-agentes");
  }),
);

test(
  "link by keyboard: the code's Cancelar takes the focus, and Cancelar gives it back",
  withShell({}, async (shell) => {
    const { page } = shell;
    await page.getByRole("button", { name: "Vincular con mi cuenta" }).focus();
    await press(shell, "Enter");
    assert.equal(await focused(page), "vincular-cancelar");
    await press(shell, "Enter");
    assert.equal(await focused(page), "vincular");
  }),
);

test(
  "settings by keyboard: the dialog takes the focus, Enter saves, the focus comes back",
  withShell({}, async (shell) => {
    const { page, harness } = shell;
    await page.getByRole("button", { name: "Ajustes" }).focus();
    await press(shell, "Enter");
    assert.equal(await focused(page), "a-servidor");
    await press(shell, "Tab");
    await page.keyboard.type("/opt/codex");
    await press(shell, "Enter");
    assert.equal(await page.getByRole("dialog").isVisible(), false);
    assert.equal((await harness.state()).settings.codexBin, "/opt/codex");
    assert.equal(await focused(page), "abrir-ajustes");
  }),
);

test(
  "agents by keyboard: open an agent from the list, edit and save with Enter",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page, harness } = shell;
    await page.getByRole("tab", { name: "Conversaciones" }).focus();
    await press(shell, "ArrowRight");
    // Past the header's right-hand group, into the panel's list.
    for (let i = 0; i < 4 && !/eco-1/.test(await focused(page)); i++) await press(shell, "Tab");
    assert.match(await focused(page), /eco-1/);
    await press(shell, "Enter");
    assert.equal(await page.locator("#titulo").textContent(), "eco-1");
    assert.match(await focused(page), /eco-1/, "the focus stays on the rebuilt entry");
    await page.getByLabel("Modelo", { exact: true }).focus();
    await page.keyboard.type("llama3");
    await press(shell, "Enter");
    assert.equal((await harness.state()).settings.agents[0].model, "llama3");
  }),
);

test(
  "every control has a name, the notice is a status and errors are alerts",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page } = shell;
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
    assert.equal(await page.locator("#aviso").getAttribute("role"), "status");
    for (const id of ["error", "conectar-error", "a-error"]) {
      assert.equal(await page.locator(`#${id}`).getAttribute("role"), "alert", id);
    }
    const unnamed = await page.evaluate(() =>
      Array.from(document.querySelectorAll("button, input, select"))
        .filter((c) => !c.closest("[hidden]"))
        .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute("aria-label") && !c.textContent.trim())
        .map((c) => c.id || c.outerHTML.slice(0, 60)),
    );
    assert.deepEqual(unnamed, []);
  }),
);

// An agent removed from outside (the control endpoint, say): its "offline"
// event redraws the list under the focused entry.
const OUTSIDE_REMOVALS = [
  { focused: "eco-2", removed: "eco-1", focusAfter: "eco-2" },
  { focused: "eco-2", removed: "eco-2", focusAfter: "nuevo" },
  { focused: "eco-1", removed: "eco-2", focusAfter: "eco-1" },
];

for (const c of OUTSIDE_REMOVALS) {
  test(
    `the focus on ${c.focused} after ${c.removed} is removed from outside goes to ${c.focusAfter}`,
    withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1"), agent("eco-2")] }) }, async (shell) => {
      const { page, harness } = shell;
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await page.getByRole("button", { name: new RegExp(`^\\s*${c.focused}`) }).focus();
      assert.equal((await harness.invoke("remove_agent", { alias: c.removed })).ok, true);
      await shell.emitStatus(c.removed, "offline", "detenido");
      assert.equal(await page.locator("#agentes li").count(), 1);
      const now = await page.evaluate(() => document.activeElement.dataset.alias || document.activeElement.id);
      assert.equal(now, c.focusAfter);
    }),
  );
}

// The words a dot's colour stands for, by the agent's last state (it does not run).
const DOT_WORDS = [
  { state: "thinking", word: "pensando" },
  { state: "replying", word: "entregando" },
  { state: "error", word: "error" },
  { state: "passed", word: "detenido" },
  { state: "offline", word: "detenido" },
];

test(
  "the state dot, the running count and a log line read as words",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1"), agent("eco-2")] });
        await seedKey(h, "eco-1");
        await seedKey(h, "eco-2");
        await h.invoke("start_runner", { alias: "eco-2" });
      },
    },
    async (shell) => {
      const { page } = shell;
      const tab = page.getByRole("tab", { name: "Agentes de esta PC" });
      await shell.click(tab);
      const entry = (alias) => page.locator(`#agentes button[data-alias="${alias}"]`);
      const nameOf = async (alias) => (await axNode(page, entry(alias))).name;

      assert.equal(await nameOf("eco-1"), "eco-1 echo · todas detenido");
      let eco2 = "";
      await shell.waitFor(
        async () => (eco2 = await nameOf("eco-2")) === "eco-2 echo · todas escuchando",
        () => `eco-2 listening (last: «${eco2}»)`,
      );
      for (const { state, word } of DOT_WORDS) {
        await shell.emitStatus("eco-1", state, "una nota");
        assert.equal(await nameOf("eco-1"), `eco-1 echo · todas ${word}`, state);
        const dot = await entry("eco-1").locator(".punto").boundingBox();
        assert.deepEqual([dot.width, dot.height], [9, 9], `the ${state} dot keeps its size`);
      }

      // The badge shows the number; the tab list reads it as words.
      const badge = page.locator("#n-activos");
      assert.equal(await badge.locator('[aria-hidden="true"]').textContent(), "1");
      assert.equal((await axNode(page, tab)).description, "1 agente en marcha");
      assert.deepEqual(await page.getByRole("tablist").ariaSnapshot(), [
        '- tablist "Secciones":',
        '  - tab "Conversaciones"',
        '  - tab "Agentes de esta PC" [selected]',
        "  - text: 1 agente en marcha",
      ].join("\n"));
      await shell.click(entry("eco-1"));
      await shell.click(page.getByRole("button", { name: "Iniciar" }));
      assert.equal((await axNode(page, tab)).description, "2 agentes en marcha");

      // A log line: its time and its text apart when read.
      await shell.emitLog("eco-1", "una línea");
      assert.match(await page.locator("#registro").ariaSnapshot(), /- listitem: \d\d:\d\d:\d\d una línea$/m);
    },
  ),
);

// WebKit, unlike Chromium, never puts a scrolling area in the tab order by
// itself: the live log is one on purpose, named by its heading.
test(
  "the live log is a labelled stop of the tab order after the form and scrolls by keyboard",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page, harness } = shell;
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
    for (let i = 1; i <= 40; i++) await harness.emitLog("eco-1", `línea ${i}`);
    await shell.settle();
    const log = page.getByRole("list", { name: "Registro en vivo" });
    assert.equal(await log.getByRole("listitem").count(), 40);
    assert.equal(await log.getAttribute("tabindex"), "0");

    await page.getByRole("button", { name: "Quitar de esta PC" }).focus();
    await press(shell, "Tab");
    assert.equal(await focused(page), "registro");
    const top = () => log.evaluate((l) => l.scrollTop);
    assert.ok((await top()) > 0, "the log shows its newest line");
    await press(shell, "Home");
    await until(async () => (await top()) === 0, "the log to scroll to its start");
  }),
);
