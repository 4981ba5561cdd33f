// The user's actions on the board: posting with a kind and an idempotency
// key, recording a decision, opening a round, and creating a conversation
// with its checks, members and leader.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";

after(closeBrowser);

const RETRY = " · tu texto sigue aquí; pulsa Enter para reintentar.";
const KEY = /^web-ui-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function onePlan(h) {
  await agent(h, "eco1");
  await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
}

async function posts(board) {
  return (await board.harness.requests("conv-post")).map((r) => r.body);
}

async function type(board, text) {
  await board.el("#texto").fill(text);
}

async function enter(board) {
  await board.el("#texto").press("Enter");
  await board.settle();
}

test(
  "writing with no conversation chosen shows the refusal with its retry note and sends nothing",
  withBoard({}, async (board) => {
    await type(board, "hola");
    await enter(board);
    assert.equal(await board.el("#enviar-error").textContent(), "Primero crea o elige una conversación." + RETRY);
    assert.equal(board.accountCalls("conv-post").length, 0);
    assert.equal(await board.el("#texto").inputValue(), "hola");
  }),
);

test(
  "a proposal is posted with a fresh web-ui key, the kind returns to message and the thread shows it",
  withBoard({ seed: onePlan }, async (board) => {
    await board.el("#tipo").selectOption("proposal");
    await type(board, "  propongo algo  ");
    await enter(board);
    const [post] = await posts(board);
    assert.equal(post.id, "plan");
    assert.equal(post.text, "propongo algo");
    assert.equal(post.kind, "proposal");
    assert.match(post.key, KEY);
    assert.equal(await board.el("#tipo").inputValue(), "message");
    assert.equal(await board.el("#texto").inputValue(), "");
    assert.equal(await board.el("#enviar-error").isVisible(), false);
    assert.deepEqual(await board.texts("#hilo .msg.proposal .cuerpo"), ["propongo algo"]);
  }),
);

test(
  "a failed post keeps the text and key for Enter; an edit or a mention makes a new key",
  withBoard({ seed: onePlan }, async (board) => {
    await board.harness.script("conv-post", { status: 409, body: { error: "Se agotó el margen de intervenciones." } });
    await type(board, "hola");
    await enter(board);
    assert.equal(await board.el("#enviar-error").textContent(), "Se agotó el margen de intervenciones." + RETRY);
    assert.equal(await board.el("#texto").inputValue(), "hola");
    await board.harness.script("conv-post", { status: 409, body: { error: "otra vez" } });
    await enter(board);
    await board.harness.script("conv-post", { status: 409, body: { error: "y otra" } });
    await board.el("#texto").press("!");
    await enter(board);
    await board.harness.script("conv-post", { status: 409, body: { error: "y otra más" } });
    await board.el("#texto").press(" ");
    await board.el("#texto").pressSequentially("@ec");
    await board.el("#texto").press("Enter"); // accepts the offer
    await enter(board);
    const keys = board.accountCalls("conv-post").map((c) => c.payload.key);
    assert.equal(keys.length, 4);
    assert.equal(keys[0], keys[1]);
    assert.notEqual(keys[2], keys[1]);
    assert.notEqual(keys[3], keys[2]);
    assert.equal(board.accountCalls("conv-post")[3].payload.text, "hola! @eco1");
  }),
);

test(
  "a post accepted whose pass failed is retried with the same key and kind message, and posted once",
  withBoard({ seed: onePlan }, async (board) => {
    await board.el("#tipo").selectOption("objection");
    await board.harness.script("map", { drop: true });
    await type(board, "objeto");
    await enter(board);
    assert.equal(await board.el("#enviar-error").textContent(), "No se pudo contactar el servidor." + RETRY);
    await enter(board);
    const sent = board.accountCalls("conv-post").map((c) => c.payload);
    assert.equal(sent.length, 2);
    assert.equal(sent[0].key, sent[1].key);
    assert.deepEqual([sent[0].kind, sent[1].kind], ["objection", "message"]);
    const stored = await board.harness.get("/board/conversation?id=plan");
    assert.equal(stored.messages.filter((m) => m.text === "objeto").length, 1);
  }),
);

