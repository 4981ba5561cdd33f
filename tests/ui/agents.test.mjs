// The agents of this PC: the list, the form, its commands, folders and log.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, WIDE, closeBrowser, until, withShell } from "./lib/shell.mjs";
import { axNode, inView } from "./lib/accessibility.mjs";
import { KEY, agent, seedKey, seedLinked, seedQuestion, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

async function agentsTab(shell) {
  await shell.click(shell.page.getByRole("tab", { name: "Agentes de esta PC" }));
}

async function open(shell, alias) {
  await agentsTab(shell);
  await shell.click(shell.page.getByRole("button", { name: new RegExp(`^\\s*${alias}`) }));
}

// The settings and stored keys the real registry left.
const savedAgent = async (shell, alias) => (await shell.harness.state()).settings.agents.find((a) => a.alias === alias);
const storedKeys = async (shell) => Object.keys((await shell.harness.state()).secrets);
// The number the running badge shows (its words are for screen readers).
const badgeNumber = (page) => page.locator("#n-activos").evaluate((b) => b.querySelector('[aria-hidden="true"]')?.textContent ?? "");

const LISTENING = "escuchando · sin conversaciones: agrégalo a una";
const listenLine = (alias) => `▶ ${alias} escucha todas sus conversaciones con echo.`;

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
        await seedKey(h, "revisor", "codex");
        await h.post("/service/conversation", { id: "auditoria", title: "Auditoría", members: ["revisor"] });
        await h.invoke("start_runner", { alias: "revisor" });
      },
    },
    async (shell) => {
      const { page } = shell;
      await agentsTab(shell);
      const smalls = await page.locator("#agentes small").allTextContents();
      assert.deepEqual(smalls, ["claude · haiku · todas · sin llave", "codex · auditoria"]);
      assert.deepEqual(await page.locator("#agentes .punto").evaluateAll((d) => d.map((x) => x.className)), [
        "punto",
        "punto on",
      ]);
      assert.equal(await badgeNumber(page), "1");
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

// The list follows each change of an agent's state, several a second when
// busy; rows and figures made again each time piled up in WebKit.
test(
  "each change of state is shown in the same rows, each agent keeping its figure",
  withShell(
    { seed: (h) => seedSettings(h, { agents: [agent("mi-claude", { provider: "claude" }), agent("eco-1")] }) },
    async (shell) => {
      const { page } = shell;
      await agentsTab(shell);
      const marked = () =>
        page
          .locator("#agentes li")
          .evaluateAll((rows) => rows.map((li) => [li.querySelector("canvas").dataset.sprite, li.marca === true, li.querySelector("canvas").marca === true]));
      await page.locator("#agentes li").evaluateAll((rows) =>
        rows.forEach((li) => {
          li.marca = true;
          li.querySelector("canvas").marca = true;
        }),
      );
      for (const state of ["thinking", "idle", "error", "replying", "thinking"]) await shell.emitStatus("eco-1", state);
      assert.deepEqual(await page.locator("#agentes .punto").evaluateAll((d) => d.map((x) => x.className)), [
        "punto",
        "punto piensa",
      ]);
      assert.equal(await page.locator("#agentes .punto.piensa .oculto").textContent(), "pensando");
      assert.deepEqual(await marked(), [
        ["claude", true, true],
        ["agente", true, true],
      ]);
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
  "saving sends the whole record: alias lower-cased, key trimmed; a new agent gets the lead, interval and time limit the form does not show at false, 4 and 600, a stored one keeps its own",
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
      // What the real registry saved: the settings' records and the stored keys.
      const { settings, secrets: keys } = await shell.harness.state();
      assert.deepEqual(
        ["mi-agente", "viejo"].map((alias) => [settings.agents.find((a) => a.alias === alias), keys[alias] ?? null]),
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
              lead: true,
              autostart: true,
              web: false,
              everySecs: 10,
              timeoutSecs: 300,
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

// Records the core refuses, each made through the form.
const REFUSALS = [
  {
    name: "reading files without a folder",
    edit: (page) => page.getByRole("radio", { name: /^Leer los archivos que cite/ }).check(),
    error: "Para leer archivos, autoriza al menos una carpeta.",
  },
  {
    name: "a folder that does not exist",
    edit: async (page, shell) => {
      shell.folders.push("/no/existe/tamberlowick");
      await shell.click(page.getByRole("button", { name: "+ Autorizar carpeta" }));
    },
    error: "La carpeta no existe: /no/existe/tamberlowick",
  },
];

for (const c of REFUSALS) {
  test(
    `a refused save (${c.name}) shows the core's text under the form and keeps what was typed`,
    withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
      const { page } = shell;
      await open(shell, "eco-1");
      await page.getByLabel("Modelo", { exact: true }).fill("uno");
      await c.edit(page, shell);
      await shell.click(page.getByRole("button", { name: "Guardar" }));
      assert.equal(await page.locator("#error").textContent(), c.error);
      assert.equal(await page.locator("#error").getAttribute("role"), "alert");
      assert.equal(await page.getByLabel("Modelo", { exact: true }).inputValue(), "uno");
      assert.equal((await savedAgent(shell, "eco-1")).model, "");
    }),
  );
}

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

// Two long agent pages at the smallest window: whatever the page shown before
// was scrolled to, the next one opens at its top, «Iniciar» in view.
test(
  "each agent's page opens at its top, wherever the one before was scrolled",
  withShell(
    {
      seed: (h) => {
        const folders = Array.from({ length: 30 }, (_, i) => `/srv/carpeta-${i + 1}`);
        return seedSettings(h, {
          agents: [agent("eco-1", { mode: "read", folders }), agent("eco-2", { mode: "read", folders })],
        });
      },
    },
    async (shell) => {
      const { page } = shell;
      await page.setViewportSize(NARROW);
      await open(shell, "eco-1");
      const panel = page.locator("#detalle");
      const opens = [
        ["eco-2", () => page.getByRole("button", { name: /^\s*eco-2/ }), "Iniciar"],
        ["the empty form", () => page.getByRole("button", { name: "Agregar con una llave" }), "Guardar"],
        ["eco-1", () => page.getByRole("button", { name: /^\s*eco-1/ }), "Iniciar"],
      ];
      for (const [what, control, first] of opens) {
        await panel.evaluate((p) => (p.scrollTop = p.scrollHeight));
        assert.ok((await panel.evaluate((p) => p.scrollTop)) > 0, `the page before ${what} did not scroll`);
        await shell.click(control());
        assert.equal(await panel.evaluate((p) => p.scrollTop), 0, what);
        if (first === "Iniciar") assert.ok(await inView(page.locator("#iniciar")), `«Iniciar» of ${what} is out of view`);
        else assert.ok(await inView(page.locator("#f-alias")), `the alias of ${what} is out of view`);
      }
    },
  ),
);

test(
  "Iniciar saves then starts the real runner: starting until it joins, then its own state and log; without a key, the core's text",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1"), agent("sin-llave")] });
        await seedKey(h, "eco-1");
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      await open(shell, "eco-1");
      // The service holds the runner's join: it runs, and has said nothing yet.
      await harness.script("join", { hold: true });
      await shell.click(page.getByRole("button", { name: "Iniciar" }));
      // The page also reads the settings: before it saves, and when it hears they changed.
      const saveAndStart = shell.commands().filter((c) => c !== "get_config");
      assert.deepEqual(saveAndStart.slice(-2), ["save_agent", "start_runner"]);
      assert.equal(await page.locator("#estado-texto").textContent(), "iniciando…");
      assert.ok(await page.getByRole("button", { name: "Detener" }).isVisible());
      assert.equal(await page.locator("#agentes .punto").first().getAttribute("class"), "punto on");
      // A release ends only the holds of requests the service has received.
      await until(async () => (await harness.requests("join")).length === 1, "the runner's join");
      await harness.release();
      await shell.waitForText(page.locator("#estado-texto"), LISTENING);
      assert.equal(await shell.waitForLogLine(listenLine("eco-1")), "info");
      assert.equal(await badgeNumber(page), "1");
      const [join] = await harness.requests("join");
      assert.deepEqual(join.body, { action: "join", alias: "eco-1", kind: "agent", provider: "echo", model: "" });
      assert.equal(join.authorization, `Bearer ${(await harness.state()).secrets["eco-1"]}`);

      await open(shell, "sin-llave");
      await shell.click(page.getByRole("button", { name: "Iniciar" }));
      assert.equal(await page.locator("#error").textContent(), "Este agente no tiene llave guardada.");
      assert.ok(await page.getByRole("button", { name: "Iniciar" }).isVisible());
    },
  ),
);

test(
  "Detener keeps the running form until the runner has ended",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1")] });
        await seedKey(h, "eco-1");
        await h.invoke("start_runner", { alias: "eco-1" });
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      await open(shell, "eco-1");
      await shell.waitForText(page.locator("#estado-texto"), LISTENING);
      assert.ok(await page.getByLabel("Alias", { exact: true }).isDisabled());
      assert.ok(await page.getByRole("radio", { name: /Solo conversar/ }).isDisabled());
      assert.ok(await page.getByRole("button", { name: "Guardar" }).isEnabled());
      // A stopping runner tells the service it is offline before it ends:
      // the service holds that answer.
      await harness.script("activity", { hold: true });
      await page.getByRole("button", { name: "Detener" }).focus();
      await shell.click(page.getByRole("button", { name: "Detener" }));
      assert.equal(await shell.waitForLogLine("■ Runner detenido."), "info");
      assert.ok(await page.getByRole("button", { name: "Detener" }).isVisible());
      assert.ok(await page.getByLabel("Modelo", { exact: true }).isDisabled());
      await harness.release();
      await shell.waitForText(page.locator("#estado-texto"), "Detenido");
      assert.ok(await page.getByRole("button", { name: "Iniciar" }).isVisible());
      assert.ok(await page.getByLabel("Modelo", { exact: true }).isEnabled());
      assert.ok(await page.getByLabel("Alias", { exact: true }).isDisabled(), "a saved alias stays locked");
      assert.equal(await page.locator("#n-activos").textContent(), "");
      // The focus follows the control that replaced the one it was on.
      assert.equal(await page.evaluate(() => document.activeElement.id), "iniciar");
      const offline = (await harness.requests("activity")).map((r) => r.body.state);
      assert.equal(offline.at(-1), "offline");
    },
  ),
);

