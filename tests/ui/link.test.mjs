// The account link: outcomes, the page's own deadline, and the poll chain on
// the fake clock.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, withShell } from "./lib/shell.mjs";

after(closeBrowser);

const startButton = (page) => page.getByRole("button", { name: "Vincular con mi cuenta" });
const polls = (shell) => shell.commands().filter((c) => c === "link_poll").length;
const waiting = (page) => page.locator("#vinculo-espera").isVisible();

async function start(shell) {
  await shell.click(startButton(shell.page));
  assert.ok(await waiting(shell.page), "the code is shown");
}

test(
  "a started link shows the code, opens the approval page, and polls 2000 ms after each answer",
  withShell({}, async (shell) => {
    const { page, harness } = shell;
    await start(shell);
    const started = (await harness.requests("device-start")).length;
    assert.equal(started, 1);
    assert.match(await page.locator("#codigo-vinculo").textContent(), /^\d{4}$/);
    assert.equal(await page.locator("#vinculo-estado").textContent(), "Esperando tu aprobación en el navegador…");
    const { settings } = await harness.state();
    assert.deepEqual(await harness.get("/opened"), [settings.server + "/vincular"]);

    await shell.advance(1999);
    assert.equal(polls(shell), 0);
    await shell.advance(1);
    assert.equal(polls(shell), 1);

    // A held answer: no second poll while it is out, then 2000 ms after it.
    await harness.script("device-poll", { hold: true });
    shell.held = 1;
    await shell.advance(2000);
    assert.equal(polls(shell), 2);
    await shell.advance(6000);
    assert.equal(polls(shell), 2);
    shell.held = 0;
    await harness.release();
    await shell.settle();
    await shell.advance(1999);
    assert.equal(polls(shell), 2);
    await shell.advance(1);
    assert.equal(polls(shell), 3);

    // "Abrir el navegador otra vez" opens the same address through the page's opener.
    await shell.click(page.getByRole("button", { name: "Abrir el navegador otra vez" }));
    assert.deepEqual(
      shell.callsOf("opener.openUrl").map((c) => c.url),
      [settings.server + "/vincular"],
    );
  }),
);

const OUTCOMES = [
  {
    name: "approved",
    act: (h) => h.post("/service/approve"),
    notice: "PC vinculada a ana.",
    ok: true,
    linked: true,
  },
  { name: "denied", act: (h) => h.post("/service/deny"), notice: "Rechazaste la vinculación en el navegador.", ok: false },
  { name: "failed", act: (h) => h.post("/service/expire"), notice: "La vinculación caducó. (HTTP 410)", ok: false },
];

for (const outcome of OUTCOMES) {
  test(
    `a link that is ${outcome.name} after a pending poll ends the chain with its notice`,
    withShell({}, async (shell) => {
      const { page, harness } = shell;
      await start(shell);
      await shell.advance(2000);
      assert.equal(polls(shell), 1);
      await outcome.act(harness);
      await shell.advance(2000);
      assert.equal(polls(shell), 2);
      assert.equal(await shell.notice().textContent(), outcome.notice);
      assert.equal(await shell.notice().getAttribute("class"), outcome.ok ? "aviso ok" : "aviso");
      assert.equal(await waiting(page), false);
      assert.equal(await page.locator("#sin-cuenta").isVisible(), !outcome.linked);
      if (outcome.linked) {
        assert.equal(await page.locator("#cuenta").textContent(), "Aana");
        assert.equal(await page.locator("#con-cuenta").getAttribute("src"), "orquestador.html");
        assert.ok((await harness.state()).secrets["#cuenta"], "the device token is stored");
        await shell.advance(3500);
        assert.equal(await shell.notice().isVisible(), false);
      } else {
        assert.ok(await startButton(page).isVisible());
        await shell.advance(3500);
        assert.ok(await shell.notice().isVisible(), "an error notice stays");
      }
      await shell.advance(10000);
      assert.equal(polls(shell), 2, "the chain has ended");
    }),
  );
}

// The answer's expiresIn and the deadline it gives, in seconds.
const DEADLINES = [
  { expiresIn: 300, seconds: 300 },
  { expiresIn: 0, seconds: 600 },
  { expiresIn: null, seconds: 600 },
  { expiresIn: undefined, seconds: 600 },
  { expiresIn: "pronto", seconds: 600 },
  { expiresIn: -5, seconds: 600 },
];

for (const { expiresIn, seconds } of DEADLINES) {
  test(
    `expiresIn ${JSON.stringify(expiresIn) ?? "missing"} gives a ${seconds} s deadline`,
    withShell({}, async (shell) => {
      const { page, harness } = shell;
      const answer = { pollToken: "poll_prueba", code: "4821" };
      if (expiresIn !== undefined) answer.expiresIn = expiresIn;
      await harness.script("device-start", { body: answer });
      await harness.script("device-poll", { body: { status: "pending" }, always: true });
      await start(shell);
      await shell.advance(2000);
      await shell.advance(seconds * 1000 - 3000);
      assert.ok(await waiting(page), "still waiting a second before the deadline");
      assert.equal(await shell.notice().isVisible(), false);
      // The first step past the deadline ends the chain. Steps come 2000 ms
      // after each answer, and an answer lands in real time, which can be after
      // one run of the fake clock is over: one poll period per advance, so that
      // each answer lands before the clock moves on.
      for (let period = 0; period < 3; period += 1) await shell.advance(2000);
      assert.equal(await shell.notice().textContent(), "El código caducó. Vuelve a vincular.");
      assert.equal(await waiting(page), false);
      const made = polls(shell);
      await shell.advance(10000);
      assert.equal(polls(shell), made, "no poll after the deadline");
    }),
  );
}

