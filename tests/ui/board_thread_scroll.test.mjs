// Scrolling a long thread: Home and End reach its first and its last message
// while the waiting messages woken on the way change its height, a message
// that comes after End is followed, and the page's own corrections (keeping
// the top message in place, following the end) never move the view under
// a scroll the person is making.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until, WIDE, NARROW } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";

after(closeBrowser);

// Messages of 1, 3, 1, 6 and 2 lines in turn: taller and shorter than the
// room a waiting message keeps.
const LINES = [1, 3, 1, 6, 2];
// Enough fake time for the view to count as settled: a few frames and 150 ms.
const SETTLED_MS = 200;

function seedOf(count) {
  return async (h) => {
    await agent(h, "eco1", "claude", "claude-sonnet");
    await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
    await h.post("/board/messages", { conversation: "plan", from: "eco1", count, lines: LINES });
  };
}

// The numbers of the first and the last message in view (the text of one
// that is not numbered), the scroll offset and what is left below the view.
function view(board) {
  return board.el("#hilo").evaluate((t) => {
    const box = t.getBoundingClientRect();
    const seen = [...t.children].filter((li) => {
      const r = li.getBoundingClientRect();
      return r.bottom > box.top + t.clientTop + 1 && r.top < box.bottom - t.clientTop - 1;
    });
    const body = (li) => (li.querySelector(".cuerpo") || li).textContent;
    const number = (li) => (/^mensaje (\d+)/.exec(body(li)) || [null, body(li)])[1];
    return {
      first: number(seen[0]),
      last: number(seen[seen.length - 1]),
      top: t.scrollTop,
      gap: Math.round(t.scrollHeight - t.scrollTop - t.clientHeight),
    };
  });
}

const KEYS = [
  { count: 150, size: WIDE },
  { count: 2000, size: WIDE },
  { count: 150, size: NARROW },
];

for (const c of KEYS) {
  test(
    `Home and End reach the first and the last of ${c.count} messages at ${c.size.width}×${c.size.height}, and a message after End is followed`,
    withBoard({ seed: seedOf(c.count) }, async (board) => {
      await board.page.setViewportSize(c.size);
      await board.el("#hilo").focus();

      await board.page.keyboard.press("Home");
      await until(async () => {
        const v = await view(board);
        return v.top === 0 && v.first === "1";
      }, "Home to reach the first message");
      await board.advance(SETTLED_MS);
      assert.deepEqual((await view(board)).first, "1");
      assert.equal((await view(board)).top, 0);

      await board.page.keyboard.press("End");
        await until(async () => {
        const v = await view(board);
        return v.gap < 2 && v.last === String(c.count);
      }, "End to reach the last message");
      await board.advance(SETTLED_MS);
      const end = await view(board);
      assert.ok(end.gap < 2 && end.last === String(c.count), JSON.stringify(end));

      await message(board.harness, "plan", "eco1", "llega después");
      await board.advance(2500);
      const followed = await view(board);
      assert.ok(followed.gap < 2 && followed.last === "llega después", JSON.stringify(followed));
    }),
  );
}

// A press on the thread stands for a drag of its scrollbar: until it is let
// go, the view goes only where the person takes it.
test(
  "a held scroll is never corrected: messages above wake and a message near the end is followed once it is let go",
  withBoard({ seed: seedOf(200) }, async (board) => {
    const thread = board.el("#hilo");
    const waiting = (i) => thread.evaluate((t, i) => t.children[i].classList.contains("lejos"), i);
    const box = await thread.locator("li").last().boundingBox();
    await board.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await board.page.mouse.down();

    // Dragged to message 100, and held there.
    await thread.evaluate((t) => {
      t.scrollTop += t.children[100].getBoundingClientRect().top - t.getBoundingClientRect().top - t.clientTop;
    });
    const held = await view(board);
    assert.equal(held.first, "101");
    await board.advance(SETTLED_MS);
    assert.equal((await view(board)).top, held.top, "the view moved under the person's hold");
    assert.equal(await waiting(99), true, "a message above the view woke during the hold");

    // Let go: the view settles, those above wake, the top one stays.
    await board.page.mouse.up();
    await board.advance(SETTLED_MS);
    assert.equal(await waiting(99), false);
    assert.equal((await view(board)).first, "101");

    // Held again 40 px from the end when a message comes: not followed until let go.
    await board.page.mouse.down();
    await thread.evaluate((t) => (t.scrollTop = t.scrollHeight - t.clientHeight - 40));
    await board.advance(20);
    const nearEnd = (await view(board)).top;
    await message(board.harness, "plan", "eco1", "llega durante");
    await board.advance(2500);
    assert.equal((await view(board)).top, nearEnd, "the view followed the end under the person's hold");
    await board.page.mouse.up();
    await board.advance(SETTLED_MS);
    const followed = await view(board);
    assert.ok(followed.gap < 2 && followed.last === "llega durante", JSON.stringify(followed));
  }),
);
