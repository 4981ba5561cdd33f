// Pixel sprites shared by both pages: thirteen 9 x 8 figures, the choice of a
// figure and a family name for an agent, drawing on a canvas at whole-number
// scales, and an occasional blink of one figure's eyes. Publishes one frozen
// global, Pixel.
"use strict";

var Pixel = (function () {
  var EYE = "#0c0e14";
  var GOLD = "#f2b134";
  var WHITE = "#ffffff";
  var BLINK_EVERY_MS = 900;
  var BLINK_FOR_MS = 160;

  // Read once: under reduced motion nothing blinks.
  var reducedMotion =
    typeof window.matchMedia === "function" &&
    window.matchMedia("(prefers-reduced-motion: reduce)").matches;

  // Cells: "." transparent, "x" body, "o" eye, "d" mouth, "g" gold, "w" white,
  // "p" cargo.
  var SPRITES = Object.freeze({
    orquestador: Object.freeze([".g.g.g.g.", ".ggggggg.", ".xxxxxxx.", "xxoxxxoxx", "xxxxxxxxx", "xxx...xxx", ".xxxxxxx.", "xx.....xx"]),
    agente: Object.freeze(["....w....", "...xxx...", ".xxxxxxx.", "xxoxxxoxx", "xxxxxxxxx", "xx.xxx.xx", ".xxxxxxx.", ".x.x.x.x."]),
    humano: Object.freeze(["..xxxxx..", ".xxxxxxx.", ".xoxxxox.", ".xxxxxxx.", "..xxdxx..", "...xxx...", ".xxxxxxx.", "xxxxxxxxx"]),
    mensajero_a: Object.freeze(["..ppppp..", ".xpwpppx.", ".x.xxx.x.", "..xoxox..", "...xxx...", "..xxxxx..", "..x...x..", ".x.....x."]),
    mensajero_b: Object.freeze(["..ppppp..", ".xpwpppx.", ".x.xxx.x.", "..xoxox..", "...xxx...", "..xxxxx..", "...x.x...", "...x.x..."]),
    claude: Object.freeze(["....x....", ".x..x..x.", "..x.x.x..", "...xxx...", "xxxxwxxxx", "...xxx...", "..x.x.x..", ".x..x..x."]),
    openai: Object.freeze(["...xxx...", ".xx...xx.", ".x.xxx.x.", "x.x...x.x", "x.x...x.x", ".x.xxx.x.", ".xx...xx.", "...xxx..."]),
    gemini: Object.freeze(["....x....", "....x....", "...xxx...", ".xxxwxxx.", "xxxxxxxxx", "...xxx...", "....x....", "....x...."]),
    deepseek: Object.freeze([".......x.", "......x.x", ".xxxx..x.", "xxxxxxxx.", "xoxxxxxx.", "xxxxxxx..", ".xwwwx...", "........."]),
    qwen: Object.freeze(["..xxxxx..", ".xx...xx.", "xx.....xx", "xx.....xx", "xx...x.xx", ".xx...xx.", "..xxxxx.x", "........."]),
    llama: Object.freeze([".x...x...", ".x...x...", ".xxxxx...", ".xoxox...", ".xxxxx...", "..xxxxxxx", "..xxxxxxx", "..x.x.x.x"]),
    nvidia: Object.freeze([".........", "..xxxxxx.", ".xx...xx.", "xx..w..xx", "xx..o..xx", ".xx...xx.", "..xxxxxx.", "........."]),
    opencode: Object.freeze([".xxxxxxx.", ".x.....x.", ".x.x.x.x.", ".x.x.x.x.", ".x..x..x.", ".x.x.x.x.", ".x.....x.", ".xxxxxxx."]),
  });

  function contains(pieces) {
    return function (text) {
      return pieces.some(function (piece) {
        return text.indexOf(piece) !== -1;
      });
    };
  }

  // First match wins; each test gets a lower-cased text.
  var FAMILIES = Object.freeze([
    Object.freeze({ test: contains(["claude", "anthropic", "haiku", "sonnet", "opus", "fable"]), logo: "claude", name: "Claude" }),
    Object.freeze({
      test: function (text) {
        return contains(["codex", "gpt", "openai"])(text) || /o[0-9]-/.test(text);
      },
      logo: "openai",
      name: "OpenAI",
    }),
    Object.freeze({ test: contains(["gemma"]), logo: "gemini", name: "Gemma" }),
    Object.freeze({ test: contains(["gemini"]), logo: "gemini", name: "Gemini" }),
    Object.freeze({ test: contains(["deepseek"]), logo: "deepseek", name: "DeepSeek" }),
    Object.freeze({ test: contains(["qwen"]), logo: "qwen", name: "Qwen" }),
    Object.freeze({ test: contains(["nemotron", "nvidia"]), logo: "nvidia", name: "Nemotron" }),
    Object.freeze({ test: contains(["llama", "ollama"]), logo: "llama", name: "Llama" }),
    Object.freeze({ test: contains(["opencode", "pickle", "mimo"]), logo: "opencode", name: "OpenCode" }),
  ]);

  function textOf(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function firstFamily(text) {
    for (var i = 0; i < FAMILIES.length; i++) {
      if (FAMILIES[i].test(text)) return FAMILIES[i];
    }
    return null;
  }

  // The model alone decides first, so a DeepSeek model served through
  // OpenCode shows the whale.
  function familyOf(agent) {
    var a = agent || {};
    if (a.kind === "human") return { logo: "humano", name: "Persona" };
    var model = textOf(a.model).toLowerCase();
    var both = (textOf(a.provider) + " " + textOf(a.model)).toLowerCase();
    var family = firstFamily(model) || firstFamily(both);
    return family ? { logo: family.logo, name: family.name } : { logo: "agente", name: "Agente" };
  }

  function logoOf(agent) {
    return familyOf(agent).logo;
  }

  function drawSprite(canvas, name, color, blink, cargo) {
    var rows = Object.prototype.hasOwnProperty.call(SPRITES, name) ? SPRITES[name] : SPRITES.agente;
    var ctx = canvas.getContext("2d");
    if (!ctx) return;
    var scale = Math.max(1, Math.floor(canvas.width / 9));
    var cargoColor = cargo || GOLD;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    for (var y = 0; y < rows.length; y++) {
      for (var x = 0; x < rows[y].length; x++) {
        var fill = null;
        switch (rows[y][x]) {
          case "x": fill = color; break;
          case "o": fill = blink ? color : EYE; break;
          case "d": fill = EYE; break;
          case "g": fill = GOLD; break;
          case "w": fill = WHITE; break;
          case "p": fill = cargoColor; break;
          default: fill = null;
        }
        if (fill) {
          ctx.fillStyle = fill;
          ctx.fillRect(x * scale, y * scale, scale, scale);
        }
      }
    }
  }

  function sprite(name, color, size) {
    var width = size === undefined ? 18 : size;
    var canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = Math.round((width * 8) / 9);
    canvas.className = "sprite";
    canvas.setAttribute("aria-hidden", "true");
    canvas.dataset.sprite = name;
    canvas.dataset.color = color;
    drawSprite(canvas, name, color, false);
    return canvas;
  }

  function namedCanvases() {
    return document.querySelectorAll("canvas.sprite[data-sprite]");
  }

  function paint() {
    namedCanvases().forEach(function (canvas) {
      drawSprite(canvas, canvas.dataset.sprite, canvas.dataset.color);
    });
  }

  var blinking = false;

  function blinkOnce() {
    var canvases = namedCanvases();
    if (canvases.length === 0) return;
    var canvas = canvases[Math.floor(Math.random() * canvases.length)];
    drawSprite(canvas, canvas.dataset.sprite, canvas.dataset.color, true);
    setTimeout(function () {
      drawSprite(canvas, canvas.dataset.sprite, canvas.dataset.color, false);
    }, BLINK_FOR_MS);
  }

  function startBlink() {
    if (reducedMotion || blinking) return;
    blinking = true;
    setInterval(blinkOnce, BLINK_EVERY_MS);
  }

  return Object.freeze({
    SPRITES: SPRITES,
    FAMILIES: FAMILIES,
    familyOf: familyOf,
    logoOf: logoOf,
    drawSprite: drawSprite,
    sprite: sprite,
    paint: paint,
    startBlink: startBlink,
  });
})();
