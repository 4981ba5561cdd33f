// Start-up, notices, the live log and the runner states of the shell page.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Shell, closeBrowser, withShell } from "./lib/shell.mjs";
import { ANA, agent, seedKey, seedLinked, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

const visible = (locator) => locator.isVisible();

test(
  "an unlinked start shows the link screen with the server, hears of settings changes before its first read, and subscribes to the log before the states",
  withShell({}, async (shell) => {
    const { page } = shell;
    const { settings } = await shell.harness.state();
    assert.ok(await visible(page.getByRole("heading", { name: "Vincula esta PC con tu cuenta" })));
    assert.equal(await page.locator("#servidor-vinculo").textContent(), "Servidor: " + settings.server);
    assert.ok(await visible(page.getByRole("button", { name: "Vincular cuenta" })));
    assert.equal(await visible(page.locator("#cuenta")), false);
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), null);
    assert.equal(await page.getByRole("tab", { name: "Conversaciones" }).getAttribute("aria-selected"), "true");
    assert.deepEqual(
      shell.calls.map((c) => c.command ?? `${c.kind} ${c.event}`),
      ["listen config-changed", "get_config", "listen runner-log", "listen runner-status"],
    );
    assert.equal(await visible(shell.notice()), false);
  }),
);

test(
  "a linked start shows the account chip and loads the board once",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page } = shell;
    const chip = page.locator("#cuenta");
    assert.ok(await visible(chip));
    assert.equal(await chip.textContent(), "Aana");
    assert.equal(await chip.getAttribute("title"), `${ANA.name} · ${ANA.email}`);
    assert.equal(await visible(page.locator("#sin-cuenta")), false);
    assert.equal(await visible(page.getByRole("button", { name: "Vincular cuenta" })), false);
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), "orquestador.html");
    // Switching tabs and rendering the account again keep the loaded board.
    const frame = page.frameLocator("#con-cuenta");
    await frame.locator("body").evaluate((body) => body.setAttribute("data-marca", "1"));
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    await shell.click(page.getByRole("tab", { name: "Conversaciones" }));
    await shell.click(page.getByRole("button", { name: "Ajustes" }));
    await page.keyboard.press("Escape");
    assert.equal(await frame.locator("body").getAttribute("data-marca"), "1");
  }),
);

test(
  "an account without a name shows the alias's initial",
  withShell({ seed: (h) => seedLinked(h, { account: { alias: "zoe", name: "", email: "z@example.org" } }) }, async (shell) => {
    assert.equal(await shell.page.locator("#cuenta .ini").textContent(), "Z");
    assert.equal(await shell.page.locator("#cuenta").getAttribute("title"), " · z@example.org");
  }),
);

test("a failed start shows the failure and binds no control", async () => {
  const shell = await Shell.open({ load: false });
  try {
    // The first command fails: the page's start-up stops there.
    shell.reply = async (message) =>
      message.kind === "invoke" ? { ok: false, error: "El núcleo no responde." } : { ok: true, value: null };
    await shell.load();
    const { page } = shell;
    assert.equal(await shell.notice().textContent(), "El núcleo no responde.");
    assert.equal(await shell.notice().getAttribute("class"), "aviso");
    await page.getByRole("tab", { name: "Agentes de esta PC" }).click();
    await shell.settle();
    assert.equal(await page.getByRole("tab", { name: "Agentes de esta PC" }).getAttribute("aria-selected"), "false");
    assert.deepEqual(shell.commands(), ["get_config"]);
    assert.deepEqual(shell.faults, []);
  } finally {
    await shell.close();
  }
});

test(
  "the server field's placeholder is the core's default server",
  withShell({}, async (shell) => {
    const { server } = await shell.harness.get("/defaults");
    assert.equal(await shell.page.getByLabel("Servidor").getAttribute("placeholder"), server);
  }),
);

test(
  "a success notice hides after 3500 ms only while it is unchanged; an error stays",
  withShell({ seed: (h) => seedSettings(h) }, async (shell) => {
    const { page } = shell;
    const notice = shell.notice();
    // "Ajustes guardados." is a success notice.
    await shell.click(page.getByRole("button", { name: "Ajustes" }));
    await shell.click(page.getByRole("button", { name: "Guardar" }));
    assert.equal(await notice.textContent(), "Ajustes guardados.");
    assert.equal(await notice.getAttribute("class"), "aviso ok");
    await shell.advance(3499);
    assert.ok(await visible(notice));
    await shell.advance(1);
    assert.equal(await visible(notice), false);

    // A different notice within the first one's time stays after it.
    await shell.click(page.getByRole("button", { name: "Ajustes" }));
    await shell.click(page.getByRole("button", { name: "Guardar" }));
    await shell.advance(1000);
    await shell.harness.script("device-start", { status: 500, body: { error: "Servicio en mantenimiento" } });
    await shell.click(page.getByRole("button", { name: "Vincular con mi cuenta" }));
    assert.equal(await notice.textContent(), "Servicio en mantenimiento (HTTP 500)");
    assert.equal(await notice.getAttribute("class"), "aviso");
    await shell.advance(3000);
    assert.ok(await visible(notice));
    await shell.advance(10000);
    assert.ok(await visible(notice));
  }),
);

