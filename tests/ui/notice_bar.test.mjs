// The notice bar under the header: shown and hidden again, a notice has a
// row of its own between the header and the views, so it pushes them down
// and covers none of their controls (nor the board's, in its frame), and
// everything comes back when it leaves.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, WIDE, closeBrowser, until, withShell } from "./lib/shell.mjs";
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

// Where the bar lies against the header, and what lies at points along it.
function bar(page) {
  return page.evaluate(() => {
    const notice = document.getElementById("aviso");
    const box = notice.getBoundingClientRect();
    const covered = [];
    for (let x = box.left + 2; x < box.right; x += 40) {
      for (const y of [box.top + 1, box.top + box.height / 2, box.bottom - 1]) {
        const found = document.elementFromPoint(x, y);
        if (found && !notice.contains(found)) covered.push(`${found.tagName.toLowerCase()}${found.id ? "#" + found.id : ""} at ${x},${y}`);
      }
    }
    return {
      top: box.top,
      bottom: box.bottom,
      height: box.height,
      headerBottom: document.querySelector("header").getBoundingClientRect().bottom,
      covered,
    };
  });
}

// The bar shows `text` directly under the header, with nothing drawn over
// it; every box of `before` moved down by the bar's height, the same size
// (`shrinks`: the boxes that fill the rest of the window, whose bottom
// stays); and the boxes named in `clear` begin below the bar.
async function assertPushed(shell, text, before, shown, { clear = Object.keys(shown), shrinks = [] }, what) {
  const notice = shell.notice();
  assert.ok(await notice.isVisible(), `${what}: the bar shows`);
  assert.equal(await notice.textContent(), text, what);
  const place = await bar(shell.page);
  assert.equal(place.top, place.headerBottom, `${what}: the bar lies directly under the header`);
  assert.deepEqual(place.covered, [], `${what}: nothing lies over the bar`);
  for (const name of Object.keys(before)) {
    const moved = before[name].map(([x, y, width, height]) =>
      shrinks.includes(name) ? [x, y + place.height, width, height - place.height] : [x, y + place.height, width, height],
    );
    assert.deepEqual(shown[name], moved, `${what}: ${name} moved down by the bar's ${place.height}px`);
  }
  for (const name of clear) {
    for (const [, y] of shown[name]) assert.ok(y >= place.bottom, `${what}: ${name} (at ${y}) begins below the bar (to ${place.bottom})`);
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
// and an error, which stays. The form scrolled down to «Guardar» has the
// controls of its top scrolled away.
const AGENT_NOTICES = [
  {
    name: "«Cargar»",
    act: (shell) => shell.click(shell.page.getByRole("button", { name: "Cargar" })),
    text: "Llave válida: participa en 0 conversación(es).",
    stays: false,
    clear: ["rows", "Iniciar", "Cargar"],
    // While it shows, a click at the centre of the first row opens that
    // row's agent.
    clickRow: { index: 0, alias: "eco-1" },
  },
  {
    name: "«Guardar»",
    // Down the form, where it is clicked.
    prepare: (shell) => shell.page.getByRole("button", { name: "Guardar" }).scrollIntoViewIfNeeded(),
    act: (shell) => shell.click(shell.page.getByRole("button", { name: "Guardar" })),
    text: "Agente eco-1 guardado.",
    stays: false,
    clear: ["rows", "Guardar", "Quitar"],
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
    `at ${label} a notice in the agents view pushes the list's rows and the form's buttons below it, and a click at a row while it shows opens that row`,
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
          await assertPushed(shell, notice.text, before, shown, { clear: notice.clear }, notice.name);
          if (notice.clickRow) {
            const [x, y, width, height] = shown.rows[notice.clickRow.index];
            await page.mouse.click(x + width / 2, y + height / 2);
            await shell.settle();
            assert.equal(await page.locator("#f-alias").inputValue(), notice.clickRow.alias, `${notice.name}: the row clicked opened`);
            assert.ok(await shell.notice().isVisible(), `${notice.name}: still shown when a row opens`);
          }
          await shell.advance(3500);
          assert.equal(await shell.notice().isVisible(), notice.stays, `${notice.name}: shown 3500 ms later`);
          const after = await boxes(page, AGENTS_VIEW);
          assert.deepEqual(after, notice.stays ? shown : before, `${notice.name}: where it was 3500 ms later`);
        }
      },
    ),
  );
}

// The box of the board's «Conversación» picker (its label and its list), in
// the page's coordinates, once the board shows it (the board keeps it hidden
// until it has its session).
const boardPicker = (page) =>
  until(() => page.frameLocator("#con-cuenta").locator(".selector").boundingBox(), "the board's picker to show");

