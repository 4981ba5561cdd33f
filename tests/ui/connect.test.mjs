// The connect panel: detected providers, account agents, alias suggestions,
// connecting.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until, withShell } from "./lib/shell.mjs";
import { axNode } from "./lib/accessibility.mjs";
import { agent, seedLinked } from "./lib/seeds.mjs";

after(closeBrowser);

async function openPanel(shell) {
  await shell.click(shell.page.getByRole("tab", { name: "Agentes de esta PC" }));
  await shell.click(shell.page.getByRole("button", { name: "+ Conectar agente" }));
}

const rows = (page, list) => page.locator(`#${list} li`);
const aliasOf = (row) => row.getByRole("textbox", { name: "Alias" });

test(
  "unlinked: the panel says so, lists what is installed, and Conectar calls nothing",
  withShell({}, async (shell) => {
    const { page, harness } = shell;
    await openPanel(shell);
    assert.equal(
      await page.locator("#conectar-error").textContent(),
      "Vincula tu cuenta (pestaña Conversaciones) para conectar con un clic. También puedes «Agregar con una llave».",
    );
    const titles = await rows(page, "detectados").locator("b").allTextContents();
    assert.deepEqual(titles, ["Claude Code", "Codex", "OpenCode"]);
    const view = (await harness.invoke("get_config")).value;
    const owner = view.computer.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 18);
    assert.equal(await aliasOf(rows(page, "detectados").first()).inputValue(), `claude-${owner}`);
    assert.equal(await rows(page, "en-nube").count(), 0);
    const codex = rows(page, "detectados").nth(1);
    assert.equal(await codex.getByRole("textbox", { name: "Modelo" }).getAttribute("placeholder"), "modelo por defecto");
    await shell.click(rows(page, "detectados").first().getByRole("button", { name: "Conectar" }));
    assert.equal(await page.locator("#conectar-error").textContent(), "Vincula tu cuenta primero (pestaña Conversaciones).");
    assert.ok(!shell.commands().includes("connect_agent"));
  }),
);

// The account's alias, the local and the account's agents, an Ollama model:
// the suggestion.
const SUGGESTIONS = [
  { account: "Equipo-Sur", provider: "claude", expect: "claude-equipo-sur" },
  { account: "Equipo-Sur", provider: "claude", local: ["claude-equipo-sur"], expect: "claude-equipo-sur-2" },
  {
    account: "Equipo-Sur",
    provider: "claude",
    local: ["claude-equipo-sur"],
    remote: ["claude-equipo-sur-2"],
    expect: "claude-equipo-sur-3",
  },
  { account: "Equipo Ñandú-01", provider: "claude", expect: "claude-equipo-nandu-01" },
  { account: "ÅÉÎ ÕÜ", provider: "claude", expect: "claude-aei-ou" },
  { account: "--Ya__Está--", provider: "claude", expect: "claude-ya-esta" },
  { account: "x".repeat(30), provider: "claude", expect: "claude-" + "x".repeat(18) },
  { account: "日本", provider: "claude", expect: "claude-" },
  { account: "ana", provider: "ollama", models: ["qwen2.5:7b"], expect: "qwen2-5-ana" },
  { account: "ana", provider: "ollama", models: ["Llama3:8B"], expect: "llama3-ana" },
  {
    account: "ana",
    provider: "ollama",
    models: ["m".repeat(45) + ":x"],
    local: ["m".repeat(40)],
    // The cut after the number leaves the taken alias.
    expect: "m".repeat(40),
  },
];

for (const c of SUGGESTIONS) {
  test(
    `suggests ${c.expect} for ${c.provider} of ${c.account}`,
    withShell(
      {
        seed: async (h) => {
          for (const alias of c.remote ?? []) await h.post("/service/agent", { alias, provider: "claude" });
          await seedLinked(h, {
            agents: (c.local ?? []).map((alias) => agent(alias)),
            account: { alias: c.account, name: "", email: "e@example.org" },
          });
          if (c.models) await h.post("/ollama/tags", { models: c.models });
        },
      },
      async (shell) => {
        await openPanel(shell);
        const row = rows(shell.page, "detectados").filter({ hasText: c.provider === "ollama" ? "Ollama" : "Claude Code" });
        assert.equal(await aliasOf(row).inputValue(), c.expect);
      },
    ),
  );
}

test(
  "Ollama models: instruct and chat first; choosing another model suggests from it",
  withShell(
    {
      seed: async (h) => {
        await seedLinked(h);
        await h.post("/ollama/tags", { models: ["llama3:8b", "mi-chat:latest", "qwen3:4b-instruct", "nomic-embed-text"] });
      },
    },
    async (shell) => {
      const { page } = shell;
      await openPanel(shell);
      const row = rows(page, "detectados").filter({ hasText: "Ollama" });
      const model = row.getByRole("combobox", { name: "Modelo" });
      assert.deepEqual(await model.locator("option").allTextContents(), ["mi-chat:latest", "qwen3:4b-instruct", "llama3:8b"]);
      assert.equal(await aliasOf(row).inputValue(), "mi-chat-ana");
      await aliasOf(row).fill("a-mano");
      await model.selectOption("llama3:8b");
      assert.equal(await aliasOf(row).inputValue(), "llama3-ana");
    },
  ),
);

