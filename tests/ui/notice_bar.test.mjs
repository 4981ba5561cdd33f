// The notice bar under the header: shown and hidden again, a notice moves
// nothing under it, a click aimed at what lies under it reaches it, and it
// keeps clear of the controls of the agents view and of the link screen.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, WIDE, closeBrowser, withShell } from "./lib/shell.mjs";
import { agent, seedKey, seedLinked, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

// The window's start size and its smallest.
const SIZES = [
  ["1180x780", WIDE],
  ["760x520", NARROW],
];

// The boxes of every element each selector finds, by name, with the pointer
// away from them (a button under it rises) and every transition run to its
// end.
async function boxes(page, watched) {
  await page.mouse.move(1, 1);
  return page.evaluate((list) => {
    for (const animation of document.getAnimations()) animation.finish();
    return Object.fromEntries(
      list.map(([name, selector]) => [
        name,
        [...document.querySelectorAll(selector)].map((node) => {
          const box = node.getBoundingClientRect();
          return [box.x, box.y, box.width, box.height];
        }),
      ]),
    );
  }, watched);
}

// Where the bar lies against the header, and how far down it reaches with
// its shadow.
function bar(page) {
  return page.evaluate(() => {
    const notice = document.getElementById("aviso");
    const box = notice.getBoundingClientRect();
    const drop = parseFloat(getComputedStyle(notice).boxShadow.split(/\)\s*/)[1]?.split(" ")[1]) || 0;
    return {
      top: box.top,
      headerBottom: document.querySelector("header").getBoundingClientRect().bottom,
      reach: box.bottom + Math.max(drop, 0),
    };
  });
}

// The bar shows `text`, directly under the header, and reaches none of the
// boxes of the elements named in `clear`.
async function assertShown(shell, text, shown, clear, what) {
  const notice = shell.notice();
  assert.ok(await notice.isVisible(), `${what}: the bar shows`);
  assert.equal(await notice.textContent(), text, what);
  const { top, headerBottom, reach } = await bar(shell.page);
  assert.equal(top, headerBottom, `${what}: the bar lies directly under the header`);
  for (const name of clear) {
    for (const [, y] of shown[name]) assert.ok(reach <= y, `${what}: the bar (to ${reach}) keeps clear of ${name} (at ${y})`);
  }
}

// A link started before the person went to their agents, whose code expires
// while they are there.
const LINK_SECS = 60;

const AGENTS_VIEW = [
  ["rows", "#agentes button"],
  ["Iniciar", "#iniciar"],
  ["Cargar", "#cargar-conv"],
  ["Guardar", '#form button[type="submit"]'],
  ["Quitar", "#eliminar"],
];

// The notices the agents view sees: two successes, which go after 3500 ms,
// and an error, which stays. A column at its top keeps its controls clear of
// the bar; the form scrolled down to «Guardar» passes under it.
const AGENT_NOTICES = [
  {
    name: "«Cargar»",
    act: (shell) => shell.click(shell.page.getByRole("button", { name: "Cargar" })),
    text: "Llave válida: participa en 0 conversación(es).",
    stays: false,
    clear: ["rows", "Iniciar", "Cargar"],
    // While it shows, a click at the centre the first row had before it
    // opens that row's agent.
    clickRow: { index: 0, alias: "eco-1" },
  },
  {
    name: "«Guardar»",
    // Down the form, where it is clicked.
    prepare: (shell) => shell.page.getByRole("button", { name: "Guardar" }).scrollIntoViewIfNeeded(),
    act: (shell) => shell.click(shell.page.getByRole("button", { name: "Guardar" })),
    text: "Agente eco-1 guardado.",
    stays: false,
    clear: ["rows"],
  },
  {
    name: "a link's code expired",
    // Back at the top of the form.
    prepare: (shell) => shell.page.locator("#detalle").evaluate((panel) => (panel.scrollTop = 0)),
    // Its deadline passes; the next poll's step finds it passed.
    act: async (shell) => {
      await shell.advance(LINK_SECS * 1000);
      await shell.advance(2000);
    },
    text: "El código caducó. Vuelve a vincular.",
    stays: true,
    clear: ["rows", "Iniciar", "Cargar"],
  },
];

