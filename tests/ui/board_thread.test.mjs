// The conversation thread and selector: message items by kind and author,
// the light Markdown (tables, headings, code, bold) built from text nodes
// only, the 80 px rule, and the selector's options.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";

after(closeBrowser);

// Each message's body as a list of blocks, each block as its class and its
// children (element tag with text, or "#text" with text).
function bodies(board) {
  return board.el("#hilo .msg .cuerpo").evaluateAll((items) =>
    items.map((body) =>
      [...body.children].map((block) => ({
        block: block.className,
        parts:
          block.className === "tabla"
            ? [...block.querySelectorAll("tr")].map((tr) => [...tr.children].map((c) => `${c.tagName}:${c.textContent}`))
            : [...block.childNodes].map((n) => `${n.nodeType === 3 ? "#text" : n.tagName}:${n.textContent}`),
      })),
    ),
  );
}

const TEXTS = [
  {
    name: "bold, a blank and code",
    text: "**negrita** `codigo`",
    blocks: [{ block: "parrafo", parts: ["STRONG:negrita", "#text: ", "CODE:codigo"] }],
  },
  {
    name: "a table with a colon-aligned separator, then a plain line",
    text: "| a | b |\n| --- | :-: |\n| 1 | 2 |\nfin",
    blocks: [
      { block: "tabla", parts: [["TH:a", "TH:b"], ["TD:1", "TD:2"]] },
      { block: "parrafo", parts: ["#text:fin"] },
    ],
  },
  {
    name: "a table line without a separator stays text",
    text: "| a | b |\nnada",
    blocks: [{ block: "parrafo", parts: ["#text:| a | b |\nnada"] }],
  },
  {
    name: "a heading, and lines that are not headings",
    text: "# Título\n##### cinco\n#pegado",
    blocks: [
      { block: "titulo-md", parts: ["#text:Título"] },
      { block: "parrafo", parts: ["#text:##### cinco\n#pegado"] },
    ],
  },
  {
    name: "CR LF line ends: a heading, a table and a paragraph of two lines",
    text: "## Plan\r\n| a | b |\r\n|---|---|\r\n| 1 | 2 |\r\nuno\r\ndos",
    blocks: [
      { block: "titulo-md", parts: ["#text:Plan"] },
      { block: "tabla", parts: [["TH:a", "TH:b"], ["TD:1", "TD:2"]] },
      { block: "parrafo", parts: ["#text:uno\ndos"] },
    ],
  },
  {
    name: "markup stays characters",
    text: '<img src=x onerror="alert(1)"> <b>no</b>',
    blocks: [{ block: "parrafo", parts: ['#text:<img src=x onerror="alert(1)"> <b>no</b>'] }],
  },
  {
    name: "spans do not nest and unclosed marks stay",
    text: "**a `b` c** `x",
    blocks: [{ block: "parrafo", parts: ["STRONG:a `b` c", "#text: `x"] }],
  },
];

test(
  "rich text: each message body is built from text nodes, strong, code and table cells",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
        for (const c of TEXTS) await message(h, "plan", "eco1", c.text);
      },
    },
    async (board) => {
      const got = await bodies(board);
      TEXTS.forEach((c, i) => assert.deepEqual(got[i], c.blocks, c.name));
    },
  ),
);

test(
  "message items by kind, author and colour",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1", "claude", "claude-sonnet");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
        await message(h, "plan", "eco1", "propongo", "proposal");
        await message(h, "plan", "eco1", "decidido", "decision");
        await message(h, "plan", "ana", "mío");
        await message(h, "plan", "fantasma", "de nadie");
      },
    },
    async (board) => {
      const items = await board.el("#hilo .msg").evaluateAll((list) =>
        list.map((m) => ({
          classes: m.className,
          sprite: !!m.querySelector(".meta canvas"),
          de: m.querySelector(".de").textContent,
          model: m.querySelector(".modelo-msg")?.textContent ?? null,
          tag: m.querySelector(".tipo")?.textContent ?? null,
          colour: m.style.getPropertyValue("--agente"),
        })),
      );
      assert.deepEqual(items[0], { classes: "msg proposal", sprite: true, de: "eco1", model: "claude-sonnet", tag: "propuesta", colour: "#ff9e57" });
      assert.deepEqual(items[1].tag, "DECISIÓN");
      assert.match(items[2].classes, /\bmio\b/);
      assert.deepEqual(items[3], { classes: "msg message", sprite: false, de: "fantasma", model: null, tag: null, colour: "" });
      assert.match(await board.el("#hilo .msg .meta").first().textContent(), /#\d+ · \d{1,2}:\d\d:\d\d$/);
    },
  ),
);

