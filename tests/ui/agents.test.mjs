// The agents of this PC: the list, the form, its commands, folders and log.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, withShell } from "./lib/shell.mjs";
import { KEY, agent, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

async function agentsTab(shell) {
  await shell.click(shell.page.getByRole("tab", { name: "Agentes de esta PC" }));
}

async function open(shell, alias) {
  await agentsTab(shell);
  await shell.click(shell.page.getByRole("button", { name: new RegExp(`^\\s*${alias}`) }));
}

const registry = (shell) => shell.harness.get("/registry");

test(
  "the list shows each agent's provider, model, conversation, key, and the running count",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, {
          agents: [
            agent("mi-claude", { provider: "claude", model: "haiku" }),
            agent("revisor", { provider: "codex", conversation: "auditoria" }),
          ],
        });
        await h.post("/secret", { user: "mi-claude", secret: KEY });
        await h.post("/running", { alias: "revisor", on: true });
      },
    },
    async (shell) => {
      const { page } = shell;
      await agentsTab(shell);
      const smalls = await page.locator("#agentes small").allTextContents();
      assert.deepEqual(smalls, ["claude · haiku · todas", "codex · auditoria · sin llave"]);
      assert.deepEqual(await page.locator("#agentes .punto").evaluateAll((d) => d.map((x) => x.className)), [
        "punto",
        "punto on",
      ]);
      assert.equal(await page.locator("#n-activos").textContent(), "1");
      assert.deepEqual(
        await page.locator("#agentes canvas").evaluateAll((c) => c.map((x) => [x.dataset.sprite, x.dataset.color, x.width])),
        [
          ["claude", "#ff9e57", 18],
          ["openai", "#5fd38d", 18],
        ],
      );
      assert.ok(await page.getByRole("heading", { name: "Tus agentes, trabajando en esta PC" }).isVisible());
    },
  ),
);

test(
  "Agregar con una llave opens the empty form; Quitar de esta PC does nothing there",
  withShell({}, async (shell) => {
    const { page } = shell;
    await agentsTab(shell);
    await shell.click(page.getByRole("button", { name: "Agregar con una llave" }));
    assert.equal(await page.locator("#titulo").textContent(), "Agregar con una llave");
    assert.equal(await page.getByLabel("Proveedor", { exact: true }).inputValue(), "claude");
    assert.ok(await page.getByRole("radio", { name: "Solo conversar (no lee nada de tu PC)" }).isChecked());
    assert.ok(await page.getByRole("checkbox", { name: "Iniciar solo al abrir la app" }).isChecked());
    assert.equal(await page.getByRole("checkbox", { name: /Leer las páginas web/ }).isChecked(), false);
    assert.equal(await page.locator("#estado-texto").textContent(), "Sin guardar");
    assert.equal(await page.getByRole("button", { name: "Iniciar" }).isVisible(), false);
    assert.ok(await page.getByLabel("Alias", { exact: true }).isEnabled());
    const key = page.getByLabel("Llave del agente");
    assert.equal(await key.getAttribute("type"), "password");
    assert.equal(await key.getAttribute("autocomplete"), "off");
    assert.equal(await key.getAttribute("placeholder"), "tmk_… del panel web («Mis agentes»)");
    await shell.click(page.getByRole("button", { name: "Quitar de esta PC" }));
    assert.deepEqual(shell.callsOf("dialog.confirm"), []);
  }),
);

