// The settings dialog: saving, cancelling, the address checks, the Codex
// search, the web panel, and unlinking.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, withShell } from "./lib/shell.mjs";
import { ANA, seedLinked, seedSettings } from "./lib/seeds.mjs";

after(closeBrowser);

async function openSettings(shell) {
  await shell.click(shell.page.getByRole("button", { name: "Ajustes" }));
  const dialog = shell.page.getByRole("dialog", { name: "Ajustes" });
  assert.ok(await dialog.isVisible());
  return dialog;
}

test(
  "saving writes the fields as typed; the core trims them and the page keeps its answer",
  withShell({ seed: (h) => seedSettings(h) }, async (shell) => {
    const { page, harness } = shell;
    const { settings } = await harness.state();
    const dialog = await openSettings(shell);
    assert.equal(await dialog.getByLabel("Servidor").inputValue(), settings.server);
    await dialog.getByLabel("Servidor").fill(`  ${settings.server}//  `);
    await dialog.getByLabel("CLI de Codex (opcional)").fill("  /opt/codex/bin/codex ");
    await shell.click(dialog.getByRole("button", { name: "Guardar" }));
    assert.deepEqual(shell.callsOf("invoke", "save_settings")[0].args, {
      server: `  ${settings.server}//  `,
      codexBin: "  /opt/codex/bin/codex ",
    });
    assert.equal(await dialog.isVisible(), false);
    assert.equal(await shell.notice().textContent(), "Ajustes guardados.");
    assert.equal((await harness.state()).settings.codexBin, "/opt/codex/bin/codex");
    // The focus goes back to the button that opened the dialog.
    assert.equal(await page.evaluate(() => document.activeElement.id), "abrir-ajustes");
  }),
);

test(
  "Cancelar and Escape save nothing, and the next opening shows the saved values",
  withShell({}, async (shell) => {
    const { page } = shell;
    const { settings } = await shell.harness.state();
    for (const close of [
      (dialog) => shell.click(dialog.getByRole("button", { name: "Cancelar" })),
      async () => {
        await page.keyboard.press("Escape");
        await shell.settle();
      },
    ]) {
      const dialog = await openSettings(shell);
      await dialog.getByLabel("Servidor").fill("https://otro.example");
      await close(dialog);
      assert.equal(await dialog.isVisible(), false);
      const again = await openSettings(shell);
      assert.equal(await again.getByLabel("Servidor").inputValue(), settings.server);
      await page.keyboard.press("Escape");
      await shell.settle();
    }
    assert.deepEqual(shell.callsOf("invoke", "save_settings"), []);
  }),
);

const ADDRESSES = [
  { server: "http://orquestador.example", error: "El servidor debe usar https:// (http:// solo en localhost)." },
  { server: "no es una dirección", error: "La URL del servidor no es válida." },
];

test(
  "an address the core refuses shows its text in the dialog, which stays open with what was typed",
  withShell({}, async (shell) => {
    for (const { server, error } of ADDRESSES) {
      const dialog = await openSettings(shell);
      await dialog.getByLabel("Servidor").fill(server);
      await shell.click(dialog.getByRole("button", { name: "Guardar" }));
      assert.equal(await dialog.getByRole("alert").textContent(), error);
      assert.ok(await dialog.isVisible());
      assert.equal(await dialog.getByLabel("Servidor").inputValue(), server);
      await shell.page.keyboard.press("Escape");
      await shell.settle();
    }
  }),
);

test(
  "a new server while linked brings back the link screen and empties the board frame",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page, harness } = shell;
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), "orquestador.html");
    const dialog = await openSettings(shell);
    await dialog.getByLabel("Servidor").fill("https://otro.example");
    await shell.click(dialog.getByRole("button", { name: "Guardar" }));
    assert.ok(await page.getByRole("heading", { name: "Vincula esta PC con tu cuenta" }).isVisible());
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), null);
    assert.equal(await page.locator("#servidor-vinculo").textContent(), "Servidor: https://otro.example");
    assert.equal((await harness.state()).secrets["#cuenta"], undefined);
  }),
);

test(
  "the Codex search fills the field or says that nothing was found",
  withShell({}, async (shell) => {
    const dialog = await openSettings(shell);
    await shell.click(dialog.getByRole("button", { name: "Buscar la CLI de la app de Codex" }));
    assert.equal(await dialog.getByRole("alert").textContent(), "No encontré la app de Codex instalada.");
    assert.equal(await dialog.getByLabel("CLI de Codex (opcional)").inputValue(), "");
  }),
);

