// The conversation thread and selector: message items by kind and author,
// the light Markdown (tables, headings, code, bold) built from text nodes
// only, the 80 px rule, and the selector's options.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";
import { axItemTexts } from "./lib/accessibility.mjs";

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
          colour: getComputedStyle(m).getPropertyValue("--agente").trim(),
          senderColour: getComputedStyle(m.querySelector(".de")).color,
        })),
      );
      assert.deepEqual(items[0], {
        classes: "msg proposal",
        sprite: true,
        de: "eco1",
        model: "claude-sonnet",
        tag: "propuesta",
        colour: "#ff9e57",
        senderColour: "rgb(255, 158, 87)",
      });
      assert.deepEqual(items[1].tag, "DECISIÓN");
      assert.match(items[2].classes, /\bmio\b/);
      const { senderColour: plainSender, ...plain } = items[3];
      assert.deepEqual(plain, { classes: "msg message", sprite: false, de: "fantasma", model: null, tag: null, colour: "" });
      assert.notEqual(plainSender, "rgb(255, 158, 87)");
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
        // The thread's change of size is acted on in the next frame.
        await board.advance(20);
        if (c.follows) await until(async () => (await gap()) < 2, "the thread to reach its end");
        else assert.equal(await thread.evaluate((t) => t.scrollTop), kept);
        // And so it goes on with the next message.
        await message(board.harness, "plan", "eco1", "otro");
        await board.advance(2500);
        if (c.follows) assert.ok((await gap()) < 2, "follows the next message");
        else assert.equal(await thread.evaluate((t) => t.scrollTop), kept);
      },
    ),
  );
}

// A long read: every message enters the thread at once and in order, but
// all except the last 40 wait (`lejos`, one line of plain text that says
// what the message says) until the view comes near them: those in view and
// below it at once, those above it once the view has settled, when the
// message at the top of the view stays where it was while those above it
// take their size.
const LONG = 200;
const LAID_OUT = 40;
const SETTLED_MS = 200;

async function longSeed(h) {
  await agent(h, "eco1", "claude", "claude-sonnet");
  await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
  await conversation(h, { id: "otra", title: "Otra", members: ["eco1"] });
  await h.post("/board/messages", { conversation: "plan", from: "eco1", count: LONG });
  await h.post("/board/messages", { conversation: "otra", from: "eco1", count: 60 });
}

const numbered = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `mensaje ${from + i}`);