test(
  "the account's agents not on this PC: runnable ones as rows, others as notes, its people left out",
  withShell(
    {
      seed: async (h) => {
        await h.post("/service/agent", { alias: "web-claude", provider: "Claude", model: "opus" });
        await h.post("/service/agent", { alias: "gemelo", provider: "gemini" });
        await h.post("/service/agent", { alias: "sin-prov", provider: "" });
        await h.post("/service/agent", { alias: "ya-aqui", provider: "echo" });
        await seedLinked(h, { agents: [agent("ya-aqui")] });
        // The owner ana and beto are people of the account, listed as kind "human".
        await h.post("/board/human", { alias: "beto", name: "Beto" });
      },
    },
    async (shell) => {
      const { page } = shell;
      await openPanel(shell);
      assert.equal(await page.locator("#conectar-error").isVisible(), false);
      const items = rows(page, "en-nube");
      const texts = await items.allTextContents();
      assert.ok(texts.includes("gemelo: proveedor «gemini» no se puede correr en esta app."), texts.join("|"));
      assert.ok(texts.includes("sin-prov: proveedor «—» no se puede correr en esta app."), texts.join("|"));
      assert.ok(!texts.some((t) => t.includes("ya-aqui")));
      assert.equal(texts.length, 3, texts.join("|"));
      assert.ok(!texts.some((t) => /^(ana|beto)\b/.test(t)), texts.join("|"));
      const row = items.filter({ hasText: "web-claude" });
      assert.equal(await row.locator("small").textContent(), "Claude · opus · creado en la web");
      assert.ok(await aliasOf(row).isDisabled());
      assert.ok(await row.getByRole("textbox", { name: "Modelo" }).isDisabled());

      await row.getByRole("button", { name: "Conectar aquí" }).focus();
      await shell.click(row.getByRole("button", { name: "Conectar aquí" }));
      assert.equal(await row.locator(".hecho").textContent(), "✓ escuchando");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "✓ escuchando");
      assert.equal(await shell.notice().textContent(), "web-claude conectado: ya escucha sus conversaciones.");

      // The real registry asked the account for a new key of the existing
      // agent, stored it, saved the record and started the agent with it.
      const { harness } = shell;
      const [asked] = await harness.requests("agent-key-new");
      assert.equal(asked.body.agentAlias, "web-claude");
      const { settings, secrets } = await harness.state();
      assert.deepEqual(settings.agents.find((a) => a.alias === "web-claude"), {
        alias: "web-claude",
        provider: "claude",
        model: "opus",
        conversation: "",
        folders: [],
        mode: "chat",
        role: "",
        lead: false,
        autostart: true,
        web: false,
        everySecs: 4,
        timeoutSecs: 600,
      });
      assert.match(secrets["web-claude"], /^tmk_/);
      let joins = [];
      await shell.waitFor(async () => (joins = await harness.requests("join")).length > 0, "the runner's join");
      const [join] = joins;
      assert.equal(join.authorization, `Bearer ${secrets["web-claude"]}`);
      assert.deepEqual([join.body.provider, join.body.model], ["claude", "opus"]);
    },
  ),
);

test(
  "a refused connection shows its text and the row can be tried again",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page, harness } = shell;
    await harness.script("agent-create", { status: 409, body: { error: "El alias ya existe en tu cuenta." } });
    await openPanel(shell);
    const row = rows(page, "detectados").first();
    await shell.click(row.getByRole("button", { name: "Conectar" }));
    assert.equal(await page.locator("#conectar-error").textContent(), "El alias ya existe en tu cuenta.");
    assert.ok(await row.getByRole("button", { name: "Conectar" }).isEnabled());
    assert.deepEqual((await harness.state()).settings.agents, []);
  }),
);