test(
  "saving sends the whole record: alias lower-cased, key trimmed, and lead, every and timeout fixed",
  withShell(
    { seed: (h) => seedSettings(h, { agents: [agent("viejo", { everySecs: 10, timeoutSecs: 300, lead: true })] }) },
    async (shell) => {
      const { page } = shell;
      await agentsTab(shell);
      await shell.click(page.getByRole("button", { name: "Agregar con una llave" }));
      await page.getByLabel("Alias", { exact: true }).fill("  Mi-Agente ");
      await page.getByLabel("Proveedor", { exact: true }).selectOption("ollama");
      await page.getByLabel("Modelo", { exact: true }).fill(" qwen3:4b ");
      await page.getByLabel("Llave del agente").fill(`  ${KEY}  `);
      await page.getByLabel("Papel del agente").fill(" Revisor ");
      await page.getByRole("checkbox", { name: /Leer las páginas web/ }).check();
      await page.getByRole("checkbox", { name: "Iniciar solo al abrir la app" }).uncheck();
      await page.getByLabel("Modelo", { exact: true }).press("Enter");
      await shell.settle();
      await open(shell, "viejo");
      await shell.click(page.getByRole("button", { name: "Guardar" }));
      const saves = (await registry(shell)).filter((c) => c.operation === "save_agent");
      assert.deepEqual(
        saves.map((c) => [c.agent, c.key]),
        [
          [
            {
              alias: "mi-agente",
              provider: "ollama",
              model: "qwen3:4b",
              conversation: "",
              folders: [],
              mode: "chat",
              role: "Revisor",
              lead: false,
              autostart: false,
              web: true,
              everySecs: 4,
              timeoutSecs: 600,
            },
            KEY,
          ],
          [
            {
              alias: "viejo",
              provider: "echo",
              model: "",
              conversation: "",
              folders: [],
              mode: "chat",
              role: "",
              lead: false,
              autostart: true,
              web: false,
              everySecs: 4,
              timeoutSecs: 600,
            },
            null,
          ],
        ],
      );
      assert.equal(await shell.notice().textContent(), "Agente viejo guardado.");
      assert.equal(await page.getByLabel("Llave del agente").inputValue(), "");
      // The key never reached the page's own messages or notices.
      const args = JSON.stringify(shell.calls.filter((c) => c.command !== "save_agent"));
      assert.ok(!args.includes(KEY));
    },
  ),
);

test(
  "a refused save shows the core's text under the form and keeps what was typed",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page, harness } = shell;
    await harness.post("/registry/fail", { operation: "save_agent", error: "Modo inválido." });
    await open(shell, "eco-1");
    await page.getByLabel("Modelo", { exact: true }).fill("uno");
    await shell.click(page.getByRole("button", { name: "Guardar" }));
    assert.equal(await page.locator("#error").textContent(), "Modo inválido.");
    assert.equal(await page.locator("#error").getAttribute("role"), "alert");
    assert.equal(await page.getByLabel("Modelo", { exact: true }).inputValue(), "uno");
  }),
);

test(
  "folders: the picker's choice is added once, cancelling adds nothing, Quitar removes",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page } = shell;
    await open(shell, "eco-1");
    shell.folders.push("/home/ana/proyecto", "/home/ana/proyecto", null, "/srv/docs");
    for (let i = 0; i < 4; i++) await shell.click(page.getByRole("button", { name: "+ Autorizar carpeta" }));
    assert.deepEqual(shell.callsOf("dialog.open")[0], {
      kind: "dialog.open",
      directory: true,
      title: "Carpeta que el agente podrá leer",
    });
    assert.deepEqual(await page.locator("#carpetas li span").allTextContents(), ["/home/ana/proyecto", "/srv/docs"]);
    await shell.click(page.locator("#carpetas li").first().getByRole("button", { name: "Quitar" }));
    assert.deepEqual(await page.locator("#carpetas li span").allTextContents(), ["/srv/docs"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "autorizar");
  }),
);

test(
  "Iniciar saves then starts; a refused start shows its text",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page, harness } = shell;
    await open(shell, "eco-1");
    await shell.click(page.getByRole("button", { name: "Iniciar" }));
    assert.deepEqual(
      (await registry(shell)).map((c) => `${c.operation} ${c.alias}`),
      ["save_agent eco-1", "start_runner eco-1"],
    );
    await harness.post("/registry/fail", { operation: "start_runner", error: "Este agente no tiene llave guardada." });
    await shell.click(page.getByRole("button", { name: "Iniciar" }));
    assert.equal(await page.locator("#error").textContent(), "Este agente no tiene llave guardada.");
  }),
);

