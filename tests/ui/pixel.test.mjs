// The pixel sprites: families, drawing and the blink.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, withShell } from "./lib/shell.mjs";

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