// The "Conversaciones" view: the link screen under an error notice, which
// stays, and the board's frame under a success notice, which takes the rest
// of the window below it.
const CHAT_VIEW = [
  {
    name: "the link screen",
    seed: (h) => seedSettings(h),
    watched: [
      ["sprite", "#sin-cuenta .sprite"],
      ["heading", "#sin-cuenta h1"],
      ["Vincular", "#vincular"],
    ],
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
    shrinks: ["frame"],
    board: true,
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
      `at ${label} a notice pushes ${c.name} below it`,
      withShell({ seed: c.seed }, async (shell) => {
        const { page } = shell;
        await page.setViewportSize(size);
        await shell.settle();
        if (c.board) await page.waitForFunction(() => document.getElementById("con-cuenta").contentWindow.Mapa);
        const before = await boxes(page, c.watched);
        for (const [name] of c.watched) assert.equal(before[name].length, 1, name);
        await c.act(shell);
        const shown = await boxes(page, c.watched);
        await assertPushed(shell, c.text, before, shown, { shrinks: c.shrinks ?? [] }, c.name);
        if (c.board) {
          const picker = await boardPicker(page);
          const { bottom } = await bar(page);
          assert.ok(picker.y >= bottom, `the board's picker (at ${picker.y}) begins below the bar (to ${bottom})`);
        }
        await shell.advance(3500);
        assert.equal(await shell.notice().isVisible(), c.stays, "shown 3500 ms later");
        assert.deepEqual(await boxes(page, c.watched), c.stays ? shown : before, "where it was 3500 ms later");
      }),
    );
  }
}

// The notice of a page loaded again after its engine ended, the longest the
// page shows: two lines in a window 800 px wide. It covers neither the
// board's picker at the top of its frame nor the agents' heading.
const RESTART_LAYOUTS = [
  { view: "chat", size: { width: 1280, height: 1024 }, lines: 1 },
  { view: "chat", size: { width: 800, height: 600 }, lines: 2 },
  { view: "agentes", size: { width: 1280, height: 1024 }, lines: 1 },
  { view: "agentes", size: { width: 800, height: 600 }, lines: 2 },
];

for (const c of RESTART_LAYOUTS) {
  test(
    `at ${c.size.width}x${c.size.height} the notice of a page loaded again covers nothing of the view «${c.view}»`,
    withShell({ seed: (h) => seedLinked(h, { agents: [agent("eco-1")] }), load: false }, async (shell) => {
      const { page } = shell;
      await page.setViewportSize(c.size);
      await page.goto(shell.harness.origin + "/?reiniciada#vista=" + c.view);
      await shell.settle();
      const place = await bar(page);
      const lineHeight = await shell.notice().evaluate((notice) => parseFloat(getComputedStyle(notice).lineHeight));
      assert.equal(Math.round((place.height - 18) / lineHeight), c.lines, `the notice takes ${c.lines} line(s) (${place.height}px)`);
      assert.deepEqual(place.covered, [], "nothing lies over the bar");
      let covered;
      if (c.view === "chat") {
        covered = { "the board's picker": await boardPicker(page), "the board's frame": await page.locator("#con-cuenta").boundingBox() };
      } else {
        covered = {
          "the heading «Agentes en esta PC»": await page.getByRole("heading", { name: "Agentes en esta PC" }).boundingBox(),
          "the list's column": await page.locator(".lista").boundingBox(),
          "the empty state's heading": await page.locator("#vacio h1").boundingBox(),
        };
      }
      for (const [name, box] of Object.entries(covered)) {
        assert.ok(box.y >= place.bottom, `${name} (at ${box.y}) begins below the bar (to ${place.bottom})`);
      }
    }),
  );
}

// The page loaded again by the window after its engine ended ("?reiniciada",
// the person's place in the fragment): the notice informs, and leaves once
// read or at the person's next press, the board's included.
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

// Which row of the agents' list says it is the open agent's, as assistive
// technology reads it: [alias, aria-current] of each row.
const currentRows = (page) =>
  page.locator("#agentes button").evaluateAll((rows) => rows.map((row) => [row.dataset.alias, row.getAttribute("aria-current")]));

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
      assert.deepEqual(
        await currentRows(page),
        [
          ["eco-1", "false"],
          ["eco-2", c.form === "eco-2" ? "true" : "false"],
        ],
        "the open agent's row says so",
      );
      if (c.form) {
        assert.equal(await page.locator("#f-alias").inputValue(), c.form);
        assert.equal(await page.locator("#f-papel").inputValue(), "Revisora", "as stored");
      }
      // From then on the fragment follows the person, the focus included.
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
      assert.equal(new URL(page.url()).hash, "#vista=agentes&agente=eco-1&foco=fila.eco-1");
      assert.deepEqual(await currentRows(page), [
        ["eco-1", "true"],
        ["eco-2", "false"],
      ]);
      await shell.click(page.getByRole("tab", { name: "Conversaciones" }));
      assert.equal(new URL(page.url()).hash, "#vista=chat&agente=eco-1&foco=tab-chat", "the form stays open behind the other tab");
    }),
  );
}