// The thread as the reader gets it: what each item says (the body of a drawn
// message, the text after the stamp of a waiting one), which items wait,
// which show a drawn figure, the first item seen at the top and how far
// below the thread's top it sits.
function threadState(board) {
  return board.el("#hilo").evaluate((t) => {
    const items = [...t.children];
    const box = t.getBoundingClientRect();
    const drawn = (canvas) => {
      const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
      return data.some((v) => v !== 0);
    };
    const top = items.findIndex((li) => li.getBoundingClientRect().bottom > box.top + t.clientTop);
    const seen = items.filter((li) => {
      const r = li.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
    const said = (li) => {
      const body = li.querySelector(".cuerpo");
      return body ? body.textContent : li.textContent.replace(/^.*? · \d{1,2}:\d\d:\d\d /, "");
    };
    return {
      texts: items.map(said),
      waiting: items.flatMap((li, i) => (li.classList.contains("lejos") ? [i] : [])),
      plain: items.flatMap((li, i) => (li.children.length === 0 ? [i] : [])),
      lines: items.map((li) => (li.children.length === 0 ? li.textContent : null)),
      figures: items.flatMap((li, i) => {
        const canvas = li.querySelector(".meta canvas.sprite");
        return canvas && drawn(canvas) ? [i] : [];
      }),
      seenWaiting: seen.filter((li) => li.classList.contains("lejos")).length,
      top,
      topOffset: Math.round(items[top].getBoundingClientRect().top - box.top),
      gap: t.scrollHeight - t.scrollTop - t.clientHeight,
    };
  });
}

test(
  "a long first read puts every message in the thread in order, the last ones drawn and the older ones waiting as plain lines",
  withBoard({ seed: longSeed }, async (board) => {
    // The waiting ones get their line in the frame after the read has shown.
    assert.equal(await board.el("#hilo li.lejos:empty").count(), LONG - LAID_OUT);
    await board.advance(20);
    const state = await threadState(board);
    assert.deepEqual(state.texts, numbered(1, LONG));
    const older = Array.from({ length: LONG - LAID_OUT }, (_, i) => i);
    assert.deepEqual(state.waiting, older);
    assert.deepEqual(state.plain, older);
    // Author, model, stamp and text, as the drawn message's meta line and body say them.
    state.lines.slice(0, LONG - LAID_OUT).forEach((line, i) => {
      assert.match(line, new RegExp(`^eco1 claude-sonnet #${i + 1} · \\d{1,2}:\\d\\d:\\d\\d mensaje ${i + 1}$`));
    });
    // The figures shown at the end are drawn; none waits for a view there.
    assert.ok(state.figures.includes(LONG - 1));
    assert.ok(state.figures.every((i) => i >= LONG - LAID_OUT));
    assert.ok(state.gap < 2);
  }),
);

const MOVES = [
  {
    name: "scrolled to its start",
    top: 0,
    move: (board) => board.el("#hilo").evaluate((t) => (t.scrollTop = 0)),
  },
  {
    name: "scrolled to a message in its middle",
    top: 100,
    move: (board) =>
      board.el("#hilo").evaluate((t) => {
        t.scrollTop += t.children[100].getBoundingClientRect().top - t.getBoundingClientRect().top - t.clientTop;
      }),
  },
  {
    name: "taken to its start with Home",
    top: 0,
    move: async (board) => {
      await board.el("#hilo").focus();
      await board.page.keyboard.press("Home");
    },
  },
];

for (const c of MOVES) {
  test(
    `a long thread ${c.name} wakes the messages near the view and keeps the one at its top in place`,
    withBoard({ seed: longSeed }, async (board) => {
      await c.move(board);
      const moved = await until(async () => {
        const s = await threadState(board);
        return s.top === c.top && s.seenWaiting === 0 && s;
      }, "the messages in view to wake");
      assert.ok(moved.figures.includes(c.top) && !moved.plain.includes(c.top + 1));
      await board.advance(SETTLED_MS);
      const settled = await threadState(board);
      assert.equal(settled.top, c.top);
      assert.ok(Math.abs(settled.topOffset - moved.topOffset) <= 1, `${settled.topOffset} vs ${moved.topOffset}`);
      assert.ok(settled.topOffset <= 12, `the top message sits ${settled.topOffset} px down`);
      // The view has settled: those just above it woke too; far ones still wait.
      if (c.top > 0) assert.ok(!settled.waiting.includes(c.top - 1) && settled.figures.includes(c.top - 1));
      assert.ok(settled.waiting.length > 0 && settled.waiting.length < LONG - LAID_OUT);
      assert.deepEqual(settled.texts, numbered(1, LONG));
    }),
  );
}

test(
  "after a long read, a poll adds its message once at the end and a switch shows only the other conversation's messages",
  withBoard({ seed: longSeed }, async (board) => {
    await message(board.harness, "plan", "eco1", "nuevo");
    await board.advance(2500);
    let state = await threadState(board);
    assert.deepEqual(state.texts, [...numbered(1, LONG), "nuevo"]);
    assert.ok(state.gap < 2 && !state.waiting.includes(LONG));

    const choose = (id) => board.el("#conv").selectOption(id).then(() => board.settle());
    await choose("otra");
    await board.advance(20);
    state = await threadState(board);
    assert.deepEqual(state.texts, numbered(1, 60));
    assert.deepEqual(state.waiting, Array.from({ length: 60 - LAID_OUT }, (_, i) => i));
    // The other thread's older messages wake as before.
    await board.el("#hilo").evaluate((t) => (t.scrollTop = 0));
    await until(async () => !(await threadState(board)).waiting.includes(0), "the first message of the other thread to wake");

    await choose("plan");
    await board.advance(20);
    state = await threadState(board);
    assert.deepEqual(state.texts, [...numbered(1, LONG), "nuevo"]);
    assert.ok(state.gap < 2);
  }),
);

// A screen reader, like the browser's search, finds every message of a long
// read, the ones waiting for the view included: author, stamp and text.
test(
  "every message of a long read is in the accessibility tree with its text",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1", "claude", "claude-sonnet");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
        await h.post("/board/messages", { conversation: "plan", from: "eco1", count: 300 });
      },
    },
    async (board) => {
      assert.equal((await threadState(board)).waiting.length, 300 - LAID_OUT);
      await board.advance(20);
      const texts = await axItemTexts(board.page, "/orquestador", "Mensajes de la conversación");
      assert.equal(texts.length, 300);
      const missing = texts.flatMap((text, i) =>
        new RegExp(`^eco1 .*#${i + 1} · \\d{1,2}:\\d\\d:\\d\\d.* mensaje ${i + 1}$`).test(text) ? [] : [`#${i + 1}: «${text}»`],
      );
      assert.deepEqual(missing, []);
    },
  ),
);