test(
  "Cancelar while a poll is held schedules nothing once it answers pending",
  withShell({}, async (shell) => {
    const { page, harness } = shell;
    await start(shell);
    await harness.script("device-poll", { hold: true });
    shell.held = 1;
    await shell.advance(2000);
    assert.equal(polls(shell), 1);
    await shell.click(page.getByRole("button", { name: "Cancelar" }));
    assert.ok(await startButton(page).isVisible());
    shell.held = 0;
    await harness.release();
    await shell.settle();
    await shell.advance(20000);
    assert.equal(polls(shell), 1);
    assert.equal(await shell.notice().isVisible(), false);
  }),
);

test(
  "a second start while a code is shown leaves only the new chain",
  withShell({}, async (shell) => {
    const { page } = shell;
    await start(shell);
    const first = await page.locator("#codigo-vinculo").textContent();
    await shell.advance(1000);
    await shell.click(page.getByRole("button", { name: "Vincular cuenta", exact: true }));
    const second = await page.locator("#codigo-vinculo").textContent();
    assert.notEqual(second, first);
    await shell.advance(1000);
    assert.equal(polls(shell), 0, "the first chain's step at 2000 ms is gone");
    await shell.advance(1000);
    assert.equal(polls(shell), 1);
    await shell.advance(2000);
    assert.equal(polls(shell), 2);
  }),
);

test(
  "a failed start keeps the start block and enables the button again",
  withShell({}, async (shell) => {
    const { page, harness } = shell;
    await harness.script("device-start", { status: 200, body: { code: "1234" } });
    await shell.click(startButton(page));
    assert.equal(await shell.notice().textContent(), "Respuesta inesperada del servidor.");
    assert.ok(await startButton(page).isEnabled());
    assert.equal(await waiting(page), false);
  }),
);

// A poll of an ended chain (held at the service) answers while a newer chain
// is live: a failure or denial shows its notice and leaves the new code and
// its polls alone; an approval links the PC, which ends the flow.
const LATE_ANSWERS = [
  {
    name: "a 410 after Cancelar and a new start",
    reply: { status: 410, body: { error: "La vinculación caducó." } },
    restart: "cancel",
    notice: "La vinculación caducó. (HTTP 410)",
  },
  {
    name: "a 410 after a new start from the header",
    reply: { status: 410, body: { error: "La vinculación caducó." } },
    restart: "header",
    notice: "La vinculación caducó. (HTTP 410)",
  },
  {
    name: "a denial after Cancelar and a new start",
    reply: { body: { status: "denied" } },
    restart: "cancel",
    notice: "Rechazaste la vinculación en el navegador.",
  },
  {
    name: "an approval after Cancelar and a new start",
    // The service's own answer once the first link is approved.
    reply: {},
    approveFirst: true,
    restart: "cancel",
    notice: "PC vinculada a ana.",
    links: true,
  },
];

for (const late of LATE_ANSWERS) {
  test(
    `${late.name}: the ended chain's answer ${late.links ? "links the PC" : "keeps the live chain"}`,
    withShell({}, async (shell) => {
      const { page, harness } = shell;
      await start(shell);
      await harness.script("device-poll", { hold: true, ...late.reply });
      shell.held = 1;
      await shell.advance(2000);
      assert.equal(polls(shell), 1, "the first chain's poll is out");
      if (late.restart === "cancel") {
        await shell.click(page.getByRole("button", { name: "Cancelar" }));
        await start(shell);
      } else {
        await shell.click(page.getByRole("button", { name: "Vincular cuenta", exact: true }));
      }
      const code = await page.locator("#codigo-vinculo").textContent();
      if (late.approveFirst) {
        const [{ body }] = await harness.requests("device-poll");
        await harness.post("/service/approve", { pollToken: body.pollToken });
      }

      shell.held = 0;
      await harness.release();
      await shell.settle();
      assert.equal(await shell.notice().textContent(), late.notice);
      if (late.links) {
        assert.equal(await page.locator("#sin-cuenta").isVisible(), false);
        assert.equal(await page.locator("#cuenta").textContent(), "Aana");
        await shell.advance(10000);
        assert.equal(polls(shell), 1, "no chain polls once the PC is linked");
        return;
      }
      assert.ok(await waiting(page), "the new code is still shown");
      assert.equal(await page.locator("#codigo-vinculo").textContent(), code);
      assert.equal(await page.locator("#vinculo-estado").textContent(), "Esperando tu aprobación en el navegador…");

      // The live chain polls on and sees its approval.
      await shell.advance(2000);
      assert.equal(polls(shell), 2);
      await harness.post("/service/approve");
      await shell.advance(2000);
      assert.equal(polls(shell), 3);
      assert.equal(await shell.notice().textContent(), "PC vinculada a ana.");
      assert.equal(await page.locator("#cuenta").textContent(), "Aana");
    }),
  );
}
