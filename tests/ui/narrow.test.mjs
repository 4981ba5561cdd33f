// The window's minimum size (760 x 520) with long values: every control stays
// within the width, nothing scrolls sideways, an error of the connect panel
// shows where it can be read, and a long agent page keeps the window's height.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { NARROW, WIDE, closeBrowser, withShell } from "./lib/shell.mjs";
import { agent, seedLinked } from "./lib/seeds.mjs";
import { axNode, inView, overflowing } from "./lib/accessibility.mjs";

after(closeBrowser);

const LONG_ALIAS = "a".repeat(40);
const LONG_MODEL = "m".repeat(60);
const TOKEN = "tok" + "x".repeat(247);

async function narrow(shell) {
  await shell.page.setViewportSize(NARROW);
  await shell.settle();
}

// Account aliases up to the settings field's 40 characters: the chip gives
// way to "Ajustes", cuts the alias and keeps it whole in its tooltip and name.
for (const alias of ["x".repeat(29), "y".repeat(40)]) {
  test(
    `an account alias of ${alias.length} characters keeps the header within the window`,
    withShell({ seed: (h) => seedLinked(h, { account: { alias, name: "Ana", email: "ana@example.org" } }) }, async (shell) => {
      const { page } = shell;
      await narrow(shell);
      for (const view of ["Conversaciones", "Agentes de esta PC"]) {
        await shell.click(page.getByRole("tab", { name: view }));
        assert.deepEqual(await overflowing(page), [], view);
      }
      assert.ok(await inView(page.getByRole("button", { name: "Ajustes" })));
      const chip = page.locator("#cuenta");
      assert.equal((await axNode(page, chip)).name, alias);
      assert.equal(await chip.getAttribute("title"), "Ana · ana@example.org");
      const shown = chip.locator(".alias");
      assert.equal(await shown.getAttribute("title"), alias);
      assert.ok(await shown.evaluate((s) => s.scrollWidth > s.clientWidth), "the alias is cut");
      await shell.shot(`account-alias-${alias.length}`);
    }),
  );
}

test(
  "long aliases, models, notes, folders and conversations wrap inside the agents view",
  withShell(
    {
      seed: async (h) => {
        await seedLinked(h, {
          agents: [
            agent(LONG_ALIAS, {
              provider: "claude",
              model: LONG_MODEL,
              conversation: "c".repeat(40),
              folders: ["/home/ana/" + "carpeta".repeat(30)],
              role: "r".repeat(200),
            }),
            agent("eco-1"),
          ],
        });
        await h.post("/service/agent", { alias: "b".repeat(40), provider: "claude", model: LONG_MODEL });
      },
    },
    async (shell) => {
      const { page } = shell;
      await narrow(shell);
      await shell.emitStatus(LONG_ALIAS, "error", TOKEN);
      await shell.emitLog(LONG_ALIAS, TOKEN, "error");
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      assert.deepEqual(await overflowing(page), [], "the list");
      await shell.click(page.getByRole("button", { name: new RegExp(`^\\s*${LONG_ALIAS}`) }));
      assert.equal(await page.locator("#estado-texto").textContent(), `error · ${TOKEN}`);
      assert.deepEqual(await overflowing(page), [], "the open agent");
      assert.ok(await inView(page.getByRole("button", { name: "Iniciar" })));
      await shell.shot("long-values-agent");
      await narrow(shell);

      await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
      assert.deepEqual(await overflowing(page), [], "the connect panel");
      const row = page.locator("#en-nube li").filter({ hasText: "b".repeat(40) });
      await row.scrollIntoViewIfNeeded();
      assert.ok(await inView(row.getByRole("button", { name: "Conectar aquí" })));
      // The title wraps within its column instead of running under the alias field.
      const [title, field] = await Promise.all([
        row.locator("b").boundingBox(),
        row.getByRole("textbox", { name: "Alias" }).boundingBox(),
      ]);
      assert.ok(title.y + title.height <= field.y || title.x + title.width <= field.x, "the title stays clear of the alias field");
      await shell.shot("long-values-connect");
    },
  ),
);

