// The pixel sprites: families, drawing and the blink.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, withShell, until } from "./lib/shell.mjs";

after(closeBrowser);

const FAMILIES = [
  [{ provider: "opencode", model: "deepseek-chat" }, { logo: "deepseek", name: "DeepSeek" }],
  [{ provider: "ollama", model: "llama3:8b" }, { logo: "llama", name: "Llama" }],
  [{ provider: "codex", model: "" }, { logo: "openai", name: "OpenAI" }],
  [{ provider: "opencode", model: "o3-mini" }, { logo: "openai", name: "OpenAI" }],
  [{ provider: "nada", model: "tampoco" }, { logo: "agente", name: "Agente" }],
  [{ kind: "human", provider: "claude", model: "opus" }, { logo: "humano", name: "Persona" }],
  [{ provider: "ollama", model: "gemma2:2b" }, { logo: "gemini", name: "Gemma" }],
  [{ provider: "ollama", model: "nemotron-mini" }, { logo: "nvidia", name: "Nemotron" }],
  [{ provider: "Claude" }, { logo: "claude", name: "Claude" }],
  [{}, { logo: "agente", name: "Agente" }],
];

test(
  "familyOf: the model first, then provider and model, else a generic agent",
  withShell({}, async (shell) => {
    const got = await shell.page.evaluate((cases) => cases.map(([a]) => Pixel.familyOf(a)), FAMILIES);
    assert.deepEqual(got, FAMILIES.map(([, family]) => family));
    assert.equal(await shell.page.evaluate(() => Pixel.logoOf({ model: "qwen3:4b" })), "qwen");
    assert.equal(await shell.page.evaluate(() => Object.isFrozen(Pixel) && Object.keys(Pixel.SPRITES).length), 13);
    assert.equal(await shell.page.evaluate(() => Pixel.FAMILIES.length), 9);
  }),
);

test(
  "drawSprite scales by the canvas width and leaves the rest transparent; an unknown name draws agente",
  withShell({}, async (shell) => {
    const result = await shell.page.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 24;
      canvas.height = 24;
      Pixel.drawSprite(canvas, "orquestador", "#ff0000");
      const ctx = canvas.getContext("2d");
      const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data).join(",");
      const drawn = { gold: at(2, 0), gap: at(0, 0), body: at(0, 6), eye: at(4, 6), right: at(19, 6), below: at(4, 17) };
      const other = document.createElement("canvas");
      other.width = 24;
      other.height = 24;
      Pixel.drawSprite(other, "no-existe", "#00ff00");
      const generic = document.createElement("canvas");
      generic.width = 24;
      generic.height = 24;
      Pixel.drawSprite(generic, "agente", "#00ff00");
      const made = Pixel.sprite("claude", "#ff9e57");
      return {
        drawn,
        unknownIsAgente: other.toDataURL() === generic.toDataURL(),
        made: [made.width, made.height, made.className, made.getAttribute("aria-hidden"), made.dataset.sprite, made.dataset.color],
      };
    });
    assert.deepEqual(result.drawn, {
      gold: "242,177,52,255",
      gap: "0,0,0,0",
      body: "255,0,0,255",
      eye: "12,14,20,255",
      right: "0,0,0,0",
      below: "0,0,0,0",
    });
    assert.ok(result.unknownIsAgente);
    assert.deepEqual(result.made, [18, 16, "sprite", "true", "claude", "#ff9e57"]);
  }),
);

// The brand's eye at scale 3 (a 27 pixel canvas): cell (2, 3).
const brandEye = (page) =>
  page.evaluate(() => {
    const canvas = document.querySelector(".marca canvas");
    return Array.from(canvas.getContext("2d").getImageData(7, 10, 1, 1).data).join(",");
  });

test(
  "the blink closes one sprite's eyes every 900 ms for 160 ms, with one timer however often started",
  withShell({}, async (shell) => {
    const { page } = shell;
    await page.evaluate(() => {
      Math.random = () => 0; // the brand is the document's first sprite
      window.clears = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        window.clears += 1;
        return clear.apply(this, args);
      };
      Pixel.startBlink();
    });
    assert.equal(await brandEye(page), "12,14,20,255");
    await shell.advance(900);
    assert.equal(await brandEye(page), "242,177,52,255");
    assert.equal(await page.evaluate(() => window.clears), 1);
    await shell.advance(160);
    assert.equal(await brandEye(page), "12,14,20,255");
  }),
);

test(
  "under reduced motion nothing blinks",
  withShell({ reducedMotion: true }, async (shell) => {
    await shell.advance(5000);
    await shell.page.evaluate(() => Pixel.startBlink());
    for (let i = 0; i < 5; i++) {
      await shell.advance(180);
      assert.equal(await brandEye(shell.page), "12,14,20,255");
    }
  }),
);