test(
  "the thread follows new messages within 80 px of its end, and stays put beyond",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
        await h.post("/board/messages", { conversation: "plan", from: "eco1", count: 60 });
      },
    },
    async (board) => {
      const thread = board.el("#hilo");
      const gap = () => thread.evaluate((t) => t.scrollHeight - t.scrollTop - t.clientHeight);
      assert.ok((await gap()) < 2);
      await thread.evaluate((t) => (t.scrollTop = t.scrollHeight - t.clientHeight - 200));
      const kept = await thread.evaluate((t) => t.scrollTop);
      await message(board.harness, "plan", "eco1", "nuevo 1");
      await board.advance(2500);
      assert.equal(await thread.evaluate((t) => t.scrollTop), kept);
      await thread.evaluate((t) => (t.scrollTop = t.scrollHeight - t.clientHeight - 50));
      await message(board.harness, "plan", "eco1", "nuevo 2");
      await board.advance(2500);
      assert.ok((await gap()) < 2);
    },
  ),
);

test(
  "the selector is rebuilt on a state or title change and marks decided conversations",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1");
        await conversation(h, { id: "plan", title: "Plan", kind: "debate", members: ["eco1"] });
        await conversation(h, { id: "otra", title: "Otra", members: ["eco1"] });
      },
    },
    async (board) => {
      assert.deepEqual(await board.texts("#conv option"), ["Plan · debate", "Otra · grupo"]);
      assert.equal(await board.el("#conv").inputValue(), "plan");
      await board.harness.post("/board/state", { conversation: "plan", state: "closed" });
      await board.advance(2500);
      assert.deepEqual(await board.texts("#conv option"), ["Plan · debate · decidida", "Otra · grupo"]);
      assert.equal(await board.el("#conv").inputValue(), "plan");
    },
  ),
);

// A look at «Agentes de esta PC» hides the board with its frame while
// messages keep coming: the thread keeps the follow decision of its last
// visible layout.
const LOOKS = [
  { name: "at its end follows the messages that came meanwhile", up: 0, follows: true },
  { name: "scrolled up stays where the user left it", up: 200, follows: false },
];

for (const c of LOOKS) {
  test(
    `after a look at the agents, a thread ${c.name}`,
    withBoard(
      {
        seed: async (h) => {
          await agent(h, "eco1");
          await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
          await h.post("/board/messages", { conversation: "plan", from: "eco1", count: 60 });
        },
      },
      async (board) => {
        const thread = board.el("#hilo");
        const gap = () => thread.evaluate((t) => t.scrollHeight - t.scrollTop - t.clientHeight);
        await thread.evaluate((t, up) => (t.scrollTop = t.scrollHeight - t.clientHeight - up), c.up);
        const kept = await thread.evaluate((t) => t.scrollTop);
        // Let the scroll event of that move land.
        await board.advance(20);
        const tabs = (name) => board.shell.click(board.page.getByRole("tab", { name }));
        await tabs("Agentes de esta PC");
        await message(board.harness, "plan", "eco1", "uno\ndos\ntres\ncuatro\ncinco\nseis\nsiete\nocho");
        await board.advance(2500);
        await tabs("Conversaciones");
        if (c.follows) await until(async () => (await gap()) < 2, "the thread to reach its end");
        else {
          await board.advance(20);
          assert.equal(await thread.evaluate((t) => t.scrollTop), kept);
        }
        // And so it goes on with the next message.
        await message(board.harness, "plan", "eco1", "otro");
        await board.advance(2500);
        if (c.follows) assert.ok((await gap()) < 2, "follows the next message");
        else assert.equal(await thread.evaluate((t) => t.scrollTop), kept);
      },
    ),
  );
}
