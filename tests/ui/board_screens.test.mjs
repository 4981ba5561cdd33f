// Hostile service texts show as characters only, every control is reached
// by role and name and works by keyboard, and screenshots of the board's
// main states at both window sizes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, WIDE, NARROW } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";
import { seen, event, nextPass, nextFrame, holdWalks } from "./lib/map.mjs";

after(closeBrowser);

const EVIL = `x"'><img src=x onerror=alert(1)>`;

test(
  "a hostile fixture shows characters only and builds no element from data",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, EVIL.replace(/[^A-Za-z0-9]/g, "") + "-bot", "<b>prov</b>", "<script>m</script>");
        await agent(h, "ok-bot");
        await h.post("/board/human", { alias: `pe"pa` });
        await conversation(h, { id: "plan", title: `<i>${EVIL}</i>`, members: ["ok-bot", `pe"pa`] });
        await message(h, "plan", `pe"pa`, `<b>hola</b> ${EVIL} **<u>fuerte</u>**`);
        await message(h, "plan", "ok-bot", `| <a> | b |\n|---|---|\n| \`<svg onload=x>\` | 2 |`);
      },
    },
    async (board) => {
      assert.equal(await board.el("#conv option").first().textContent(), `<i>${EVIL}</i> · grupo`);
      assert.deepEqual(await board.texts("#hilo .msg .de"), [`pe"pa`, "ok-bot"]);
      assert.equal(await board.el("#hilo .msg .cuerpo").first().textContent(), `<b>hola</b> ${EVIL} <u>fuerte</u>`);
      const ALLOWED = ["LI", "DIV", "SPAN", "CANVAS", "STRONG", "CODE", "TABLE", "THEAD", "TBODY", "TR", "TH", "TD", "OPTION", "LABEL", "INPUT", "P"];
      const tags = await board.evaluate(() =>
        [...document.querySelectorAll("#hilo *, #conv *, #c-miembros *, #c-lider *")].map((e) => e.tagName),
      );
      assert.deepEqual([...new Set(tags)].filter((t) => !ALLOWED.includes(t)), []);
      // A member box whose alias holds a quote is found and ticked like any other.
      await board.el("#crear summary").click();
      await board.ui.getByRole("checkbox", { name: `pe"pa`, exact: true }).check();
      await board.ui.getByRole("checkbox", { name: "ok-bot", exact: true }).check();
      assert.equal(await board.el("#c-lider").inputValue(), "ok-bot");
      // An offer for an alias with a quote.
      await board.el("#texto").pressSequentially("@pe");
      assert.deepEqual(await board.ui.getByRole("listbox").getByRole("option").allTextContents(), [`@pe"pa persona`]);
      await board.el("#texto").press("Enter");
      assert.equal(await board.el("#texto").inputValue(), `@pe"pa `);
    },
  ),
);

test(
  "posting, deciding and creating by keyboard alone, every control found by role and name",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
      },
    },
    async (board) => {
      const ui = board.ui;
      await ui.getByRole("combobox", { name: "Conversación" }).focus();
      await ui.getByRole("combobox", { name: "Tipo" }).focus();
      await board.page.keyboard.press("Tab");
      await board.page.keyboard.type("por teclado");
      await board.page.keyboard.press("Enter");
      await board.settle();
      assert.equal(board.accountCalls("conv-post")[0].payload.text, "por teclado");

      const moderate = ui.getByText("Moderar la ronda");
      await moderate.focus();
      await board.page.keyboard.press("Enter");
      await ui.getByRole("textbox", { name: "Decisión y justificación" }).focus();
      await board.page.keyboard.type("B");
      await ui.getByRole("button", { name: "Registrar decisión" }).focus();
      await board.page.keyboard.press("Enter");
      await board.settle();
      assert.deepEqual(board.accountCalls("conv-decide")[0].payload, { id: "plan", text: "B" });

      await ui.getByText("Nueva conversación").focus();
      await board.page.keyboard.press("Enter");
      await ui.getByRole("textbox", { name: "Título" }).focus();
      await board.page.keyboard.type("Por teclado");
      await ui.getByRole("checkbox", { name: "eco1" }).focus();
      await board.page.keyboard.press("Space");
      assert.equal(await ui.getByRole("combobox", { name: "Agente líder" }).inputValue(), "eco1");
      await ui.getByRole("spinbutton", { name: "Intervenciones de agentes por cada mensaje tuyo" }).focus();
      await ui.getByRole("checkbox", { name: "grupo de trabajo, sin límite" }).focus();
      await ui.getByRole("button", { name: "Crear y moderar" }).focus();
      await board.page.keyboard.press("Enter");
      await board.settle();
      assert.deepEqual(board.accountCalls("conv-create")[0].payload, {
        id: "por-teclado", title: "Por teclado", members: ["eco1"], leader: "eco1", maxTurns: 8, kind: "debate",
      });
      assert.equal(await ui.getByRole("log").getByRole("list", { name: "Mensajes de la conversación" }).count(), 1);
    },
  ),
);

