// The settings change by other ways in than this page (the local control
// endpoint's actions, run here on the same registry as the window's
// commands): the page hears of it, its list and an untouched form follow,
// and a form with edits keeps them and says so before a save replaces the
// change.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { NARROW, closeBrowser, withShell } from "./lib/shell.mjs";
import { agent, seedKey, seedLinked, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

// Eight folders that exist, as the core's checks want them.
const ROOT = mkdtempSync(join(tmpdir(), "tamberlowick-fuera-"));
const FOLDERS = Array.from({ length: 8 }, (_, i) => mkdtempSync(join(ROOT, `carpeta-${i + 1}-`)));
after(() => rmSync(ROOT, { recursive: true, force: true }));

const OUTSIDE = { mode: "attach", folders: FOLDERS, role: "Revisor de seguridad" };
const CHANGED_NOTE =
  "Este agente cambió fuera de esta ventana (acceso a tus archivos, carpetas y papel). Si guardas, tu formulario " +
  "reemplaza esos cambios. Para verlos, ábrelo de nuevo en la lista; se descarta lo que editaste.";
const REMOVED_NOTE = "Este agente se quitó de esta PC fuera de esta ventana, con su llave. Si guardas, se agrega de nuevo.";
const LISTENING = "escuchando · sin conversaciones: agrégalo a una";

// The control endpoint's action, which must succeed; its answer.
async function control(shell, body) {
  const answer = await shell.harness.controlAction(body);
  assert.ok(answer.ok, `${body.action}: ${answer.error}`);
  return answer.value;
}

const estado = async (shell, alias) => (await control(shell, { action: "estado" })).agents.find((a) => a.alias === alias);

async function open(shell, alias) {
  await shell.click(shell.page.getByRole("tab", { name: "Agentes de esta PC" }));
  await shell.click(shell.page.locator(`#agentes button[data-alias="${alias}"]`));
}

// What the open form shows of the parts the outside change touches.
async function formShows(page) {
  return {
    mode: await page.locator('#form input[name="modo"]:checked').evaluate((r) => r.value),
    folders: await page.locator("#carpetas li span").allTextContents(),
    role: await page.getByLabel("Papel del agente").inputValue(),
    model: await page.getByLabel("Modelo", { exact: true }).inputValue(),
  };
}

const noteOf = (page) => page.locator("#fuera");
const guardar = (page) => page.getByRole("button", { name: "Guardar" });

// The agent cla-ana, with its key, stopped or running.
async function seedAna(h, running) {
  await seedSettings(h, { agents: [agent("cla-ana", { autostart: false })] });
  await seedKey(h, "cla-ana");
  if (running) await h.invoke("start_runner", { alias: "cla-ana" });
}

async function configure(shell) {
  await control(shell, { action: "configurar", alias: "cla-ana", campos: { ...OUTSIDE, model: "haiku" } });
  await shell.settle();
}

// "configurar" while the agent runs is refused: a bridge stops it, changes it
// and starts it again, each step through the endpoint. The page learns of
// the new run from its log.
const AGENT_STATES = [
  { name: "a stopped agent", running: false, stop: async () => {}, start: async () => {} },
  {
    name: "a running agent",
    running: true,
    stop: async (shell) => {
      await shell.waitForText(shell.page.locator("#estado-texto"), LISTENING);
      await control(shell, { action: "detener", alias: "cla-ana" });
      await shell.waitForText(shell.page.locator("#estado-texto"), "Detenido");
    },
    start: async (shell) => {
      await control(shell, { action: "iniciar", alias: "cla-ana" });
      await shell.waitForLogLine("▶ cla-ana escucha todas sus conversaciones con echo · haiku.");
    },
  },
];

for (const c of AGENT_STATES) {
  test(
    `configurar of ${c.name} whose form is open and untouched: the list and the form show it, in place`,
    withShell({ seed: (h) => seedAna(h, c.running) }, async (shell) => {
      const { page } = shell;
      await page.setViewportSize(NARROW);
      await open(shell, "cla-ana");
      await c.stop(shell);
      const panel = page.locator("#detalle");
      await panel.evaluate((p) => (p.scrollTop = 120));
      const scrolled = await panel.evaluate((p) => p.scrollTop);
      assert.ok(scrolled > 0, "the form did not scroll");
      // A field being looked at keeps the focus while its value changes.
      const role = page.getByLabel("Papel del agente");
      await role.evaluate((field) => field.focus({ preventScroll: true }));

      await configure(shell);
      assert.deepEqual(await formShows(page), { ...OUTSIDE, model: "haiku" });
      assert.deepEqual(await page.locator("#agentes small").allTextContents(), ["echo · haiku · todas"]);
      assert.equal(await noteOf(page).isVisible(), false);
      assert.equal(await panel.evaluate((p) => p.scrollTop), scrolled);
      assert.equal(await page.evaluate(() => document.activeElement.id), "f-papel");
      await c.start(shell);
      assert.deepEqual(await formShows(page), { ...OUTSIDE, model: "haiku" });
      if (c.running) return;

      // What the form now shows is what «Guardar» keeps.
      await shell.click(guardar(page));
      assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
      const saved = await estado(shell, "cla-ana");
      assert.deepEqual([saved.mode, saved.folders, saved.role], [OUTSIDE.mode, OUTSIDE.folders, OUTSIDE.role]);
      assert.equal(await noteOf(page).isVisible(), false);
    }),
  );

  test(
    `configurar of ${c.name} whose form holds an edit: the edit stays and the form says the agent changed outside`,
    withShell({ seed: (h) => seedAna(h, c.running) }, async (shell) => {
      const { page } = shell;
      await open(shell, "cla-ana");
      await c.stop(shell);
      await page.getByLabel("Modelo", { exact: true }).fill("mi-modelo");
      await configure(shell);
      await c.start(shell);
      assert.deepEqual(await formShows(page), { mode: "chat", folders: [], role: "", model: "mi-modelo" });
      assert.equal(await noteOf(page).textContent(), CHANGED_NOTE.replace("acceso", "modelo, acceso"));
      assert.ok(await noteOf(page).isVisible());
      if (!c.running) {
        await noteOf(page).scrollIntoViewIfNeeded();
        await shell.shot("outside-change-over-an-edit");
      }
      // The list shows what is stored.
      assert.deepEqual(await page.locator("#agentes small").allTextContents(), ["echo · haiku · todas"]);
      if (c.running) return;

      // Told: «Guardar» saves the form as the person sees it.
      await shell.click(guardar(page));
      assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
      const saved = await estado(shell, "cla-ana");
      assert.deepEqual([saved.model, saved.mode, saved.folders, saved.role], ["mi-modelo", "chat", [], ""]);
      assert.equal(await noteOf(page).isVisible(), false);
    }),
  );
}

test(
  "a «Guardar» pressed before the page has heard of the change is refused and shows the note; the next one saves",
  withShell({ seed: (h) => seedAna(h, false) }, async (shell) => {
    const { page } = shell;
    await open(shell, "cla-ana");
    await page.getByLabel("Papel del agente").fill("Mi papel");
    shell.eventsHeld = true;
    await control(shell, { action: "configurar", alias: "cla-ana", campos: OUTSIDE });
    await shell.click(guardar(page));
    // The core refused the save: the change stays, and the note says what it was.
    assert.equal((await estado(shell, "cla-ana")).role, OUTSIDE.role);
    assert.equal(await noteOf(page).textContent(), CHANGED_NOTE);
    assert.ok(await noteOf(page).isVisible());
    assert.equal(await page.locator("#error").isVisible(), false);
    assert.equal(await page.getByLabel("Papel del agente").inputValue(), "Mi papel");

    // The late event changes nothing more: the person has been told.
    shell.eventsHeld = false;
    await shell.settle();
    assert.equal(await noteOf(page).textContent(), CHANGED_NOTE);
    await shell.click(guardar(page));
    assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
    const saved = await estado(shell, "cla-ana");
    assert.deepEqual([saved.mode, saved.folders, saved.role], ["chat", [], "Mi papel"]);
  }),
);

// The page's save carries what the form was filled from, and the core checks
// it where it writes: a change that lands after the page pressed «Guardar»
// and before the core writes is not saved over.
test(
  "a change that lands while «Guardar» is on its way is not saved over: the form says so, and the next «Guardar» saves",
  withShell({ seed: (h) => seedAna(h, false) }, async (shell) => {
    const { page } = shell;
    await open(shell, "cla-ana");
    await page.getByLabel("Papel del agente").fill("Mi papel");
    const reply = shell.reply.bind(shell);
    let slipped = false;
    shell.reply = async (message) => {
      if (!slipped && message.kind === "invoke" && message.command === "save_agent") {
        slipped = true;
        await control(shell, { action: "configurar", alias: "cla-ana", campos: OUTSIDE });
      }
      return reply(message);
    };
    await shell.click(guardar(page));
    assert.equal((await estado(shell, "cla-ana")).role, OUTSIDE.role);
    assert.equal(await noteOf(page).textContent(), CHANGED_NOTE);
    assert.ok(await noteOf(page).isVisible());
    assert.equal(await page.locator("#error").isVisible(), false);

    await shell.click(guardar(page));
    assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
    const saved = await estado(shell, "cla-ana");
    assert.deepEqual([saved.mode, saved.folders, saved.role], ["chat", [], "Mi papel"]);
    assert.equal(await noteOf(page).isVisible(), false);
  }),
);

// The form neither shows nor sends the lead, the interval between rounds and
// the time limit of a run: a person sets them in the settings file, a bridge
// through "configurar", and «Guardar» keeps them, with or without an edit.
const UNSHOWN = { lead: true, everySecs: 10, timeoutSecs: 900 };
const UNSHOWN_SOURCES = [
  { name: "the settings file", agent: { ...UNSHOWN }, campos: null },
  // 1200 is beyond what the core allows: it keeps 900.
  { name: "configurar", agent: {}, campos: { ...UNSHOWN, timeoutSecs: 1200 } },
];

for (const source of UNSHOWN_SOURCES) {
  for (const role of ["", "Mi papel"]) {
    test(
      `what ${source.name} sets beyond the form survives «Guardar» of ${role ? "an edited" : "an untouched"} form`,
      withShell(
        {
          seed: async (h) => {
            await seedSettings(h, { agents: [agent("cla-ana", { autostart: false, ...source.agent })] });
            await seedKey(h, "cla-ana");
          },
        },
        async (shell) => {
          const { page } = shell;
          await open(shell, "cla-ana");
          if (role) await page.getByLabel("Papel del agente").fill(role);
          if (source.campos) {
            await control(shell, { action: "configurar", alias: "cla-ana", campos: source.campos });
            await shell.settle();
          }
          assert.equal(await noteOf(page).isVisible(), false);
          await shell.click(guardar(page));
          assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
          const saved = await estado(shell, "cla-ana");
          assert.deepEqual([saved.role, saved.lead, saved.everySecs, saved.timeoutSecs], [role, true, 10, 900]);
          assert.equal(await noteOf(page).isVisible(), false);
        },
      ),
    );
  }
}

test(
  "the page's own saves, and a change that only repeats them, raise no note",
  withShell({ seed: (h) => seedAna(h, false) }, async (shell) => {
    const { page } = shell;
    await open(shell, "cla-ana");
    await page.getByLabel("Papel del agente").fill("Mi papel");
    // The page's save lands after the page heard of it.
    shell.eventsHeld = true;
    await shell.click(guardar(page));
    shell.eventsHeld = false;
    await shell.settle();
    assert.equal(await noteOf(page).isVisible(), false);
    // Edited again, then the same values arrive from outside.
    await page.getByLabel("Papel del agente").fill("Otro papel");
    await control(shell, { action: "configurar", alias: "cla-ana", campos: { role: "Otro papel" } });
    await shell.settle();
    assert.equal(await noteOf(page).isVisible(), false);
    assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
  }),
);

test(
  "quitar while the page shows: the agent leaves the list, and its open form says it was removed",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("cla-ana", { autostart: false }), agent("eco-2", { autostart: false })] });
        await seedKey(h, "cla-ana");
      },
    },
    async (shell) => {
      const { page } = shell;
      const key = page.getByLabel("Llave del agente");
      await open(shell, "cla-ana");
      assert.equal(await key.getAttribute("placeholder"), "Llave guardada en Linux ✓ (pega otra para reemplazarla)");
      await control(shell, { action: "quitar", alias: "eco-2" });
      await shell.settle();
      assert.deepEqual(await page.locator("#agentes button").evaluateAll((b) => b.map((x) => x.dataset.alias)), ["cla-ana"]);
      assert.equal(await noteOf(page).isVisible(), false);

      await control(shell, { action: "quitar", alias: "cla-ana" });
      await shell.settle();
      assert.equal(await page.locator("#agentes button").count(), 0);
      assert.equal(await noteOf(page).textContent(), REMOVED_NOTE);
      assert.equal(await page.locator("#estado-texto").textContent(), "Sin guardar");
      // Its key went with it.
      assert.equal(await key.getAttribute("placeholder"), "tmk_… del panel web («Mis agentes»)");
      // The person, told, may add it again as the form shows it.
      await shell.click(guardar(page));
      assert.equal(await shell.notice().textContent(), "Agente cla-ana guardado.");
      assert.ok(await estado(shell, "cla-ana"));
    },
  ),
);

