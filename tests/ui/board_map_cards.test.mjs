// The conversation's participant cards (the state table, the absent forms,
// who gets a card, rebuilding only on a changed signature), the return box
// and the event list.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, closeBrowser, until } from "./lib/shell.mjs";
import { withBoard, conversation, agent } from "./lib/board.mjs";
import { seen, activity, event, nextPass, cards, holdWalks } from "./lib/map.mjs";

after(closeBrowser);

// The messengers the board sends are held where they start: one that
// arrives gives its card a passing reaction class, and on a busy machine a
// walk ends in real time while the page's clock stands still.

// Each participant's situation and the card it gets.
const CARDS = [
  { alias: "piensa", act: ["thinking", "plan", "leyendo"], className: "tarjeta pensando", result: "pensando…", note: "leyendo" },
  { alias: "entrega", act: ["replying", "plan"], className: "tarjeta pensando", result: "entregando…", note: "" },
  { alias: "pasa", act: ["passed", "plan"], className: "tarjeta paso", result: "· pasó", note: "" },
  { alias: "falla", act: ["error", "plan", "sin cuota"], className: "tarjeta error", result: "✖ error", note: "sin cuota" },
  { alias: "reciente", delivered: 3599, className: "tarjeta entrego", result: "✓ entregó", note: "" },
  { alias: "antigua", delivered: 3600, className: "tarjeta espera", result: "en espera", note: "" },
  // Thinking elsewhere: waiting here, yet counted among the active ones.
  { alias: "fuera-de-aqui", act: ["thinking", "otra"], className: "tarjeta espera", result: "en espera", note: "" },
  {
    alias: "caido",
    act: ["thinking", "plan", "a medias"],
    seen: 600,
    className: "tarjeta espera fuera",
    result: "○ runner detenido · sin respuesta",
    note: "visto hace 10 min · a medias",
    title: "caido: sin señal del runner desde hace 10 min",
  },
  {
    alias: "caido-entrego",
    delivered: 30,
    seen: 600,
    className: "tarjeta entrego fuera",
    result: "○ runner detenido · entregó",
    note: "visto hace 10 min",
  },
  { alias: "caido-error", act: ["error", "plan"], seen: 600, className: "tarjeta error fuera", result: "○ runner detenido · error" },
  { alias: "caido-paso", act: ["passed", "plan"], seen: 600, className: "tarjeta paso fuera", result: "○ runner detenido · pasó" },
  { alias: "nunca", seen: null, className: "tarjeta espera fuera", result: "○ runner detenido · en espera", note: "visto " },
  { alias: "luis", human: true, className: "tarjeta espera humano", result: "persona", note: "" },
  // Listed by the conversation but not by the account: built from its record, absent.
  { alias: "fantasma", missing: true, className: "tarjeta espera fuera humano", result: "○ runner detenido · persona", note: "visto " },
];

async function seedCards(h) {
  await agent(h, "lider", "claude", "claude-sonnet-4");
  await seen(h, "lider", 5);
  await h.post("/board/human", { alias: "luis" });
  for (const c of CARDS) {
    if (c.human || c.missing) continue;
    await agent(h, c.alias, "codex", "gpt-5");
  }
  await conversation(h, {
    id: "plan",
    title: "Plan",
    kind: "debate",
    members: ["lider", ...CARDS.map((c) => c.alias)],
    leader: "lider",
    maxTurns: 8,
  });
  for (const c of CARDS) {
    if (c.missing) continue;
    if (c.seen !== null) await seen(h, c.alias, c.seen ?? 5);
    if (c.act) await activity(h, c.alias, c.act[0], c.act[1], c.act[2] ?? "");
    if (c.delivered !== undefined) {
      await event(h, { conversation: "plan", actor: c.alias, type: "reply.delivered", detail: "message", secsAgo: c.delivered });
    }
  }
}

