// Text from the core, the service and the agents is shown as characters: a
// hostile fixture adds no element to the page.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, withShell } from "./lib/shell.mjs";
import { agent, seedLinked } from "./lib/seeds.mjs";

after(closeBrowser);

const MARKUP = `<img src=x onerror="window.hacked=1"><b id="inyectado">negrita</b>`;

test(
  "names, aliases, models, log lines and details holding markup show as text",
  withShell(
    {
      seed: async (h) => {
        await h.post("/service/agent", { alias: "nube-mala", provider: "claude", model: MARKUP });
        await h.post("/service/agent", { alias: "prov-malo", provider: MARKUP });
        await seedLinked(h, {
          agents: [agent("__proto__", { model: MARKUP, conversation: MARKUP, folders: [MARKUP], role: MARKUP })],
          account: { alias: "ana", name: MARKUP, email: MARKUP },
        });
        await h.post("/ollama/tags", { models: [MARKUP + ":latest"] });
      },
    },
    async (shell) => {
      const { page } = shell;
      const count = () => page.evaluate(() => document.querySelectorAll("*").length);
      await shell.emitLog("__proto__", MARKUP, "error");
      await shell.emitStatus("__proto__", "error", MARKUP);
      await shell.click(page.getByRole("button", { name: "Ajustes" }));
      assert.ok((await page.locator("#cuenta-texto").textContent()).includes(MARKUP));
      assert.equal(await page.locator("#cuenta").getAttribute("title"), `${MARKUP} · ${MARKUP}`);
      await page.keyboard.press("Escape");
      await shell.click(page.getByRole("tab", { name: "Agentes de esta PC" }));
      await shell.click(page.getByRole("button", { name: /^\s*__proto__/ }));
      assert.equal(await page.locator("#registro li").count(), 1);
      assert.ok((await page.locator("#registro li").textContent()).endsWith(MARKUP));
      assert.equal(await page.locator("#estado-texto").textContent(), `error · ${MARKUP}`);
      assert.equal(await page.locator("#carpetas li span").textContent(), MARKUP);
      await shell.click(page.getByRole("button", { name: "+ Conectar agente" }));
      const texts = await page.locator("#en-nube li").allTextContents();
      assert.ok(texts.some((t) => t.includes(`proveedor «${MARKUP}»`)), texts.join("|"));
      assert.ok(
        await page.locator("#detectados option").evaluateAll((o, m) => o.some((x) => x.textContent === m + ":latest"), MARKUP),
      );
      const nodes = await count();
      assert.equal(await page.locator("#inyectado").count(), 0);
      assert.equal(await page.locator("img").count(), 0);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      // Nothing below the page's own structure came from the texts.
      await shell.emitLog("__proto__", MARKUP);
      assert.equal(await count(), nodes);
    },
  ),
);