// The focus after a page loaded again: on the control that had it when it
// is there and can take it, else on the form that came back, else on the
// tab; a key typed then reaches it, and Tab goes on from there. `eco-2` is
// stopped, `eco-run` runs (its form's fields are locked).
const FOCUS = [
  { name: "a field of the form", place: "vista=agentes&agente=eco-2&foco=f-papel", focused: "f-papel", typed: "x", next: "f-auto" },
  { name: "a radio of the form", place: "vista=agentes&agente=eco-2&foco=modo-attach", focused: "modo-attach" },
  { name: "the open agent's row", place: "vista=agentes&agente=eco-2&foco=fila.eco-2", focused: "fila.eco-2", next: "fila.eco-run" },
  { name: "another agent's row", place: "vista=agentes&agente=eco-2&foco=fila.eco-1", focused: "fila.eco-1", next: "fila.eco-2" },
  { name: "a control of the header", place: "vista=chat&foco=abrir-ajustes", focused: "abrir-ajustes" },
  { name: "the board, linked", place: "vista=chat&foco=con-cuenta", linked: true, focused: "con-cuenta" },
  { name: "a button hidden since (the agent is stopped)", place: "vista=agentes&agente=eco-2&foco=detener", focused: "titulo", next: "iniciar" },
  { name: "a field locked since (the agent runs)", place: "vista=agentes&agente=eco-run&foco=f-papel", focused: "titulo" },
  { name: "the row of an agent gone", place: "vista=agentes&foco=fila.otro", focused: "tab-agentes" },
  { name: "a field of the settings dialog, closed", place: "vista=chat&foco=a-servidor", focused: "tab-chat" },
  { name: "no focus, a form back", place: "vista=agentes&agente=eco-2", focused: "titulo" },
  { name: "no focus, no form", place: "vista=agentes", focused: "tab-agentes", next: "vincular-arriba" },
  { name: "no focus, the chat's tab", place: "vista=chat", focused: "tab-chat" },
  { name: "a start: nothing of the fragment", place: "vista=agentes&agente=eco-2&foco=f-papel", start: true, focused: "" },
];

// The focused control, named as the page keeps it: a row by its agent.
const focusedName = (page) =>
  page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return "";
    return node.dataset.alias ? "fila." + node.dataset.alias : node.id;
  });

for (const c of FOCUS) {
  test(
    `the focus after a page loaded again: ${c.name}`,
    withShell(
      {
        seed: async (h) => {
          await (c.linked ? seedLinked : seedSettings)(h, { agents: [agent("eco-1"), agent("eco-2"), agent("eco-run")] });
          await seedKey(h, "eco-run");
          await h.invoke("start_runner", { alias: "eco-run" });
        },
        load: false,
      },
      async (shell) => {
        const { page } = shell;
        await page.goto(shell.harness.origin + (c.start ? "/#" : "/?reiniciada#") + c.place);
        await shell.settle();
        assert.equal(await focusedName(page), c.focused);
        if (c.typed) {
          await page.keyboard.type(c.typed);
          assert.equal(await page.locator("#" + c.focused).inputValue(), c.typed, "the typed key reached it");
        }
        if (c.next) {
          await page.keyboard.press("Tab");
          assert.equal(await focusedName(page), c.next, "Tab goes on from there");
        }
      },
    ),
  );
}

// The focus a person left is the one a page loaded again gives back: the
// fragment follows it, into the form and out to nothing.
test(
  "the fragment keeps the focus as it moves, and a page loaded at it puts the focus back",
  withShell({ seed: (h) => seedSettings(h, { agents: [agent("eco-1")] }) }, async (shell) => {
    const { page } = shell;
    await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
    await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
    await page.getByLabel("Papel del agente").click();
    assert.equal(new URL(page.url()).hash, "#vista=agentes&agente=eco-1&foco=f-papel");
    // A press on a bare part of the page leaves the focus nowhere.
    await page.mouse.click(600, 5);
    assert.equal(await focusedName(page), "");
    assert.equal(new URL(page.url()).hash, "#vista=agentes&agente=eco-1");
    await page.getByLabel("Papel del agente").focus();
    const kept = new URL(page.url()).hash;
    await page.goto(shell.harness.origin + "/?reiniciada" + kept);
    await shell.settle();
    assert.equal(await focusedName(page), "f-papel");
    await page.keyboard.type("r");
    assert.equal(await page.getByLabel("Papel del agente").inputValue(), "r");
  }),
);

// Inside the board's frame the page cannot name the control; it keeps the
// frame, and gives the focus back to it, so that keys go to the board.
test(
  "a focus in the board's frame is kept as the frame's, and given back to it",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page } = shell;
    await page.waitForFunction(() => document.getElementById("con-cuenta").contentWindow.Mapa);
    await page.frameLocator("#con-cuenta").getByLabel("Conversación", { exact: true }).focus();
    await until(() => new URL(page.url()).hash === "#vista=chat&foco=con-cuenta", "the frame's focus kept");
    await page.getByRole("tab", { name: "Conversaciones" }).focus();
    assert.equal(new URL(page.url()).hash, "#vista=chat&foco=tab-chat", "and a focus that came back from it");
    await page.goto(shell.harness.origin + "/?reiniciada#vista=chat&foco=con-cuenta");
    await shell.settle();
    await page.waitForFunction(() => document.getElementById("con-cuenta").contentWindow.Mapa);
    assert.equal(await focusedName(page), "con-cuenta");
  }),
);