test(
  "cards: one row of the state table each, the absent forms, and who gets a card",
  withBoard({ seed: seedCards, init: holdWalks }, async (board) => {
    const shown = await cards(board);
    // The person who created the conversation (ana) has no card.
    assert.deepEqual(shown.map((c) => c.alias), ["lider", ...CARDS.map((c) => c.alias)]);
    const byAlias = Object.fromEntries(shown.map((c) => [c.alias, c]));
    for (const c of CARDS) {
      const card = byAlias[c.alias];
      assert.equal(card.className, c.className, `${c.alias} classes`);
      assert.equal(card.result, c.result, `${c.alias} result`);
      if (c.note !== undefined) assert.equal(card.note, c.note, `${c.alias} note`);
      if (c.title) assert.equal(card.title, c.title, `${c.alias} tooltip`);
    }
    assert.equal(byAlias.piensa.title, "piensa conectado");
    assert.equal(byAlias.lider.head, "Claude · ★\u00a0líder◆");
    assert.equal(byAlias.piensa.head, "OpenAI · Codex◆");
    assert.equal(byAlias.luis.head, "Personas◇");
    assert.equal(byAlias.luis.model, "persona");
    assert.equal(byAlias.piensa.model, "gpt-5");
    // Thinking and present, here or elsewhere.
    assert.equal(await board.el("#n-activos").textContent(), "2");
    // Each card carries its agent's colour (luis took orange before lider
    // came, so lider takes green); the alias is written in it.
    const colours = await board.el("#tarjetas .tarjeta").evaluateAll((nodes) =>
      nodes.slice(0, 2).map((n) => [n.style.getPropertyValue("--agente"), n.querySelector(".alias").style.color]),
    );
    assert.deepEqual(colours, [
      ["#5fd38d", "rgb(95, 211, 141)"],
      ["#6aa8ff", "rgb(106, 168, 255)"],
    ]);
    assert.equal(
      await board.el("#retorno-texto").textContent(),
      "@caido-entrego entregó · el orquestador recibe y revisa · hace 30 s",
    );
  }),
);

test(
  "cards: an agent that created the conversation has a card; a change of state is shown in the same elements",
  withBoard(
    {
      init: holdWalks,
      seed: async (h) => {
        await agent(h, "creador", "echo");
        await agent(h, "otro", "echo");
        await seen(h, "creador", 5);
        await seen(h, "otro", 5);
        await conversation(h, { id: "plan", title: "Plan", createdBy: "creador", members: ["otro", "ana"] });
      },
    },
    async (board) => {
      // A person who did not create it has a card too.
      assert.deepEqual((await cards(board)).map((c) => c.alias), ["creador", "otro", "ana"]);
      await board.evaluate(() => {
        for (const card of document.querySelectorAll("#tarjetas .tarjeta")) card.marca = true;
      });
      const marked = () => board.evaluate(() => [...document.querySelectorAll("#tarjetas .tarjeta")].map((c) => c.marca === true));

      // Times move and messages arrive: the signature stays, so do the elements.
      await board.harness.post("/board/message", { conversation: "plan", from: "ana", text: "hola" });
      await nextPass(board);
      await nextPass(board);
      assert.deepEqual(await marked(), [true, true, true]);

      // A change of state is shown in the same card: cards made again at
      // every change of a busy agent's state piled up in WebKit.
      await activity(board.harness, "otro", "thinking", "plan", "leyendo");
      await nextPass(board);
      assert.deepEqual(await marked(), [true, true, true]);
      const [, otro] = await cards(board);
      assert.deepEqual([otro.className, otro.note, otro.result], ["tarjeta pensando", "leyendo", "pensando…"]);
    },
  ),
);

// Time alone goes by: a present agent is seen again now and then, nothing
// else changes. The page's clock and the service's move together; the agents
// in `present` were seen 5 s before the service's new time.
async function timePasses(board, ms, present) {
  await board.harness.post("/service/advance", { secs: ms / 1000 });
  for (const alias of present) await seen(board.harness, alias, 5);
  await board.page.clock.runFor(ms);
  await board.settle();
}