// The account's claude agent on a PC without the claude command line: the
// core creates its key, stores it and saves the agent, then cannot start it.
test(
  "connecting an agent that cannot start shows why, gives the button back and lists the saved agent",
  withShell(
    {
      seed: async (h) => {
        await h.post("/service/agent", { alias: "web-claude", provider: "claude", model: "opus" });
        await seedLinked(h);
        await h.post("/agents/uninstall", { name: "claude" });
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      const why = "No encuentro «claude» en esta PC. Instálalo o revisa el PATH.";
      await openPanel(shell);
      const row = rows(page, "en-nube").filter({ hasText: "web-claude" });
      const button = row.getByRole("button", { name: "Conectar aquí" });
      await button.focus();
      // The command's answer alone, before the agent's own events reach the page.
      await button.click();
      const error = page.locator("#conectar-error");
      await until(async () => (await error.textContent()) === why, "the connect error");
      await until(
        async () => (await page.locator("#agentes button").allTextContents()).some((t) => t.includes("web-claude")),
        "the saved agent in the list",
      );
      assert.ok(await button.isEnabled());
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Conectar aquí");
      assert.equal((await axNode(page, button)).description, why);
      assert.equal(await row.locator(".hecho").count(), 0);
      assert.notEqual(await shell.notice().textContent(), "web-claude conectado: ya escucha sus conversaciones.");
      const { settings, secrets } = await harness.state();
      assert.deepEqual(settings.agents.map((a) => a.alias), ["web-claude"]);
      assert.match(secrets["web-claude"], /^tmk_/);

      // Its events say the same on its own page.
      await shell.settle();
      await shell.click(page.getByRole("button", { name: /^\s*web-claude/ }));
      await shell.waitForText(page.locator("#estado-texto"), `Detenido · ${why}`);
      assert.equal(await shell.waitForLogLine(`✖ ${why}`), "error");
      assert.deepEqual(await harness.requests("join"), []);
    },
  ),
);

const ACCOUNT_LISTS = [
  { name: "a failed my-agents", reply: { status: 500, body: { error: "Servicio caído" } }, error: "Servicio caído", note: null },
  { name: "an answer without a list", reply: { body: { ok: true } }, error: null, note: "Todos los agentes de tu cuenta ya están conectados aquí." },
  {
    name: "an account of people only",
    reply: { body: { agents: [{ alias: "ana", provider: "", model: "", kind: "human" }, { alias: "beto", kind: "human" }] } },
    error: null,
    note: "Todos los agentes de tu cuenta ya están conectados aquí.",
  },
];

for (const c of ACCOUNT_LISTS) {
  test(
    `${c.name} leaves the detected rows usable`,
    withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
      const { page, harness } = shell;
      await harness.script("my-agents", c.reply);
      await openPanel(shell);
      assert.equal(await rows(page, "detectados").count(), 3);
      if (c.error) assert.equal(await page.locator("#conectar-error").textContent(), c.error);
      else assert.equal(await page.locator("#conectar-error").isVisible(), false);
      if (c.note) assert.deepEqual(await rows(page, "en-nube").allTextContents(), [c.note]);
      else assert.equal(await rows(page, "en-nube").count(), 0);
    }),
  );
}

test(
  "nothing installed: the note for no providers",
  withShell({}, async (shell) => {
    const { page } = shell;
    // The fake command lines are on the harness's PATH; a detection that
    // finds nothing is stood in for at the page's boundary.
    const reply = shell.reply.bind(shell);
    shell.reply = (message) => (message.command === "detect_providers" ? { ok: true, value: [] } : reply(message));
    await openPanel(shell);
    assert.deepEqual(await rows(page, "detectados").allTextContents(), [
      "No encontré Claude Code, Codex, OpenCode ni Ollama. Instala alguno o usa «Agregar con una llave».",
    ]);
  }),
);

// Entries of the account's list that name no agent: each beside a good one,
// which alone is listed.
const ODD_ENTRIES = [
  { name: "null", entry: null },
  { name: "a text", entry: "texto" },
  { name: "a number", entry: 42 },
  { name: "a list", entry: [] },
  { name: "an empty record", entry: {} },
  { name: "a record without an alias", entry: { provider: "claude" } },
  { name: "a null alias", entry: { alias: null, provider: "claude" } },
  { name: "an empty alias", entry: { alias: "", provider: "claude" } },
  { name: "a blank alias", entry: { alias: "  ", provider: "gemini" } },
  { name: "a numeric alias", entry: { alias: 7, provider: "claude" } },
];

test(
  "entries of the account's list without an alias give no row",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page, harness } = shell;
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    for (const c of ODD_ENTRIES) {
      await harness.script("my-agents", { body: { agents: [c.entry, { alias: "bueno", provider: "claude" }] } });
      await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
      const items = rows(page, "en-nube");
      assert.deepEqual(await items.locator("b").allTextContents(), ["bueno"], c.name);
      assert.equal(await items.count(), 1, `${c.name}: ${(await items.allTextContents()).join("|")}`);
    }
    assert.equal(await page.locator("#conectar-error").isVisible(), false);
  }),
);

// The first opening's account list comes late, after a second opening has
// filled the panel: the panel keeps the second's list.
test(
  "a second «+ Conectar agente» wins over a slow answer to the first",
  withShell(
    {
      seed: async (h) => {
        await h.post("/service/agent", { alias: "actual", provider: "claude" });
        await seedLinked(h);
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      await harness.script("my-agents", { hold: true, body: { agents: [{ alias: "de-antes", provider: "claude" }] } });
      shell.held = 1;
      await openPanel(shell);
      assert.equal(await rows(page, "en-nube").count(), 0, "the first answer is held");
      await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
      assert.deepEqual(await rows(page, "en-nube").locator("b").allTextContents(), ["actual"]);

      shell.held = 0;
      await harness.release();
      await shell.settle();
      assert.equal((await harness.requests("my-agents")).length, 2);
      assert.deepEqual(await rows(page, "en-nube").locator("b").allTextContents(), ["actual"]);
      assert.equal(await rows(page, "detectados").count(), 3);
    },
  ),
);