test(
  "the log keeps 200 lines per alias at the local time each was said, and an unknown alias's lines are kept",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page, harness } = shell;
    for (let i = 1; i <= 201; i++) await harness.emitLog("eco-1", `línea ${i}`, i % 2 ? "ok" : "think");
    await harness.emitLog("fantasma", "▶ de nadie", "msg");
    await shell.settle();
    await page.getByRole("tab", { name: "Agentes de esta PC" }).click();
    await shell.click(page.getByRole("button", { name: /eco-1/ }));
    const items = page.locator("#registro li");
    assert.equal(await items.count(), 200);
    // The line itself is text: beside the time only the blank read aloud.
    assert.equal(await items.first().locator(":scope > :not(.hora, .oculto)").count(), 0);
    assert.match(await items.first().textContent(), /línea 2$/);
    assert.match(await items.last().textContent(), /línea 201$/);
    assert.equal(await items.last().getAttribute("class"), "ok");
    // Bogotá is five hours behind the service's UTC clock (2026-01-01T00:00Z).
    assert.equal(await items.last().locator(".hora").textContent(), "19:00:00");
    // A line received while the agent is open shows at once.
    await shell.advance(61000);
    await shell.emitLog("eco-1", "línea 202", "error");
    assert.equal(await items.count(), 200);
    assert.equal(await items.last().locator(".hora").textContent(), "19:01:01");
    assert.equal(await items.last().getAttribute("class"), "error");
    // A line the page hears half a minute after it was said keeps the time it was said.
    await harness.emitLog("eco-1", "línea 203");
    await shell.advance(30000);
    assert.match(await items.last().textContent(), /línea 203$/);
    assert.equal(await items.last().locator(".hora").textContent(), "19:01:01");

    // The unknown alias's line shows once an agent with that alias exists.
    await seedSettings(harness, { agents: [agent("eco-1"), agent("fantasma")] });
    await shell.emitStatus("fantasma", "offline", "detenido");
    await shell.click(page.getByRole("button", { name: /fantasma/ }));
    assert.match(await items.first().textContent(), /▶ de nadie$/);
  }),
);

// State, whether it runs, and what the dot and the note show. The agent runs
// for real in the rows that say so and is stopped for real before the
// others; the states themselves are pushed, as a runner gives most of them
// only in the middle of a turn.
const STATES = [
  { state: "idle", note: "", running: true, dot: "punto on", text: "escuchando", refresh: false },
  { state: "thinking", note: "responde a #12 de mi-claude", running: true, dot: "punto piensa", text: "pensando · responde a #12 de mi-claude", refresh: false },
  { state: "replying", note: "entregando", running: true, dot: "punto piensa", text: "entregando", refresh: false },
  { state: "passed", note: "sin nada que decir", running: true, dot: "punto on", text: "pasó · sin nada que decir", refresh: false },
  { state: "error", note: "falló la CLI", running: true, dot: "punto error", text: "error · falló la CLI", refresh: true },
  { state: "error", note: "falló la CLI", running: false, dot: "punto error", text: "error · falló la CLI", refresh: true },
  { state: "offline", note: "detenido", running: false, dot: "punto", text: "Detenido", refresh: true },
  // Another state of an agent the page holds for stopped may be a start by
  // another way in: the view is read again, and still says it is stopped.
  { state: "idle", note: "", running: false, dot: "punto", text: "Detenido", refresh: true },
];

async function offlinesDelivered(shell, alias) {
  const events = await shell.harness.get("/events?after=0&wait=0");
  return events
    .filter((e) => e.seq <= shell.delivered && e.event === "runner-status")
    .map((e) => JSON.parse(e.payload))
    .filter((status) => status.alias === alias && status.state === "offline").length;
}

test(
  "each runner state gives its dot and note; error, offline and the states of an agent held for stopped refresh the view",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1")] });
        await seedKey(h, "eco-1");
      },
    },
    async (shell) => {
      const { page, harness } = shell;
      await page.getByRole("tab", { name: "Agentes de esta PC" }).click();
      await shell.click(page.getByRole("button", { name: /eco-1/ }));
      const dot = page.locator("#agentes .punto");
      const note = page.locator("#estado-texto");
      // Running, before any state of its own (the service holds its join):
      // "iniciando…". Another agent's offline brings the view up to date.
      await harness.script("join", { hold: true });
      await harness.invoke("start_runner", { alias: "eco-1" });
      await shell.emitStatus("otro", "offline", "detenido");
      await shell.click(page.getByRole("button", { name: /eco-1/ }));
      assert.equal(await note.textContent(), "iniciando…");
      assert.equal(await dot.getAttribute("class"), "punto on");
      await harness.release();
      await shell.waitForText(note, "escuchando · sin conversaciones: agrégalo a una");
      let running = true;
      for (const row of STATES) {
        const label = `${row.state} running=${row.running}`;
        if (running && !row.running) {
          await harness.invoke("stop_runner", { alias: "eco-1" });
          // Both "offline" states of the stop delivered (the runner's own,
          // then its supervisor's once it has left the registry), so that
          // none lands in the rows' count of refreshes.
          await shell.waitFor(
            async () => (await offlinesDelivered(shell, "eco-1")) === 2 && (await note.textContent()) === "Detenido",
            "the stop",
          );
          running = false;
        }
        await shell.emitStatus("eco-1", "error", "refresca la vista");
        const count = () => shell.commands().filter((c) => c === "get_config").length;
        const before = count();
        await shell.emitStatus("eco-1", row.state, row.note);
        assert.equal(count() - before, row.refresh ? 1 : 0, label);
        assert.equal(await dot.getAttribute("class"), row.dot, label);
        assert.equal(await note.textContent(), row.text, label);
        assert.equal(await page.getByRole("button", { name: "Detener" }).isVisible(), row.running, label);
        assert.equal(await page.getByRole("button", { name: "Iniciar" }).isVisible(), !row.running, label);
        assert.equal(await page.getByLabel("Modelo", { exact: true }).isDisabled(), row.running, label);
      }
      assert.equal(await page.locator("#n-activos").textContent(), "");
    },
  ),
);