test(
  "recording a decision and opening a round disable the buttons while they run; failures reach the notice",
  withBoard({ seed: onePlan }, async (board) => {
    const moderate = board.el("#moderar");
    await board.el("#moderar summary").click();
    const buttons = board.el("#decidir button");
    // An empty decision only moves the focus.
    await board.el("#decidir button[type=submit]").click();
    assert.equal(await board.el("#decision").evaluate((e) => document.activeElement === e), true);
    assert.equal(board.accountCalls("conv-decide").length, 0);

    await board.el("#decision").fill("  Usamos la opción B.  ");
    await board.hold("conv-decide");
    await board.el("#decidir button[type=submit]").click();
    await board.settle();
    assert.deepEqual(await buttons.evaluateAll((list) => list.map((b) => b.disabled)), [true, true]);
    await board.release();
    assert.deepEqual(await buttons.evaluateAll((list) => list.map((b) => b.disabled)), [false, false]);
    assert.deepEqual(board.accountCalls("conv-decide")[0].payload, { id: "plan", text: "Usamos la opción B." });
    assert.equal(await board.el("#decision").inputValue(), "");
    assert.deepEqual(await board.texts("#hilo .msg.decision .cuerpo"), ["Usamos la opción B."]);

    await board.el("#decision").fill("otra");
    await board.el("#decidir button[type=submit]").click();
    await board.settle();
    assert.equal(await board.el("#aviso").textContent(), "La conversación ya está decidida.");
    assert.equal(await board.el("#decision").inputValue(), "otra");

    await board.el("#nueva-ronda").click();
    await board.settle();
    assert.deepEqual(board.accountCalls("conv-round")[0].payload, { id: "plan" });
    assert.equal(await board.el("#aviso").isVisible(), false);
    assert.equal(await moderate.evaluate((d) => d.open), true);
  }),
);

test(
  "a round answered with nothing (an empty 200, a 204) is open: no notice, and the buttons are free again",
  withBoard({ seed: onePlan }, async (board) => {
    await board.el("#moderar summary").click();
    for (const status of [200, 204]) {
      await board.harness.script("conv-round", { status, body: "", raw: true });
      await board.el("#nueva-ronda").click();
      await board.settle();
      assert.equal(await board.el("#aviso").isVisible(), false, String(status));
      assert.equal(await board.el("#nueva-ronda").isDisabled(), false, String(status));
    }
    assert.equal(board.accountCalls("conv-round").length, 2);
  }),
);

async function openCreation(board) {
  const box = board.el("#crear");
  if (!(await box.evaluate((d) => d.open))) await board.el("#crear summary").click();
}

async function tick(board, alias) {
  await board.ui.getByRole("checkbox", { name: alias, exact: true }).check();
}

const CHECKS = [
  { name: "empty title", fill: { title: "  " }, error: "Escribe un título.", focus: "c-titulo" },
  { name: "a title with no letter", fill: { title: "¡¿?!" }, error: "El ID admite minúsculas, números y guiones (máx. 40).", focus: "c-id" },
  { name: "an id with capitals", fill: { title: "Plan", id: "Plan" }, error: "El ID admite minúsculas, números y guiones (máx. 40).", focus: "c-id" },
  { name: "two agents without a leader", fill: { title: "Plan", tick: ["bot1", "bot2"] }, error: "Elige el agente líder: coordina y registra la decisión.", focus: "c-lider" },
  { name: "turns 8.5", fill: { title: "Plan", turns: "8.5" }, error: "Las intervenciones por mensaje van de 0 (sin límite) a 200.", focus: "c-turnos" },
  { name: "turns 201", fill: { title: "Plan", turns: "201" }, error: "Las intervenciones por mensaje van de 0 (sin límite) a 200.", focus: "c-turnos" },
  // Typed text the number field cannot read: its value reads as empty.
  { name: "turns 1e", fill: { title: "Plan", turns: "1e" }, error: "Las intervenciones por mensaje van de 0 (sin límite) a 200.", focus: "c-turnos" },
  { name: "turns -", fill: { title: "Plan", turns: "-" }, error: "Las intervenciones por mensaje van de 0 (sin límite) a 200.", focus: "c-turnos" },
];

