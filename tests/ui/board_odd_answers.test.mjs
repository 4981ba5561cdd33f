// The board under answers of odd shapes: message kinds it does not know,
// entries of a read that are not message records or come out of order,
// entries of the map's conversation list that are not records, and a fault
// while drawing a pass. Every message still shows, passes go on, and the
// notice never carries the engine's English text.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";

after(closeBrowser);

// A kind that cannot be a class name, kinds that name members every object
// inherits, and a known one after them.
const KINDS = [
  { kind: "nota importante", classes: "msg message", tag: null },
  { kind: "constructor", classes: "msg message", tag: null },
  { kind: "toString", classes: "msg message", tag: null },
  { kind: "__proto__", classes: "msg message", tag: null },
  { kind: "proposal", classes: "msg proposal", tag: "propuesta" },
];

function items(board) {
  return board.el("#hilo .msg").evaluateAll((list) =>
    list.map((m) => ({
      classes: m.className,
      tag: m.querySelector(".tipo")?.textContent ?? null,
      text: m.querySelector(".cuerpo").textContent,
    })),
  );
}

test(
  "a kind the page does not know shows as a plain message, and later messages keep coming",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1", "claude", "claude-sonnet");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
        for (const c of KINDS) await message(h, "plan", "eco1", `de tipo ${c.kind}`, c.kind);
      },
    },
    async (board) => {
      const shown = await items(board);
      assert.deepEqual(
        shown,
        KINDS.map((c) => ({ classes: c.classes, tag: c.tag, text: `de tipo ${c.kind}` })),
      );
      await message(board.harness, "plan", "eco1", "después", "nota importante");
      await message(board.harness, "plan", "eco1", "y otro");
      await board.advance(2500);
      assert.deepEqual((await items(board)).slice(-2).map((m) => m.text), ["después", "y otro"]);
      assert.equal(await board.el("#aviso").isVisible(), false);
    },
  ),
);

// The first read of a conversation whose service holds #1 to #5 answers the
// entries below; the next pass asks after the highest seq shown, and every
// message shows once.
const record = (seq) => ({ seq, from: "eco1", kind: "message", text: `n${seq}`, round: 1, at: "" });
const READS = [
  { name: "a null between two messages", entries: [record("1"), null, record("2")], after: "2", shown: [1, 2, 3, 4, 5] },
  {
    name: "entries that are not message records",
    entries: ["texto", 42, [], {}, { seq: null }, { seq: "" }, { seq: "1e3" }, { seq: "-1" }, { seq: 2.5 }, record("1")],
    after: "1",
    shown: [1, 2, 3, 4, 5],
  },
  { name: "seqs out of order", entries: ["1", "2", "3", "5", "4"].map(record), after: "5", shown: [1, 2, 3, 5, 4] },
  { name: "a seq twice", entries: ["1", "2", "2", "3"].map(record), after: "3", shown: [1, 2, 3, 4, 5] },
  { name: "a seq past the safe integers", entries: [record("1"), record("2"), record("9007199254740993")], after: "2", shown: [1, 2, 3, 4, 5] },
  { name: "seqs as numbers", entries: [record(1), record(2)], after: "2", shown: [1, 2, 3, 4, 5] },
];

for (const c of READS) {
  test(
    `a read with ${c.name} hides nothing and moves the cursor to the highest seq shown`,
    withBoard(
      {
        seed: async (h) => {
          await agent(h, "eco1");
          await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
          await h.post("/board/messages", { conversation: "plan", from: "eco1", count: 5 });
          await h.script("conv-read", { body: { conversation: { id: "plan", participants: [] }, messages: c.entries } });
        },
      },
      async (board) => {
        await board.advance(2500);
        assert.deepEqual(board.accountCalls("conv-read")[1].payload, { id: "plan", after: c.after });
        const seqs = await board.el("#hilo .msg .cuando").evaluateAll((list) => list.map((m) => Number(/^#(\d+)/.exec(m.textContent)[1])));
        assert.deepEqual(seqs, c.shown);
        assert.equal(await board.el("#aviso").isVisible(), false);
      },
    ),
  );
}

// The map's own conversation is listed after entries that are not records
// with an id; with none of those left the board has nothing to choose.
const LISTS = [
  {
    name: "odd entries before a real one",
    entries: [null, 7, "plan", {}, { id: "" }, { title: "sin id" }],
    withReal: true,
    options: ["Plan · grupo"],
    reads: true,
  },
  {
    name: "only odd entries",
    entries: [null, { id: 5, title: "número" }],
    withReal: false,
    options: ["Sin conversaciones: crea una abajo"],
    reads: false,
  },
];

for (const c of LISTS) {
  test(
    `the conversation list: ${c.name} are skipped, every pass goes on`,
    withBoard(
      {
        seed: async (h) => {
          await agent(h, "eco1");
          await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
          await message(h, "plan", "eco1", "hola");
          const real = { id: "plan", title: "Plan", kind: "group", state: "open" };
          await h.script("map", {
            always: true,
            body: { me: "ana", agents: [], events: [], conversations: c.withReal ? [...c.entries, real] : c.entries },
          });
        },
      },
      async (board) => {
        await board.advance(2500);
        assert.deepEqual(await board.texts("#conv option"), c.options);
        assert.equal(await board.el("#aviso").isVisible(), false);
        assert.deepEqual(await board.texts("#hilo .msg .cuerpo"), c.withReal ? ["hola"] : []);
        assert.equal(await board.el("#hilo .vacio").count(), c.withReal ? 0 : 1);
        assert.deepEqual(board.accountCalls("conv-read").slice(0, 2).map((r) => r.payload), c.reads ? [{ id: "plan" }, { id: "plan", after: "1" }] : []);
      },
    ),
  );
}

// Runs in the board's frame before its scripts: Pixel, once its script sets
// it, fails like the engine on sprites of the echo group's colour once the
// test sets window.breakSprites (the thread's figures included: the map's
// cards keep theirs through a pass).
function breakSpriteOfRoto() {
  if (!location.pathname.startsWith("/orquestador")) return;
  let wrapped;
  Object.defineProperty(window, "Pixel", {
    configurable: true,
    get: () => wrapped,
    set: (real) => {
      wrapped = Object.freeze({
        ...real,
        sprite(name, color, size) {
          if (color === "#8fa3c7" && window.breakSprites) {
            throw new TypeError("Cannot read properties of null (reading 'alias')");
          }
          return real.sprite(name, color, size);
        },
        spriteInView(name, color, size, scroller) {
          if (color === "#8fa3c7" && window.breakSprites) {
            throw new TypeError("Cannot read properties of null (reading 'alias')");
          }
          return real.spriteInView(name, color, size, scroller);
        },
      });
    },
  });
}

test(
  "a fault of the page while drawing a pass shows the system's words, not the engine's",
  withBoard(
    {
      init: breakSpriteOfRoto,
      seed: async (h) => {
        await agent(h, "eco1", "echo");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
      },
    },
    async (board) => {
      await board.evaluate(() => (window.breakSprites = true));
      await message(board.harness, "plan", "eco1", "rompe");
      await board.advance(2500);
      assert.equal(await board.el("#aviso").textContent(), "Respuesta inesperada del servidor.");
      // The fault itself is logged for whoever debugs the page.
      const faults = board.shell.faults.splice(0);
      assert.equal(faults.length, 1, faults.join("\n"));
      assert.match(faults[0], /^console error: TypeError/);
    },
  ),
);
