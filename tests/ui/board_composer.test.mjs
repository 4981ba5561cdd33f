// The composer of the board page: the send button, the counter, the "@"
// offers by keyboard, and Enter during an input-method composition.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, NARROW, until, WIDE } from "./lib/shell.mjs";
import { withBoard, conversation, agent } from "./lib/board.mjs";

after(closeBrowser);

const BOTS = Array.from({ length: 10 }, (_, i) => `bot${i}`);

async function crowded(h) {
  for (const alias of BOTS) await agent(h, alias, "claude", "claude-sonnet");
  await h.post("/board/human", { alias: "Luisa" });
  await conversation(h, { id: "plan", title: "Plan", members: [...BOTS, "Luisa"] });
}

function offers(board) {
  return board.ui.getByRole("listbox").getByRole("option").allTextContents();
}

test(
  "spaces only cannot be sent; the counter shows past 3000 and fills at 4000",
  withBoard({ seed: crowded }, async (board) => {
    const area = board.el("#texto");
    const button = board.ui.getByRole("button", { name: "Enviar" });
    await area.fill("   ");
    assert.equal(await button.isDisabled(), true);
    await area.press("Enter");
    await board.settle();
    assert.equal(board.accountCalls("conv-post").length, 0);

    const cases = [
      [3000, "", false],
      [3001, "3001/4000", false],
      [4000, "4000/4000", true],
    ];
    for (const [length, shown, full] of cases) {
      await area.fill("x".repeat(length));
      assert.equal(await board.el("#contador").textContent(), shown, `${length}`);
      assert.equal(await board.el("#contador").evaluate((c) => c.classList.contains("lleno")), full, `${length}`);
    }
    await area.press("End");
    await area.press("y");
    assert.equal((await area.inputValue()).length, 4000);
    const height = await area.evaluate((a) => a.getBoundingClientRect().height);
    assert.ok(height <= 220, `height ${height}`);
  }),
);

test(
  "the offers: none after a letter, at most 8, wrapping, accepted by Enter or Tab, closed by Escape",
  withBoard({ seed: crowded }, async (board) => {
    const area = board.el("#texto");
    await area.pressSequentially("mail@bo");
    assert.equal(await board.ui.getByRole("listbox").isVisible(), false);

    await area.fill("");
    await area.pressSequentially("hola @BO");
    const list = board.ui.getByRole("listbox");
    assert.equal(await list.isVisible(), true);
    const combo = board.ui.getByRole("combobox", { name: "Mensaje" });
    assert.equal(await combo.getAttribute("aria-expanded"), "true");
    const shown = await offers(board);
    assert.equal(shown.length, 8);
    assert.equal(shown[0], "@bot0 claude · claude-sonnet");
    await area.press("ArrowUp");
    const selected = list.getByRole("option", { selected: true });
    assert.equal(await selected.textContent(), "@bot7 claude · claude-sonnet");
    assert.equal(await area.getAttribute("aria-activedescendant"), await selected.getAttribute("id"));
    await area.press("ArrowDown");
    assert.equal(await selected.textContent(), "@bot0 claude · claude-sonnet");
    await area.press("Tab");
    assert.equal(await area.inputValue(), "hola @bot0 ");
    assert.equal(await list.isVisible(), false);

    await area.pressSequentially("@lu");
    assert.deepEqual(await offers(board), ["@Luisa persona"]);
    await area.press("Escape");
    assert.equal(await list.isVisible(), false);
    assert.equal(await combo.getAttribute("aria-expanded"), "false");
    await area.press("Enter"); // the list is closed: this sends
    await board.settle();
    assert.equal(board.accountCalls("conv-post")[0].payload.text, "hola @bot0 @lu");
  }),
);

test(
  "the offers close 120 ms after the text area loses the focus",
  withBoard({ seed: crowded }, async (board) => {
    await board.el("#texto").pressSequentially("@bot");
    await board.el("#tipo").focus();
    await board.advance(100);
    assert.equal(await board.ui.getByRole("listbox").isVisible(), true);
    await board.advance(20);
    assert.equal(await board.ui.getByRole("listbox").isVisible(), false);
  }),
);

test(
  "Enter during an input-method composition does not send; Shift+Enter makes a new line",
  withBoard({ seed: crowded }, async (board) => {
    const area = board.el("#texto");
    await area.fill("にほん");
    await area.evaluate((a) => {
      a.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true, cancelable: true }));
    });
    await area.press("Shift+Enter");
    await board.settle();
    assert.equal(board.accountCalls("conv-post").length, 0);
    assert.equal(await area.inputValue(), "にほん\n");
  }),
);