for (const [label, size] of SIZES) {
  test(
    `at ${label} a notice in the agents view moves neither the list's rows nor the form's buttons, and a click aimed at a row while it shows opens that row`,
    withShell(
      {
        seed: async (h) => {
          await seedSettings(h, { agents: [agent("eco-1"), agent("eco-2"), agent("eco-3")] });
          await seedKey(h, "eco-2");
          await h.script("device-start", { body: { pollToken: "poll_prueba", code: "4821", expiresIn: LINK_SECS } });
          await h.script("device-poll", { body: { status: "pending" }, always: true });
        },
      },
      async (shell) => {
        const { page } = shell;
        await page.setViewportSize(size);
        await shell.click(page.getByRole("button", { name: "Vincular con mi cuenta" }));
        await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
        await shell.click(page.getByRole("button", { name: /^\s*eco-2/ }));
        for (const notice of AGENT_NOTICES) {
          if (notice.prepare) await notice.prepare(shell);
          const before = await boxes(page, AGENTS_VIEW);
          assert.equal(before.rows.length, 3);
          await notice.act(shell);
          const shown = await boxes(page, AGENTS_VIEW);
          assert.deepEqual(shown, before, `${notice.name}: nothing moved while it shows`);
          await assertShown(shell, notice.text, shown, notice.clear, notice.name);
          if (notice.clickRow) {
            const [x, y, width, height] = before.rows[notice.clickRow.index];
            await page.mouse.click(x + width / 2, y + height / 2);
            await shell.settle();
            assert.equal(await page.locator("#f-alias").inputValue(), notice.clickRow.alias, `${notice.name}: the row clicked opened`);
            assert.ok(await shell.notice().isVisible(), `${notice.name}: still shown when clicked through`);
          }
          await shell.advance(3500);
          assert.equal(await shell.notice().isVisible(), notice.stays, `${notice.name}: shown 3500 ms later`);
          assert.deepEqual(await boxes(page, AGENTS_VIEW), before, `${notice.name}: nothing moved 3500 ms later`);
        }
      },
    ),
  );
}

// The form scrolled down in the smallest window, where its controls pass under
// a notice: a click aimed at one reaches it, and a control that the keyboard
// reaches there is brought out from under the bar.
test(
  "a control under the notice takes the click aimed at it and comes out from under it when focused",
  withShell(
    {
      seed: async (h) => {
        await seedSettings(h, { agents: [agent("eco-1")] });
        await seedKey(h, "eco-1");
      },
    },
    async (shell) => {
      const { page } = shell;
      await page.setViewportSize(NARROW);
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
      await shell.click(page.getByRole("button", { name: "Cargar" }));
      assert.ok(await shell.notice().isVisible());

      const panel = page.locator("#detalle");
      const target = await panel.evaluate((scroller) => {
        const bar = document.getElementById("aviso").getBoundingClientRect();
        const middle = (box) => box.top + box.height / 2;
        const button = document.getElementById("cargar-conv");
        scroller.scrollTop += middle(button.getBoundingClientRect()) - middle(bar);
        const box = button.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: middle(box), under: middle(box) > bar.top && middle(box) < bar.bottom };
      });
      assert.ok(target.under, "«Cargar» lies under the bar");
      await page.mouse.click(target.x, target.y);
      await shell.settle();
      assert.equal(shell.callsOf("invoke", "agent_conversations").length, 2, "the click reached «Cargar»");
      assert.ok(await shell.notice().isVisible());

      const { reach } = await bar(page);
      await panel.evaluate((scroller, line) => {
        const field = document.getElementById("f-conv");
        scroller.scrollTop += field.getBoundingClientRect().top - (line - 10);
        document.getElementById("f-llave").focus({ preventScroll: true });
      }, reach);
      assert.ok((await page.locator("#f-conv").boundingBox()).y < reach, "the list of conversations starts under the bar");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.id), "f-conv");
      const field = await page.locator("#f-conv").boundingBox();
      assert.ok(field.y >= reach, `the focused list of conversations (at ${field.y}) is clear of the bar (to ${reach})`);
    },
  ),
);

// The "Conversaciones" view: the link screen under an error notice, which
// stays, and the board's frame under a success notice.
const CHAT_VIEW = [
  {
    name: "the link screen",
    seed: (h) => seedSettings(h),
    watched: [
      ["sprite", "#sin-cuenta .sprite"],
      ["heading", "#sin-cuenta h1"],
      ["Vincular", "#vincular"],
    ],
    clear: ["sprite", "heading", "Vincular"],
    act: async (shell) => {
      await shell.harness.script("device-start", { status: 200, body: { code: "1234" } });
      await shell.click(shell.page.getByRole("button", { name: "Vincular con mi cuenta" }));
    },
    text: "Respuesta inesperada del servidor.",
    stays: true,
  },
  {
    name: "the board's frame",
    seed: (h) => seedLinked(h),
    watched: [["frame", "#con-cuenta"]],
    clear: [],
    act: async (shell) => {
      await shell.click(shell.page.getByRole("button", { name: "Ajustes" }));
      await shell.click(shell.page.getByRole("dialog", { name: "Ajustes" }).getByRole("button", { name: "Guardar" }));
    },
    text: "Ajustes guardados.",
    stays: false,
  },
];