// An agent page much taller than the window, at both sizes: only its panel
// scrolls; the page itself stays the window's height, so the side list runs
// from the header to the window's bottom wherever the panel is scrolled.
test(
  "a long agent page scrolls inside its panel while the side list runs the window's full height",
  withShell(
    {
      seed: (h) =>
        seedLinked(h, { agents: [agent("eco-1", { mode: "read", folders: Array.from({ length: 30 }, (_, i) => `/srv/carpeta-${i + 1}`) })] }),
    },
    async (shell) => {
      const { page, harness } = shell;
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await shell.click(page.getByRole("button", { name: /^\s*eco-1/ }));
      for (let i = 1; i <= 60; i++) await harness.emitLog("eco-1", `línea ${i}`, i % 5 === 0 ? "error" : "info");
      await shell.settle();
      for (const size of [WIDE, NARROW]) {
        await page.setViewportSize(size);
        const panel = page.locator("#detalle");
        await panel.evaluate((p) => (p.scrollTop = p.scrollHeight));
        await page.mouse.wheel(0, 5000);
        const layout = await page.evaluate(() => {
          const box = (selector) => document.querySelector(selector).getBoundingClientRect();
          const root = document.documentElement;
          return {
            page: [root.scrollHeight, root.clientHeight, scrollY],
            side: [box(".lista").top, box(".lista").bottom],
            panel: [box("#detalle").top, box("#detalle").bottom],
            panelScrolls: document.getElementById("detalle").scrollHeight > 2 * innerHeight,
          };
        });
        const label = `${size.width}x${size.height}`;
        assert.ok(layout.panelScrolls, `${label}: the agent page is long`);
        assert.deepEqual(layout.page, [size.height, size.height, 0], `${label}: the page itself does not scroll`);
        assert.deepEqual(layout.side, [layout.panel[0], size.height], `${label}: the side list runs the full height`);
        assert.equal(layout.panel[1], size.height, label);
      }
      await shell.shot("long-agent-page-end");
    },
  ),
);

// A failed "Conectar" far down the panel: its error is in view next to the
// row, which stays in view and is described by it.
const FAILED_CONNECTIONS = [
  {
    name: "a refused new agent",
    linked: true,
    script: ["agent-create", { status: 409, body: { error: "El alias ya existe en tu cuenta." } }],
    row: (page) => page.locator("#detectados li").first(),
    button: "Conectar",
    error: "El alias ya existe en tu cuenta.",
  },
  {
    name: "a refused account agent at the panel's end",
    linked: true,
    script: ["agent-key-new", { status: 500, body: { error: "Servicio caído" } }],
    row: (page) => page.locator("#en-nube li").last(),
    button: "Conectar aquí",
    error: "Servicio caído",
  },
  {
    name: "an unlinked PC",
    linked: false,
    row: (page) => page.locator("#detectados li").first(),
    button: "Conectar",
    error: "Vincula tu cuenta primero (pestaña Conversaciones).",
  },
];

for (const c of FAILED_CONNECTIONS) {
  test(
    `${c.name}: the connect error is in view at 760x520 and describes its row`,
    withShell(
      {
        seed: async (h) => {
          for (let i = 1; i <= 4; i++) await h.post("/service/agent", { alias: `web-${i}`, provider: "claude", model: "opus" });
          if (c.linked) await seedLinked(h);
          await h.post("/ollama/tags", { models: ["llama3:8b"] });
        },
      },
      async (shell) => {
        const { page, harness } = shell;
        await narrow(shell);
        if (c.script) await harness.script(...c.script);
        await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
        await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
        const row = c.row(page);
        const button = row.getByRole("button", { name: c.button, exact: true });
        await shell.click(button);

        const error = page.locator("#conectar-error");
        assert.equal(await error.textContent(), c.error);
        assert.ok(await inView(error), "the error is in view");
        assert.ok(await inView(button), "the row's button stays in view, uncovered");
        assert.equal(await page.evaluate(() => document.activeElement.textContent), c.button);
        assert.equal((await axNode(page, button)).description, c.error);
        const described = await page.locator('[aria-describedby="conectar-error"]').count();
        assert.equal(described, await row.locator("input, select, button").count(), "only the failed row");
        await shell.shot(`connect-error-${c.linked ? (c.button === "Conectar" ? "new" : "account") : "unlinked"}`);
        await narrow(shell);

        // The next attempt starts clean.
        if (c.linked) {
          await shell.click(page.locator("#detectados li").nth(1).getByRole("button", { name: "Conectar" }));
          assert.equal(await error.isVisible(), false);
          assert.equal(await page.locator('[aria-describedby="conectar-error"]').count(), 0);
        }
      },
    ),
  );
}