// The longest title the creation form allows, less a few characters.
const LONG_TITLE = "Revisión del plan de lanzamiento ".repeat(4).trim() + " y sus dependencias";

test(
  "at both window sizes a long title keeps the selector in the page, and the labels over the top nodes stay in the window",
  withBoard(
    {
      // The instruction's messengers are held where they start: on a busy
      // machine one could arrive in real time before the labels are read,
      // and its card's «¡recibido!» would stand beside the instruction's.
      init: holdWalks,
      seed: async (h) => {
        for (const a of ["uno", "dos"]) {
          await agent(h, a, "claude");
          await seen(h, a, 5);
        }
        await conversation(h, { id: "plan", title: LONG_TITLE, members: ["uno", "dos"] });
      },
    },
    async (board) => {
      assert.ok(LONG_TITLE.length >= 136 && LONG_TITLE.length <= 160, `${LONG_TITLE.length}`);
      for (const [name, size] of [["wide", WIDE], ["narrow", NARROW]]) {
        await board.page.setViewportSize(size);
        await nextFrame(board);
        const overflow = await board.evaluate(() => {
          const column = document.querySelector(".charla").getBoundingClientRect();
          const select = document.getElementById("conv").getBoundingClientRect();
          return {
            page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
            select: Math.max(0, select.right - column.right),
          };
        });
        assert.deepEqual(overflow, { page: 0, select: 0 }, name);

        // An instruction: its label over the orchestrator node rises 18 px
        // over the point it stands on, and must not leave the window's top.
        await event(board.harness, { conversation: "plan", actor: "ana", type: "message.created", detail: "message" });
        await nextPass(board);
        const peaks = await board.evaluate(() => {
          const map = document.getElementById("mapa");
          const top = map.getBoundingClientRect().top + map.clientTop + window.scrollY;
          return [...map.querySelectorAll(".mensajeros .pop")].map((label) => ({
            text: label.textContent,
            peak: Math.round(top + label.offsetTop - label.offsetHeight - 18),
          }));
        });
        assert.deepEqual(peaks.map((p) => p.text), ["✉ instrucción → 2"], name);
        for (const p of peaks) assert.ok(p.peak >= 0, `${name}: «${p.text}» rises to ${p.peak}`);
        await board.advance(4000);
      }
      await board.shell.shot("board-long-title");
    },
  ),
);

test(
  "screenshots: no conversation",
  withBoard({}, async (board) => {
    await board.shell.shot("board-empty");
  }),
);

test(
  "screenshots: every message kind, the offers, a failed send and a creation error",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "claudio", "claude", "claude-sonnet");
        await agent(h, "cora", "codex", "gpt-5");
        await conversation(h, { id: "plan", title: "Plan de la API", kind: "debate", members: ["claudio", "cora"], leader: "claudio", maxTurns: 8 });
        await message(h, "plan", "ana", "¿Qué **formato** usamos para `GET /items`?");
        await message(h, "plan", "claudio", "## Opciones\n| formato | peso |\n|---|---|\n| `json` | medio |\n| `cbor` | bajo |", "proposal");
        await message(h, "plan", "cora", "El formato binario complica la depuración.", "objection");
        await message(h, "plan", "claudio", "Nos quedamos con JSON.", "decision");
        await message(h, "plan", "claudio", "Ronda 2 abierta.", "system");
      },
    },
    async (board) => {
      await board.shell.shot("board-thread");
      await board.el("#texto").pressSequentially("@c");
      await board.shell.shot("board-offers");
      await board.el("#texto").press("Escape");
      await board.harness.script("conv-post", { status: 409, body: { error: "Se agotó el margen de intervenciones." } });
      await board.el("#texto").press("Enter");
      await board.settle();
      await board.shell.shot("board-failed-send");
      await board.el("#crear summary").click();
      await board.ui.getByRole("button", { name: "Crear y moderar" }).click();
      await board.shell.shot("board-creation-error");
    },
  ),
);