test(
  "conectar while the page shows: a new agent joins the list, and the open agent's untouched form takes its new model and key",
  withShell(
    {
      seed: async (h) => {
        await seedLinked(h, { agents: [agent("cla-ana", { autostart: false })] });
        await h.post("/service/agent", { alias: "cla-ana", provider: "echo" });
      },
    },
    async (shell) => {
      const { page } = shell;
      await open(shell, "cla-ana");
      const key = page.getByLabel("Llave del agente");
      assert.equal(await key.getAttribute("placeholder"), "tmk_… del panel web («Mis agentes»)");

      await control(shell, { action: "conectar", alias: "eco-nuevo", campos: { provider: "echo" } });
      await shell.settle();
      assert.deepEqual(await page.locator("#agentes button").evaluateAll((b) => b.map((x) => x.dataset.alias)), [
        "cla-ana",
        "eco-nuevo",
      ]);

      await control(shell, { action: "conectar", alias: "cla-ana", campos: { model: "haiku" }, existente: true });
      await shell.waitForText(page.locator("#estado-texto"), LISTENING);
      assert.equal(await page.getByLabel("Modelo", { exact: true }).inputValue(), "haiku");
      assert.equal(await key.getAttribute("placeholder"), "Llave guardada en Linux ✓ (pega otra para reemplazarla)");
      assert.equal(await noteOf(page).isVisible(), false);
    },
  ),
);