for (const [label, size] of SIZES) {
  for (const c of CHAT_VIEW) {
    test(
      `at ${label} a notice over ${c.name} moves nothing`,
      withShell({ seed: c.seed }, async (shell) => {
        const { page } = shell;
        await page.setViewportSize(size);
        await shell.settle();
        const before = await boxes(page, c.watched);
        for (const [name] of c.watched) assert.equal(before[name].length, 1, name);
        await c.act(shell);
        const shown = await boxes(page, c.watched);
        assert.deepEqual(shown, before, "nothing moved while it shows");
        await assertShown(shell, c.text, shown, c.clear, c.name);
        await shell.advance(3500);
        assert.equal(await shell.notice().isVisible(), c.stays, "shown 3500 ms later");
        assert.deepEqual(await boxes(page, c.watched), before, "nothing moved 3500 ms later");
      }),
    );
  }
}

// The page loaded again by the window after its engine ended ("?reiniciada",
// the person's place in the fragment): the notice informs, and leaves once
// read or at the person's next press, the board's included (the bar lets
// clicks through to the board's «Conversación» picker under it).
const RESTARTED = "La ventana se volvió a cargar porque su motor se cerró de golpe. Tus agentes siguieron funcionando; lo que no habías guardado en la ventana se perdió.";
const LEAVING = [
  { name: "nothing pressed", act: (shell) => shell.advance(20000), still: (shell) => shell.advance(10000) },
  { name: "a key pressed", act: (shell) => shell.page.keyboard.press("Tab") },
  {
    name: "a press on the board",
    act: async (shell) => {
      const box = await shell.page.locator("#con-cuenta").boundingBox();
      await shell.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await shell.settle();
    },
  },
];

for (const c of LEAVING) {
  test(
    `the notice of a page loaded again after its engine ended informs and leaves: ${c.name}`,
    withShell({ seed: (h) => seedLinked(h), load: false }, async (shell) => {
      const { page } = shell;
      await page.goto(shell.harness.origin + "/?reiniciada#vista=chat");
      await shell.settle();
      await page.waitForFunction(() => document.getElementById("con-cuenta").contentWindow.Mapa);
      const notice = shell.notice();
      assert.equal(await notice.textContent(), RESTARTED);
      assert.equal(await notice.getAttribute("class"), "aviso info", "information, not an error");
      if (c.still) {
        await c.still(shell);
        assert.ok(await notice.isVisible(), "still shown while it is being read");
      }
      await c.act(shell);
      assert.equal(await notice.isVisible(), false, "gone");
    }),
  );
}

// Where the page comes back: only a reload after the engine ended reads the
// place kept in the fragment; the agent must still be stored.
const PLACES = [
  { name: "the agents' tab and an agent's form", address: "/?reiniciada#vista=agentes&agente=eco-2", tab: "tab-agentes", form: "eco-2" },
  { name: "the agents' tab, the agent gone", address: "/?reiniciada#vista=agentes&agente=otro", tab: "tab-agentes", form: null },
  { name: "a start, whatever the fragment", address: "/#vista=agentes&agente=eco-2", tab: "tab-chat", form: null },
  { name: "a place of no tab", address: "/?reiniciada#vista=nada", tab: "tab-chat", form: null },
];

for (const c of PLACES) {
  test(
    `a page loaded again comes back where the person was: ${c.name}`,
    withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1"), agent("eco-2", { role: "Revisora" })] }), load: false }, async (shell) => {
      const { page } = shell;
      await page.goto(shell.harness.origin + c.address);
      await shell.settle();
      assert.equal(await page.getByRole("tab", { selected: true }).getAttribute("id"), c.tab);
      assert.equal(await page.locator("#detalle").isVisible(), c.form !== null, "the form shows");
      if (c.form) {
        assert.equal(await page.locator("#f-alias").inputValue(), c.form);
        assert.equal(await page.locator("#f-papel").inputValue(), "Revisora", "as stored");
      }
      // From then on the fragment follows the person.
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
      assert.equal(new URL(page.url()).hash, "#vista=agentes&agente=eco-1");
      await shell.click(page.getByRole("tab", { name: "Conversaciones" }));
      assert.equal(new URL(page.url()).hash, "#vista=chat&agente=eco-1", "the form stays open behind the other tab");
    }),
  );
}
