// The look under the pointer and the keyboard: tabs stay still, buttons rise;
// every check box and radio button shows its focus ring, ticked or not.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until, withShell } from "./lib/shell.mjs";
import { agent, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

// Under the pointer, once its transition has run to its end.
async function hovered(shell, locator) {
  await locator.hover();
  await shell.settle();
  return locator.evaluate((node) => {
    node.getAnimations().forEach((animation) => animation.finish());
    const style = getComputedStyle(node);
    return { transform: style.transform, shadow: style.boxShadow };
  });
}

const HOVERS = [
  { name: "the selected tab", target: (page) => page.getByRole("tab", { name: "Conversaciones" }), rises: false },
  { name: "the other tab", target: (page) => page.getByRole("tab", { name: "Agentes de esta PC" }), rises: false },
  // A button beside them, to show the pointer really was there.
  { name: "Ajustes", target: (page) => page.getByRole("button", { name: "Ajustes" }), rises: true },
];

test(
  "under the pointer the tabs neither move nor take a shadow, while a button rises",
  withShell({}, async (shell) => {
    for (const c of HOVERS) {
      const look = await hovered(shell, c.target(shell.page));
      if (c.rises) {
        assert.equal(look.transform, "matrix(1, 0, 0, 1, -2, -2)", c.name);
        assert.match(look.shadow, /6px 6px 0px/, c.name);
      } else {
        assert.deepEqual(look, { transform: "none", shadow: "none" }, c.name);
      }
    }
  }),
);

// The band 1 to 4 px outside an element's box, as four strips.
function band(box) {
  const out = 4;
  const x = Math.floor(box.x) - out;
  const y = Math.floor(box.y) - out;
  const w = Math.ceil(box.width) + 2 * out;
  const h = Math.ceil(box.height) + 2 * out;
  return [
    { x, y, width: w, height: 3 },
    { x, y: y + h - 3, width: w, height: 3 },
    { x, y, width: 3, height: h },
    { x: x + w - 3, y, width: 3, height: h },
  ];
}

async function bandPixels(page, box) {
  return Promise.all(band(box).map((clip) => page.screenshot({ clip })));
}

// Whether every strip of the band lies inside the view, where a screenshot
// can see it.
function bandInView(box, view) {
  return band(box).every((s) => s.x >= 0 && s.y >= 0 && s.x + s.width <= view.width && s.y + s.height <= view.height);
}

// Brings `locator` to the middle of the view, so the band around it is on
// screen wherever the form's scroll had left it, and answers its box once
// two reads agree (the form may still be laying itself out).
async function centredBox(page, locator) {
  await locator.evaluate((node) => node.scrollIntoView({ block: "center", inline: "center", behavior: "instant" }));
  let last = null;
  return until(async () => {
    const box = await locator.boundingBox();
    const same = box && last && ["x", "y", "width", "height"].every((k) => box[k] === last[k]);
    last = box;
    return same ? box : null;
  }, "the box to stay in place");
}

const BOXES = [
  { name: "a ticked check box", role: "checkbox", label: "Iniciar solo al abrir la app", ticked: true },
  { name: "a clear check box", role: "checkbox", label: /^Leer las páginas web/, ticked: false },
  { name: "the chosen radio button", role: "radio", label: /^Solo conversar/, ticked: true },
  { name: "another radio button", role: "radio", label: /^Leer los archivos/, ticked: false },
];

test(
  "a focused check box or radio button draws its ring outside its box, ticked or not",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page } = shell;
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
    for (const c of BOXES) {
      const input = page.getByRole(c.role, { name: c.label });
      assert.equal(await input.isChecked(), c.ticked, c.name);
      await page.evaluate(() => document.activeElement.blur());
      const box = await centredBox(page, input);
      assert.ok(bandInView(box, page.viewportSize()), `${c.name}: the band around ${JSON.stringify(box)} is off the view`);
      const before = await bandPixels(page, box);
      await input.focus();
      assert.deepEqual(await input.boundingBox(), box, `${c.name}: the focus moved the box`);
      const after = await bandPixels(page, box);
      const changed = before.filter((strip, i) => !strip.equals(after[i])).length;
      assert.equal(changed, 4, `${c.name}: the ring shows on every side`);
    }
  }),
);