// Each case is drawn by Pixel.drawSprite on one canvas after the other (so a
// look may come from an earlier drawing) and compared pixel by pixel with the
// same figure painted here cell by cell from the letter table.
const LOOKS = [
  { name: "claude", color: "#ff9e57", width: 18 },
  { name: "claude", color: "#ff9e57", width: 18, what: "the same look again" },
  { name: "claude", color: "#5fd38d", width: 18, what: "another colour on the same canvas" },
  { name: "claude", color: "#5fd38d", width: 18, blink: true, what: "the same blinking" },
  { name: "agente", color: "#5fd38d", width: 18, blink: true },
  { name: "agente", color: "#5fd38d", width: 18, what: "eyes open again" },
  { name: "claude", color: "#5fd38d", width: 27, what: "another scale" },
  { name: "mensajero_a", color: "#6aa8ff", width: 36, cargo: "#ff6fae" },
  { name: "mensajero_a", color: "#6aa8ff", width: 36, what: "the default cargo" },
  { name: "no-existe", color: "#b48cff", width: 18, what: "an unknown name draws agente" },
];

test(
  "drawSprite: each look, drawn again or copied, is the figure cell by cell, whatever came before on the canvas",
  withShell({}, async (shell) => {
    const mismatches = await shell.page.evaluate((looks) => {
      const LETTERS = { o: "#0c0e14", d: "#0c0e14", g: "#f2b134", w: "#ffffff" };
      const canvas = document.createElement("canvas");
      const reference = document.createElement("canvas");
      return looks.flatMap((look) => {
        for (const c of [canvas, reference]) {
          c.width = look.width;
          c.height = Math.round((look.width * 8) / 9);
        }
        Pixel.drawSprite(canvas, look.name, look.color, look.blink, look.cargo);
        const rows = Pixel.SPRITES[look.name] || Pixel.SPRITES.agente;
        const scale = Math.floor(look.width / 9);
        const ctx = reference.getContext("2d");
        rows.forEach((row, y) =>
          [...row].forEach((cell, x) => {
            const fill =
              cell === "x" || (cell === "o" && look.blink) ? look.color : cell === "p" ? look.cargo || "#f2b134" : LETTERS[cell];
            if (!fill) return;
            ctx.fillStyle = fill;
            ctx.fillRect(x * scale, y * scale, scale, scale);
          }),
        );
        const got = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        const want = ctx.getImageData(0, 0, reference.width, reference.height).data;
        const same = got.every((v, i) => v === want[i]);
        return same ? [] : [`${look.name} ${look.color}${look.blink ? " blinking" : ""} at ${look.width}: ${look.what || ""}`];
      });
    }, LOOKS);
    assert.deepEqual(mismatches, []);
  }),
);

test(
  "spriteInView: a sprite far down a long list is drawn once it comes near the view; sprite() still draws at once",
  withShell({}, async (shell) => {
    const { page } = shell;
    const painted = () =>
      page.evaluate(() =>
        [...document.querySelectorAll("#lista canvas")].map((c) =>
          c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0),
        ),
      );
    await page.evaluate(() => {
      const list = document.createElement("div");
      list.id = "lista";
      list.style.cssText = "position: fixed; top: 0; left: 0; width: 200px; height: 200px; overflow: auto";
      for (let i = 0; i < 40; i++) {
        const row = document.createElement("div");
        row.style.height = "100px";
        row.appendChild(Pixel.spriteInView("claude", "#ff9e57", 18, list));
        list.appendChild(row);
      }
      document.body.appendChild(list);
      window.madeAtOnce = Pixel.sprite("claude", "#ff9e57", 18);
    });
    // Within a view's height of what shows: the first four rows.
    await until(async () => (await painted()).slice(0, 4).every(Boolean), "the first sprites");
    const first = await painted();
    assert.deepEqual(first.slice(0, 4), [true, true, true, true]);
    assert.ok(first.slice(10).every((p) => !p), "a far sprite was drawn");
    const made = await page.evaluate(() => {
      const c = window.madeAtOnce;
      return [c.dataset.sprite, c.dataset.color, c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0)];
    });
    assert.deepEqual(made, ["claude", "#ff9e57", true]);

    await page.evaluate(() => {
      document.getElementById("lista").scrollTop = 3000;
    });
    await until(async () => (await painted())[30], "a sprite scrolled into view");
    const canvases = await page.evaluate(() =>
      [...document.querySelectorAll("#lista canvas")].every((c) => c.className === "sprite" && c.dataset.sprite === "claude"),
    );
    assert.ok(canvases);
  }),
);