test(
  "an agent that cannot start says why in its log and beside Detenido, until a start that works",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("mi-claude", { provider: "claude" })] });
        await seedKey(h, "mi-claude", "claude");
        await h.post("/agents/uninstall", { name: "claude" });
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      const why = "No encuentro «claude» en esta PC. Instálalo o revisa el PATH.";
      const note = page.locator("#estado-texto");
      await open(shell, "mi-claude");
      const start = page.getByRole("button", { name: "Iniciar" });
      await start.focus();
      await shell.click(start);
      // Saved, but not started: the start's own answer says why.
      assert.equal(await shell.notice().textContent(), "Agente mi-claude guardado.");
      assert.equal(await page.locator("#error").textContent(), why);
      assert.ok(await inView(page.locator("#error")), "the error is in view");
      assert.equal((await axNode(page, start)).description, why);
      assert.equal(await shell.waitForLogLine(`✖ ${why}`), "error");
      await shell.waitForText(note, `Detenido · ${why}`);
      await shell.shot("agent-cannot-start");
      assert.ok(await page.getByRole("button", { name: "Iniciar" }).isVisible());
      assert.equal(await page.locator("#agentes .punto").getAttribute("class"), "punto");
      assert.deepEqual(await harness.requests("join"), []);

      // Installed now: the new run is not shown the old reason, nor is its stop.
      await harness.post("/agents/install", { name: "claude" });
      await harness.script("join", { hold: true });
      await shell.click(page.getByRole("button", { name: "Iniciar" }));
      assert.equal(await note.textContent(), "detenido");
      assert.equal(await page.locator("#error").isVisible(), false);
      assert.equal(await page.locator('[aria-describedby~="error"]').count(), 0);
      // A release ends only the holds of requests the service has received.
      await until(async () => (await harness.requests("join")).length === 1, "the new run's join");
      await harness.release();
      await shell.waitForText(note, LISTENING);
      await shell.click(page.getByRole("button", { name: "Detener" }));
      await shell.waitForText(note, "Detenido");
      const lines = await page.locator("#registro li").allTextContents();
      assert.equal(lines.filter((line) => line.endsWith(`✖ ${why}`)).length, 1);
    },
  ),
);