test(
  "a change elsewhere leaves the account, the loaded board and the settings being typed alone",
  withShell({ seed: (h) => seedLinked(h, { agents: [agent("cla-ana", { autostart: false })] }) }, async (shell) => {
    const { page } = shell;
    const frame = page.frameLocator("#con-cuenta");
    await frame.locator("body").evaluate((body) => body.setAttribute("data-marca", "1"));
    await shell.click(page.getByRole("button", { name: "Ajustes" }));
    const dialog = page.getByRole("dialog", { name: "Ajustes" });
    // Drawing the account again makes the chip's parts anew.
    await page.locator("#cuenta .alias").evaluate((alias) => (alias.marca = true));
    await dialog.getByLabel("Servidor").fill("https://otro.example");
    await control(shell, { action: "configurar", alias: "cla-ana", campos: { model: "haiku" } });
    await shell.settle();
    assert.equal(await dialog.getByLabel("Servidor").inputValue(), "https://otro.example");
    assert.equal(await frame.locator("body").getAttribute("data-marca"), "1");
    assert.equal(await page.locator("#cuenta .alias").evaluate((alias) => alias.marca === true), true);
    await page.keyboard.press("Escape");
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    assert.deepEqual(await page.locator("#agentes small").allTextContents(), ["echo · haiku · todas · sin llave"]);
  }),
);