test(
  "cards: ages and a delivery's freshness follow the clock without any other change",
  withBoard(
    {
      init: holdWalks,
      seed: async (h) => {
        await agent(h, "apagada", "echo");
        await agent(h, "autora", "echo");
        await conversation(h, { id: "plan", title: "Plan", members: ["apagada", "autora"] });
        await seen(h, "apagada", 2);
        await activity(h, "apagada", "offline", "plan", "", 2);
        await seen(h, "autora", 5);
        await event(h, { conversation: "plan", actor: "autora", type: "reply.delivered", detail: "message" });
      },
    },
    async (board) => {
      const shown = async () => Object.fromEntries((await cards(board)).map((c) => [c.alias, c]));
      const agesOf = (card) => [card.note, card.title];
      const returnBox = () => board.el("#retorno-texto").textContent();
      let now = await shown();
      assert.deepEqual(agesOf(now.apagada), ["visto hace 2 s", "apagada: sin señal del runner desde hace 2 s"]);
      assert.equal(now.autora.result, "✓ entregó");

      await timePasses(board, 13 * 60 * 1000, ["autora"]);
      now = await shown();
      assert.deepEqual(agesOf(now.apagada), ["visto hace 13 min", "apagada: sin señal del runner desde hace 13 min"]);
      // The same age as the list of available agents tells, and the return box's.
      const listed = await board.el("#grupos .agente").evaluateAll((items) => items.map((i) => i.title));
      assert.ok(listed.includes("apagada · visto hace 13 min"), listed.join(" | "));
      assert.equal(await returnBox(), "@autora entregó · el orquestador recibe y revisa · hace 13 min");
      assert.deepEqual([now.autora.className, now.autora.result], ["tarjeta entrego", "✓ entregó"]);

      // An hour after the delivery its card no longer says it delivered.
      await timePasses(board, 48 * 60 * 1000, ["autora"]);
      now = await shown();
      assert.deepEqual([now.autora.className, now.autora.result], ["tarjeta espera", "en espera"]);
      assert.deepEqual(agesOf(now.apagada), ["visto hace 1 h", "apagada: sin señal del runner desde hace 1 h"]);
    },
  ),
);

// A Codex leader's head, "OpenAI · Codex · ★ líder", takes two lines of its
// card in the window's smallest size: it wraps before the star, never between
// the star and its word.
test(
  "cards: a leader's head that wraps keeps «★ líder» on one line",
  withBoard(
    {
      init: holdWalks,
      seed: async (h) => {
        await agent(h, "redactora", "codex", "gpt-5");
        await agent(h, "eco", "echo");
        await seen(h, "redactora", 5);
        await seen(h, "eco", 5);
        await conversation(h, { id: "plan", title: "Plan", members: ["redactora", "eco"], leader: "redactora" });
      },
    },
    async (board) => {
      await board.page.setViewportSize(NARROW);
      await board.settle();
      const head = board.el('#tarjetas .tarjeta[data-alias="redactora"] .cab .prov');
      // The line each character of the head's text lies on, by its top.
      const lines = await head.evaluate((prov) => {
        const text = [...prov.querySelectorAll("span")].map((s) => s.firstChild).find((t) => t && t.data.includes("líder"));
        const top = (at) => {
          const range = document.createRange();
          range.setStart(text, at);
          range.setEnd(text, at + 1);
          return range.getBoundingClientRect().top;
        };
        return { text: text.data, first: top(0), star: top(text.data.indexOf("★")), word: top(text.data.indexOf("líder")) };
      });
      // The same words for a reader, whatever blank joins them.
      assert.equal(lines.text.replace(/\s/g, " "), "OpenAI · Codex · ★ líder");
      assert.ok(lines.first < lines.word, `the head wraps: ${JSON.stringify(lines)}`);
      assert.equal(lines.star, lines.word, "the star and its word share a line");
    },
  ),
);

// One agent thinking in "plan", where it leads, and a plain member of "otra":
// each switch shows the chosen conversation's state and role.
const SWITCHES = [
  { choose: "otra", className: "tarjeta espera", head: "Claude◆", result: "en espera" },
  { choose: "plan", className: "tarjeta pensando", head: "Claude · ★\u00a0líder◆", result: "pensando…" },
];

test(
  "cards: a switch of conversation shows the chosen one's state and role",
  withBoard(
    {
      init: holdWalks,
      seed: async (h) => {
        await agent(h, "uno", "claude");
        await seen(h, "uno", 5);
        await conversation(h, { id: "plan", title: "Plan", members: ["uno"], leader: "uno" });
        await conversation(h, { id: "otra", title: "Otra", members: ["uno"] });
        await activity(h, "uno", "thinking", "plan");
      },
    },
    async (board) => {
      for (const c of SWITCHES) {
        await board.el("#conv").selectOption(c.choose);
        await board.settle();
        const [shown] = await cards(board);
        assert.deepEqual([shown.className, shown.head, shown.result], [c.className, c.head, c.result], c.choose);
      }
    },
  ),
);