test(
  "creation checks run in order, each with its text and focus; nothing is sent",
  withBoard(
    {
      seed: async (h) => {
        for (const a of ["bot1", "bot2"]) await agent(h, a);
      },
    },
    async (board) => {
      await openCreation(board);
      for (const c of CHECKS) {
        await board.el("#c-titulo").fill(c.fill.title);
        await board.el("#c-id").fill(c.fill.id ?? "");
        await board.el("#c-turnos").fill("");
        await board.el("#c-turnos").pressSequentially(c.fill.turns ?? "8");
        for (const box of await board.ui.locator("#c-miembros input").all()) await box.uncheck();
        for (const alias of c.fill.tick ?? []) await tick(board, alias);
        await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
        await board.settle();
        assert.equal(await board.el("#crear-error").textContent(), c.error, c.name);
        assert.equal(await board.evaluate(() => document.activeElement.id), c.focus, c.name);
      }
      assert.equal(board.accountCalls("conv-create").length, 0);
    },
  ),
);

test(
  "21 members are refused without moving the focus",
  withBoard(
    {
      seed: async (h) => {
        for (let i = 1; i <= 21; i++) await h.post("/board/human", { alias: `p${i}` });
      },
    },
    async (board) => {
      await openCreation(board);
      await board.el("#c-titulo").fill("Grande");
      for (const box of await board.ui.locator("#c-miembros input").all()) await box.check();
      await board.el("#c-titulo").focus();
      await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
      await board.settle();
      assert.equal(await board.el("#crear-error").textContent(), "Una conversación admite hasta 20 participantes.");
      assert.equal(await board.evaluate(() => document.activeElement.textContent), "Crear y moderar");
    },
  ),
);

test(
  "the leader: one agent is chosen by itself, a second clears it, the user's choice stays",
  withBoard(
    {
      seed: async (h) => {
        for (const a of ["bot1", "bot2", "bot3"]) await agent(h, a);
        await h.post("/board/human", { alias: "luis" });
      },
    },
    async (board) => {
      await openCreation(board);
      const leader = board.el("#c-lider");
      assert.equal(await leader.isDisabled(), true);
      await tick(board, "luis");
      assert.equal(await leader.isDisabled(), true);
      await tick(board, "bot1");
      assert.equal(await leader.inputValue(), "bot1");
      assert.equal(await leader.evaluate((s) => s.dataset.auto), "1");
      await tick(board, "bot2");
      assert.equal(await leader.inputValue(), "");
      assert.deepEqual(await board.texts("#c-lider option"), ["— Elige el líder —", "bot1", "bot2"]);
      await leader.selectOption("bot2");
      await tick(board, "bot3");
      assert.equal(await leader.inputValue(), "bot2");
    },
  ),
);