// Text typed while a post is on its way: the sent text leaves the box when
// the box still begins with it, what was typed after it stays (and is what
// Enter posts next); a box whose sent part was edited stays as it is.
const SENT = "¿Qué opinan?";
const DURING = [
  { name: "nothing typed", type: async () => {}, left: "" },
  { name: "text added after it", type: (area) => area.pressSequentially(" Y además otra cosa"), left: "Y además otra cosa" },
  {
    name: "the sent part edited",
    type: async (area) => {
      await area.press("ArrowLeft");
      await area.pressSequentially(" ustedes");
    },
    left: "¿Qué opinan ustedes?",
  },
];

for (const c of DURING) {
  test(
    `a successful post with ${c.name} meanwhile leaves «${c.left}» in the box`,
    withBoard({ seed: crowded }, async (board) => {
      const area = board.el("#texto");
      await area.fill(SENT);
      await board.hold("conv-post");
      await area.press("Enter");
      await board.settle();
      await c.type(area);
      await board.release();
      const posted = () => board.accountCalls("conv-post").map((p) => p.payload.text);
      assert.deepEqual(posted(), [SENT]);
      assert.equal(await area.inputValue(), c.left);
      assert.equal(await board.el("#enviar-error").isVisible(), false);
      await area.press("Enter");
      await board.settle();
      assert.deepEqual(posted(), c.left ? [SENT, c.left] : [SENT]);
    }),
  );
}

test(
  "the box is as high as its placeholder asks on first load, though the board started hidden",
  withBoard({ seed: crowded }, async (board) => {
    const area = board.el("#texto");
    const fits = () => area.evaluate((a) => a.getBoundingClientRect().height >= a.scrollHeight);
    // The placeholder takes two lines in the wide window's column.
    assert.ok(await area.evaluate((a) => a.scrollHeight > 40), "a placeholder of two lines");
    // The box is measured again in the frame after its width changed.
    await until(async () => (await board.advance(20), fits()), "the box to fit its placeholder");
  }),
);

// Every read of the layout a resize observer's callback makes while the
// engine delivers its changes, in window.layoutReads (and the deliveries, in
// window.deliveries). Such a read lays the pages out again in the middle of
// the delivery: in the real window on a busy machine, with the board's frame
// changing size, WebKit then ended the delivery with a "ResizeObserver loop"
// page error.
function watchLayoutReadsInDeliveries() {
  if (!location.pathname.startsWith("/orquestador")) return;
  window.deliveries = 0;
  window.layoutReads = [];
  let delivering = false;
  const Observer = window.ResizeObserver;
  window.ResizeObserver = class extends Observer {
    constructor(callback) {
      super((entries, observer) => {
        window.deliveries += 1;
        delivering = true;
        try {
          return callback(entries, observer);
        } finally {
          delivering = false;
        }
      });
    }
  };
  const watch = (proto, name) => {
    const own = Object.getOwnPropertyDescriptor(proto, name);
    const note = () => delivering && window.layoutReads.push(name);
    if (own.get) {
      Object.defineProperty(proto, name, { ...own, get() { note(); return own.get.call(this); } });
    } else {
      Object.defineProperty(proto, name, { ...own, value(...args) { note(); return own.value.apply(this, args); } });
    }
  };
  for (const name of ["clientWidth", "clientHeight", "scrollWidth", "scrollHeight", "getBoundingClientRect", "getClientRects"]) {
    watch(Element.prototype, name);
  }
  for (const name of ["offsetWidth", "offsetHeight", "offsetTop", "offsetLeft"]) watch(HTMLElement.prototype, name);
}

test(
  "the board's resize observers read no layout while their changes are delivered, as the window and the tabs change",
  withBoard({ seed: crowded, init: watchLayoutReadsInDeliveries }, async (board) => {
    const tab = (name) => board.shell.click(board.page.getByRole("tab", { name }));
    for (const size of [NARROW, WIDE]) {
      await board.page.setViewportSize(size);
      await board.advance(20);
    }
    await tab("Agentes de esta PC");
    await board.advance(20);
    await tab("Conversaciones");
    await board.advance(20);
    const seen = await board.evaluate(() => ({ delivered: window.deliveries > 0, reads: window.layoutReads }));
    assert.deepEqual(seen, { delivered: true, reads: [] });
  }),
);