const list = (board) =>
  board.el("#registro li").evaluateAll((items) =>
    items.map((li) => [li.querySelector(".quien").textContent, li.querySelector(".que").textContent, li.className]),
  );

// Events of the chosen conversation (and account-wide ones) with what the
// list says of them, in the order they are seeded.
const FIRST = [
  ["bot", "agent.thinking", "leyendo", "piensa · leyendo"],
  ["bot", "agent.replying", "", "entrega"],
  ["bot", "agent.idle", "sin trabajo", "en espera"],
  ["bot", "agent.passed", "", "pasa: sin aporte nuevo"],
  ["bot", "agent.error", "sin cuota", "error · sin cuota"],
  ["bot", "agent.offline", "", "se desconectó"],
  ["bot", "reply.delivered", "proposal", "entregó su intervención · propuesta"],
  ["bot", "reply.delivered", "message", "entregó su intervención"],
  ["ana", "message.created", "objection", "escribió · objeción"],
  ["bot", "discussion.decided", "Usamos JSON.", "registró la decisión · Usamos JSON."],
  ["bot", "round.limit", "", "ronda agotada"],
  ["ana", "round.opened", "2", "abrió otra ronda · 2"],
  ["ana", "participant.added", "luis", "sumó a luis"],
];
const LATER = [
  ["bot", "agent.wake", "otro", "pidió levantar a otro", ""],
  ["nadie", "tipo.desconocido", "x", "tipo.desconocido · x", "plan"],
  ["ana", "message.created", "decision", "escribió · DECISIÓN", "plan"],
];

test(
  "event list: every label and detail, a raw unknown type, the blank joins, and new rows from the second list on",
  withBoard(
    {
      init: holdWalks,
      seed: async (h) => {
        await agent(h, "bot", "claude");
        await conversation(h, { id: "plan", title: "Plan", members: ["bot"] });
        await conversation(h, { id: "otra", title: "Otra", members: ["bot"] });
        for (const [actor, type, detail] of FIRST) await event(h, { conversation: "plan", actor, type, detail });
        await event(h, { conversation: "otra", actor: "bot", type: "agent.idle" });
      },
    },
    async (board) => {
      // The creation of "plan", then the thirteen: fourteen rows, none new.
      assert.deepEqual(await list(board), [
        ["ana", "creó la conversación · Plan", ""],
        ...FIRST.map(([actor, , , text]) => [actor, text, ""]),
      ]);
      const colours = await board.el("#registro .quien").evaluateAll((q) => q.slice(0, 2).map((n) => n.style.color));
      assert.deepEqual(colours, ["rgb(242, 177, 52)", "rgb(255, 158, 87)"]);
      assert.ok(
        await board.el("#registro").evaluate((l) => l.scrollHeight > l.clientHeight && l.scrollTop + l.clientHeight >= l.scrollHeight - 1),
        "scrolled to its end",
      );
      // The list scrolls by keyboard.
      const top = () => board.el("#registro").evaluate((l) => l.scrollTop);
      await board.el("#registro").focus();
      // The browser may animate a keyboard scroll: wait for it to get there.
      await board.page.keyboard.press("Home");
      await until(async () => (await top()) === 0, "the list to scroll to its start");
      await board.page.keyboard.press("End");
      await until(async () => (await top()) > 0, "the list to scroll to its end");

      for (const [actor, type, detail, , conversation] of LATER) await event(board.harness, { conversation, actor, type, detail });
      await nextPass(board);
      const rows = await list(board);
      assert.equal(rows.length, 14);
      assert.deepEqual(rows.slice(-4), [
        ["ana", "sumó a luis", ""],
        ...LATER.map(([actor, , , text]) => [actor, text, "nuevo"]),
      ]);
      assert.equal(rows.filter((r) => r[2] === "nuevo").length, 3);
      // An actor the snapshot does not list keeps the list's own colour.
      const unknown = await board.el("#registro .quien").evaluateAll((q) => q.filter((n) => n.textContent === "nadie").map((n) => n.style.color));
      assert.deepEqual(unknown, [""]);
    },
  ),
);