test(
  "the id follows the title until typed; a creation is sent, resets the form and is chosen",
  withBoard(
    {
      seed: async (h) => {
        await onePlan(h);
        await agent(h, "bot2");
      },
    },
    async (board) => {
      await openCreation(board);
      await board.el("#c-titulo").fill("Diseño de la API");
      assert.equal(await board.el("#c-id").inputValue(), "diseno-de-la-api");
      const long = "Una conversación con un título largo ab cd";
      await board.el("#c-titulo").fill(long);
      assert.equal(await board.el("#c-id").inputValue(), "una-conversacion-con-un-titulo-largo-ab-");
      await board.el("#c-id").fill("mio");
      await board.el("#c-titulo").fill("Otro");
      assert.equal(await board.el("#c-id").inputValue(), "mio");
      await board.el("#c-id").fill("");
      await board.el("#c-titulo").fill(long);
      await tick(board, "eco1");
      await tick(board, "bot2");
      await board.el("#c-lider").selectOption("bot2");
      await board.el("#c-turnos").fill("");
      await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
      await board.settle();
      assert.deepEqual(board.accountCalls("conv-create")[0].payload, {
        id: "una-conversacion-con-un-titulo-largo-ab-",
        title: long,
        members: ["eco1", "bot2"],
        leader: "bot2",
        maxTurns: 0,
        kind: "debate",
      });
      assert.equal(await board.el("#crear").evaluate((d) => d.open), false);
      assert.equal(await board.el("#c-titulo").inputValue(), "");
      assert.equal(await board.el("#c-turnos").inputValue(), "8");
      assert.equal(await board.el("#c-miembros input:checked").count(), 0);
      assert.equal(await board.el("#conv").inputValue(), "una-conversacion-con-un-titulo-largo-ab-");
      assert.deepEqual(board.accountCalls("conv-read").at(-1).payload, { id: "una-conversacion-con-un-titulo-largo-ab-" });
    },
  ),
);

test(
  "a creation whose next pass fails closes the box and says so in the notice, until a pass succeeds",
  withBoard({ seed: onePlan }, async (board) => {
    await openCreation(board);
    await board.el("#c-titulo").fill("Nueva");
    await board.harness.script("map", { status: 500, body: { error: "Fallo del mapa tras crear." } });
    await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
    await board.settle();
    assert.equal(board.accountCalls("conv-create").length, 1);
    assert.equal(await board.el("#crear").evaluate((d) => d.open), false);
    assert.equal(await board.el("#aviso").textContent(), "Fallo del mapa tras crear.");
    assert.equal(await board.el("#aviso").isVisible(), true);

    await board.advance(2500);
    assert.equal(await board.el("#aviso").isVisible(), false);
    assert.equal(await board.el("#conv").inputValue(), "nueva");
    await openCreation(board);
    assert.equal(await board.el("#crear-error").isVisible(), false);
    assert.equal(await board.el("#crear-error").textContent(), "");
  }),
);

test(
  "a creation resets the member boxes on the page, also when a pass rebuilt the list meanwhile",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "bot1");
        await agent(h, "bot2");
      },
    },
    async (board) => {
      await openCreation(board);
      await board.el("#c-titulo").fill("Plan");
      await tick(board, "bot1");
      await board.hold("conv-create");
      await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
      await board.settle();
      // A new agent of the account: the pass rebuilds the list, bot1 ticked again.
      await agent(board.harness, "bot3");
      await board.advance(2500);
      assert.deepEqual(await board.texts("#c-miembros label"), [" bot1", " bot2", " bot3"]);
      await board.release();
      assert.equal(board.accountCalls("conv-create").length, 1);
      assert.equal(await board.el("#c-miembros input:checked").count(), 0);
      assert.deepEqual(await board.texts("#c-lider option"), ["— Marca primero los agentes —"]);
      assert.equal(await board.el("#c-lider").isDisabled(), true);
    },
  ),
);

test(
  "a work group sends no turns, even when the field is invalid; a service refusal shows under the form",
  withBoard({ seed: onePlan }, async (board) => {
    await openCreation(board);
    await board.el("#c-titulo").fill("Grupo");
    await board.el("#c-turnos").fill("999");
    await board.el("#c-grupo").check();
    assert.equal(await board.el("#c-turnos").isDisabled(), true);
    await board.harness.script("conv-create", { status: 409, body: { error: "Ese ID ya existe." } });
    await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
    await board.settle();
    assert.deepEqual(board.accountCalls("conv-create")[0].payload, { id: "grupo", title: "Grupo", members: [], kind: "group" });
    assert.equal(await board.el("#crear-error").textContent(), "Ese ID ya existe.");
    assert.equal(await board.ui.getByRole("button", { name: "Crear y moderar" }).isEnabled(), true);
  }),
);
