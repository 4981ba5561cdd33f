// The board by keyboard and for screen readers: the thread is a stop of the
// tab order inside a polite log, the message box is a combobox over its
// offers, and the moderation buttons keep the focus through their work.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until } from "./lib/shell.mjs";
import { withBoard, conversation, agent } from "./lib/board.mjs";

after(closeBrowser);

async function longPlan(h) {
  await agent(h, "eco1", "claude", "claude-sonnet");
  await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
  await h.post("/board/messages", { conversation: "plan", from: "eco1", count: 40 });
}

const focusedId = (board) => board.evaluate(() => document.activeElement.id);

test(
  "the thread is reached by Tab after the selector, scrolls by keyboard, and is a labelled list inside a log",
  withBoard({ seed: longPlan }, async (board) => {
    const ui = board.ui;
    const log = ui.getByRole("log");
    assert.equal(await log.getAttribute("aria-live"), "polite");
    const list = log.getByRole("list", { name: "Mensajes de la conversación" });
    assert.equal(await list.getByRole("listitem").count(), 40);

    await ui.getByRole("combobox", { name: "Conversación" }).focus();
    await board.page.keyboard.press("Tab");
    assert.equal(await focusedId(board), "hilo");
    const top = () => board.el("#hilo").evaluate((t) => t.scrollTop);
    assert.ok((await top()) > 0, "the first read left the thread at its end");
    // The browser may animate a keyboard scroll: wait for it to get there.
    await board.page.keyboard.press("Home");
    await until(async () => (await top()) === 0, "the thread to scroll to its start");
    await board.page.keyboard.press("Tab");
    assert.equal(await focusedId(board), "tipo");
  }),
);

test(
  "the message box follows the combobox pattern over its offers",
  withBoard({ seed: longPlan }, async (board) => {
    const ui = board.ui;
    // A text area of many lines is the text box inside the combobox.
    const combo = ui.getByRole("combobox", { name: "Mensaje" });
    const box = combo.getByRole("textbox", { name: "Mensaje" });
    assert.equal(await box.evaluate((a) => a.id), "texto");
    assert.equal(await box.getAttribute("aria-autocomplete"), "list");
    assert.equal(await ui.getByRole("combobox", { name: "Mensaje", expanded: false }).count(), 1);
    const offers = await ui.locator(".menciones").getAttribute("id");
    assert.equal(await combo.getAttribute("aria-controls"), offers);
    assert.equal(await box.getAttribute("aria-controls"), offers);
    await box.pressSequentially("@ec");
    assert.equal(await ui.getByRole("combobox", { name: "Mensaje", expanded: true }).count(), 1);
    const offer = ui.getByRole("listbox").getByRole("option", { selected: true });
    assert.equal(await box.getAttribute("aria-activedescendant"), await offer.getAttribute("id"));
    await box.press("Escape");
    assert.equal(await ui.getByRole("combobox", { name: "Mensaje", expanded: false }).count(), 1);
  }),
);

// Each moderation button, pressed by keyboard, is disabled while its action
// runs; the focus comes back to it afterwards.
const MODERATION = [
  { button: "Registrar decisión", action: "conv-decide", decision: "Usamos la opción B." },
  { button: "Abrir otra ronda", action: "conv-round" },
];

for (const c of MODERATION) {
  test(
    `«${c.button}» keeps the focus through its work`,
    withBoard({ seed: longPlan }, async (board) => {
      await board.el("#moderar summary").click();
      if (c.decision) await board.el("#decision").fill(c.decision);
      const button = board.ui.getByRole("button", { name: c.button });
      await button.focus();
      await board.hold(c.action);
      await board.page.keyboard.press("Enter");
      await board.settle();
      assert.equal(await button.isDisabled(), true);
      await board.release();
      assert.equal(await button.isDisabled(), false);
      assert.equal(board.accountCalls(c.action).length, 1);
      assert.equal(await board.evaluate(() => document.activeElement.textContent), c.button);
    }),
  );
}