// Error lines far down what scrolls them, where a failed click would seem to
// do nothing: each shows in view, leaves the control that failed in view and
// uncovered, and describes it.
const HAND_EDITED_MODE = {
  seed: (h) => seedSettings(h, { agents: [agent("a-mano", { mode: "zzz" })] }),
  act: async (shell) => {
    await open(shell, "a-mano");
    return shell.page.getByRole("button", { name: "Iniciar" });
  },
  line: "#error",
  text: "Modo inválido.",
};
const FAR_ERRORS = [
  { ...HAND_EDITED_MODE, name: "Iniciar on an agent whose mode was edited by hand", size: WIDE },
  { ...HAND_EDITED_MODE, name: "Iniciar on that agent in the narrow window", size: NARROW },
  {
    name: "Guardar in the settings dialog of a linked PC",
    size: NARROW,
    seed: (h) => seedLinked(h),
    act: async (shell) => {
      await shell.click(shell.page.getByRole("button", { name: "Ajustes" }));
      const dialog = shell.page.getByRole("dialog", { name: "Ajustes" });
      await dialog.getByLabel("Servidor").fill("no es una dirección");
      return dialog.getByRole("button", { name: "Guardar" });
    },
    line: "#a-error",
    text: "La URL del servidor no es válida.",
  },
];