test(
  "the linked account's section names it, and the web panel opens the saved server",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { settings } = await shell.harness.state();
    const dialog = await openSettings(shell);
    assert.equal(
      await dialog.locator("#cuenta-texto").textContent(),
      `Vinculada a ${ANA.name} (${ANA.email}) en ${settings.server}.`,
    );
    await dialog.getByLabel("Servidor").fill("https://no-guardado.example");
    await shell.click(dialog.getByRole("button", { name: "Abrir el panel web" }));
    assert.deepEqual(
      shell.callsOf("opener.openUrl").map((c) => c.url),
      [settings.server + "/orquestador"],
    );
  }),
);

test(
  "the page opens only web addresses, whatever the settings file holds",
  withShell(
    {
      seed: async (h) => {
        await seedLinked(h);
        const { settings } = await h.state();
        // Hand-edited: the account follows the server, so the PC stays linked.
        settings.server = "javascript:alert(1)//";
        settings.account.server = settings.server;
        await h.settings(settings);
      },
    },
    async (shell) => {
      const dialog = await openSettings(shell);
      assert.ok(await dialog.getByRole("button", { name: "Abrir el panel web" }).isVisible());
      await shell.click(dialog.getByRole("button", { name: "Abrir el panel web" }));
      assert.deepEqual(shell.callsOf("opener.openUrl"), []);
    },
  ),
);

test(
  "unlinking: Cancel calls nothing; OK empties the frame first, unlinks and closes the dialog",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page, harness } = shell;
    let dialog = await openSettings(shell);
    shell.confirms.push(false);
    await shell.click(dialog.getByRole("button", { name: "Desvincular esta PC" }));
    assert.deepEqual(shell.callsOf("dialog.confirm").map((c) => [c.text, c.ok]), [
      [
        "¿Desvincular esta PC de tu cuenta? Los agentes de esta PC siguen funcionando con sus llaves.",
        "Desvincular",
      ],
    ]);
    assert.deepEqual(shell.callsOf("invoke", "unlink"), []);
    assert.ok(await dialog.isVisible());

    // The revocation is held: by then the board frame is already empty, so
    // none of its passes can report the PC as unlinked from the web.
    await harness.script("device-revoke", { hold: true });
    shell.held = 1;
    shell.confirms.push(true);
    await shell.click(dialog.getByRole("button", { name: "Desvincular esta PC" }));
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), null);
    shell.held = 0;
    await harness.release();
    await shell.settle();
    assert.equal(await dialog.isVisible(), false);
    assert.ok(await page.getByRole("heading", { name: "Vincula esta PC con tu cuenta" }).isVisible());
    assert.equal(await shell.notice().textContent(), "PC desvinculada.");
    assert.equal((await harness.state()).settings.account, null);
  }),
);

test(
  "a failed unlink shows its text in the dialog and reloads the board",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page, harness } = shell;
    await harness.post("/break-settings-file");
    const dialog = await openSettings(shell);
    shell.confirms.push(true);
    await shell.click(dialog.getByRole("button", { name: "Desvincular esta PC" }));
    assert.ok(await dialog.isVisible());
    assert.notEqual(await dialog.getByRole("alert").textContent(), "");
    assert.ok(await page.locator("#cuenta").isVisible());
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), "orquestador.html");
    assert.equal(await shell.notice().isVisible(), false);
  }),
);

test(
  "a board that finds the PC unlinked returns the window to the link screen",
  withShell({ seed: (h) => seedLinked(h) }, async (shell) => {
    const { page } = shell;
    await page.evaluate(() => TamberlowickShell.unlinked());
    await shell.settle();
    assert.ok(await page.getByRole("heading", { name: "Vincula esta PC con tu cuenta" }).isVisible());
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), null);
    assert.equal(
      await shell.notice().textContent(),
      "Esta PC ya no está vinculada (la desvincularon desde la web). Vuelve a vincularla.",
    );
    // The core still holds the account: the next rendering shows it again.
    await shell.emitStatus("otro", "offline");
    const dialog = await openSettings(shell);
    assert.ok(await page.locator("#cuenta").isVisible());
    assert.equal(await page.locator("#con-cuenta").getAttribute("src"), "orquestador.html");
    assert.ok(await dialog.isVisible());
  }),
);