test(
  "Detener keeps the running form until the offline state arrives",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1")] });
        await h.post("/running", { alias: "eco-1", on: true });
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      await open(shell, "eco-1");
      assert.ok(await page.getByLabel("Alias", { exact: true }).isDisabled());
      assert.ok(await page.getByRole("radio", { name: /Solo conversar/ }).isDisabled());
      assert.ok(await page.getByRole("button", { name: "Guardar" }).isEnabled());
      await page.getByRole("button", { name: "Detener" }).focus();
      await shell.click(page.getByRole("button", { name: "Detener" }));
      assert.ok(await page.getByRole("button", { name: "Detener" }).isVisible());
      await harness.post("/running", { alias: "eco-1", on: false });
      await shell.emitStatus("eco-1", "offline", "detenido");
      assert.ok(await page.getByRole("button", { name: "Iniciar" }).isVisible());
      assert.equal(await page.locator("#estado-texto").textContent(), "Detenido");
      assert.ok(await page.getByLabel("Modelo", { exact: true }).isEnabled());
      assert.ok(await page.getByLabel("Alias", { exact: true }).isDisabled(), "a saved alias stays locked");
      // The focus follows the control that replaced the one it was on.
      assert.equal(await page.evaluate(() => document.activeElement.id), "iniciar");
    },
  ),
);

test(
  "removing: Cancel changes nothing; OK removes and shows the empty state with the focus on it",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page, harness } = shell;
    await open(shell, "eco-1");
    shell.confirms.push(false);
    await shell.click(page.getByRole("button", { name: "Quitar de esta PC" }));
    assert.deepEqual(shell.callsOf("dialog.confirm").map((c) => c.text), [
      "¿Quitar eco-1 de esta PC? Se borra su llave del llavero de Linux (el agente sigue existiendo en tu cuenta).",
    ]);
    assert.deepEqual(await registry(shell), []);
    shell.confirms.push(true);
    await page.getByRole("button", { name: "Quitar de esta PC" }).focus();
    await shell.click(page.getByRole("button", { name: "Quitar de esta PC" }));
    assert.deepEqual((await registry(shell)).map((c) => `${c.operation} ${c.alias}`), ["remove_agent eco-1"]);
    assert.ok(await page.getByRole("heading", { name: "Tus agentes, trabajando en esta PC" }).isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Tus agentes, trabajando en esta PC");
  }),
);

test(
  "Cargar lists the agent's conversations with its stored key and keeps the choice",
  withShell(
    {
      seed: async (h) => {
        const { key } = await h.post("/service/agent", { alias: "eco-1", provider: "echo" });
        await h.post("/service/conversation", { id: "plan-q3", title: "Plan del trimestre", members: ["eco-1"] });
        await seedSettings(h, { agents: [agent("eco-1"), agent("sin-llave")] });
        await h.post("/secret", { user: "eco-1", secret: key });
      },
    },
    async (shell) => {
      const { page } = shell;
      await open(shell, "eco-1");
      await shell.click(page.getByRole("button", { name: "Cargar" }));
      assert.deepEqual(await page.locator("#f-conv option").allTextContents(), [
        "Todas sus conversaciones (recomendado)",
        "Solo «Plan del trimestre» · plan-q3",
      ]);
      assert.equal(await page.locator("#f-conv").inputValue(), "");
      assert.equal(await shell.notice().textContent(), "Llave válida: participa en 1 conversación(es).");
      assert.ok(await page.getByRole("button", { name: "Cargar" }).isEnabled());

      await open(shell, "sin-llave");
      await shell.click(page.getByRole("button", { name: "Cargar" }));
      assert.equal(await page.locator("#error").textContent(), "Este agente no tiene llave guardada.");
    },
  ),
);

test(
  "the provider choice redraws the sprite at once",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page } = shell;
    await open(shell, "eco-1");
    const pixels = () => page.locator("#sprite").evaluate((c) => c.toDataURL());
    const before = await pixels();
    await page.getByLabel("Proveedor", { exact: true }).selectOption("claude");
    assert.notEqual(await pixels(), before);
    assert.deepEqual(await registry(shell), []);
  }),
);