for (const c of FAR_ERRORS) {
  test(
    `an error far down its area is brought into view: ${c.name}`,
    withShell({ seed: c.seed }, async (shell) => {
      const { page } = shell;
      await page.setViewportSize(c.size);
      const control = await c.act(shell);
      await control.focus();
      await shell.click(control);
      const line = page.locator(c.line);
      assert.equal(await line.textContent(), c.text);
      assert.ok(await inView(line), "the error is in view");
      assert.ok(await inView(control), "the control stays in view, uncovered");
      assert.equal((await axNode(page, control)).description, c.text);
      assert.equal(await line.getAttribute("role"), "alert");
      await shell.shot(`far-error-${c.line.slice(1)}-${c.size.width}`);
    }),
  );
}

// Who starts and stops the agent while its form is open: the page itself, or
// another way in (the local control endpoint, the start-up) that the page
// learns of only through the runner's events.
const RUNNING_EDITS = [
  {
    name: "from the page",
    start: (shell) => shell.click(shell.page.getByRole("button", { name: "Iniciar" })),
    stop: (shell) => shell.click(shell.page.getByRole("button", { name: "Detener" })),
  },
  {
    name: "from elsewhere",
    start: (shell) => shell.harness.invoke("start_runner", { alias: "eco-1" }),
    stop: (shell) => shell.harness.invoke("stop_runner", { alias: "eco-1" }),
  },
];

for (const c of RUNNING_EDITS) {
  test(
    `a running agent's configuration is refused until it stops (started and stopped ${c.name})`,
    withShell(
      {
        seed: async (h) => {
          await seedSettings(h, { agents: [agent("eco-1")] });
          await seedKey(h, "eco-1");
        },
      },
      async (shell) => {
        const { page } = shell;
        const model = page.getByLabel("Modelo", { exact: true });
        await open(shell, "eco-1");
        await c.start(shell);
        await shell.waitForLogLine(listenLine("eco-1"));
        // Started by another way in, the runner's first state tells the page it runs.
        await shell.waitForText(page.locator("#estado-texto"), LISTENING);
        assert.ok(await page.getByRole("button", { name: "Detener" }).isVisible());
        assert.equal(await page.getByRole("button", { name: "Iniciar" }).isVisible(), false);
        assert.equal(await model.isEnabled(), false);
        assert.equal(await page.locator("#agentes .punto").first().getAttribute("class"), "punto on");
        await shell.click(page.getByRole("button", { name: "Guardar" }));
        assert.equal(await page.locator("#error").textContent(), "Detén el agente antes de cambiar su configuración.");
        assert.equal((await savedAgent(shell, "eco-1")).model, "");

        await c.stop(shell);
        await shell.waitForText(page.locator("#estado-texto"), "Detenido");
        // The refusal spoke of a running agent: it no longer holds.
        assert.equal(await page.locator("#error").isVisible(), false);
        await model.fill("llama3");
        await shell.click(page.getByRole("button", { name: "Guardar" }));
        assert.equal(await page.locator("#error").textContent(), "");
        assert.equal(await shell.notice().textContent(), "Agente eco-1 guardado.");
        assert.equal((await savedAgent(shell, "eco-1")).model, "llama3");
      },
    ),
  );
}

test(
  "removing: Cancel changes nothing; OK removes the agent and its key and shows the empty state with the focus on it",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1")] });
        await seedKey(h, "eco-1");
      },
    },
    async (shell) => {
      const { page } = shell;
      await open(shell, "eco-1");
      shell.confirms.push(false);
      await shell.click(page.getByRole("button", { name: "Quitar de esta PC" }));
      assert.deepEqual(shell.callsOf("dialog.confirm").map((c) => [c.text, c.ok]), [
        [
          "¿Quitar eco-1 de esta PC? Se borra su llave del llavero de Linux (el agente sigue existiendo en tu cuenta).",
          "Quitar",
        ],
      ]);
      assert.ok(!shell.commands().includes("remove_agent"));
      assert.ok(await savedAgent(shell, "eco-1"));
      assert.deepEqual(await storedKeys(shell), ["eco-1"]);
      shell.confirms.push(true);
      await page.getByRole("button", { name: "Quitar de esta PC" }).focus();
      await shell.click(page.getByRole("button", { name: "Quitar de esta PC" }));
      assert.equal(await savedAgent(shell, "eco-1"), undefined);
      assert.deepEqual(await storedKeys(shell), []);
      assert.ok(await page.getByRole("heading", { name: "Tus agentes, trabajando en esta PC" }).isVisible());
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Tus agentes, trabajando en esta PC");
    },
  ),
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
    assert.ok(!shell.commands().includes("save_agent"));
  }),
);

test(
  "a running agent answers its conversation: the log and the states come from its real runner and command line",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("mi-claude", { provider: "claude", model: "haiku" })] });
        await seedKey(h, "mi-claude", "claude", "haiku");
        await seedQuestion(h, "mi-claude", { question: "¿Revisas el módulo de pagos?", answer: "Sí: lo reviso hoy." });
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      await open(shell, "mi-claude");
      await shell.click(page.getByRole("button", { name: "Iniciar" }));
      const delivered = await shell.waitForLogLine("en «Plan del trimestre».");
      assert.equal(delivered, "ok");
      await shell.waitForText(page.locator("#estado-texto"), "escuchando · entregó #2");
      const lines = (await page.locator("#registro li").allTextContents()).map((t) => t.replace(/^\d\d:\d\d:\d\d /, ""));
      assert.deepEqual(lines, [
        "▶ mi-claude escucha todas sus conversaciones con claude · haiku.",
        "· se une a «Plan del trimestre» (plan-q3).",
        "[plan-q3] #1 ana: ¿Revisas el módulo de pagos?",
        "◆ pensando la respuesta a #1 en «Plan del trimestre»…",
        "✔ entregó #2 en «Plan del trimestre».",
      ]);
      assert.deepEqual(await page.locator("#registro li").evaluateAll((l) => l.map((x) => x.className)), [
        "info",
        "info",
        "msg",
        "think",
        "ok",
      ]);
      // The fake command line's answer reached the conversation.
      const { messages } = await harness.get("/board/conversation?id=plan-q3");
      assert.deepEqual(messages.at(-1).from, "mi-claude");
      assert.equal(messages.at(-1).text, "Sí: lo reviso hoy.");
    },
  ),
);
