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

  function paintCells(ctx, rows, scale, color, blink, cargo) {
    for (var y = 0; y < rows.length; y++) {
      for (var x = 0; x < rows[y].length; x++) {
        var fill = null;
        switch (rows[y][x]) {
          case "x": fill = color; break;
          case "o": fill = blink ? color : EYE; break;
          case "d": fill = EYE; break;
          case "g": fill = GOLD; break;
          case "w": fill = WHITE; break;
          case "p": fill = cargo; break;
          default: fill = null;
        }
        if (fill) {
          ctx.fillStyle = fill;
          ctx.fillRect(x * scale, y * scale, scale, scale);
        }
      }
    }
  }

  // Each look of a figure (sprite, colours, eyes, scale) is painted cell by
  // cell once and copied from then on: a long thread shows the same few
  // authors thousands of times. The looks in use are few; the bound only
  // keeps odd colours from piling up.
  var looks = new Map();
  var LOOKS_MAX = 256;

  function lookOf(name, rows, scale, color, blink, cargo) {
    var key = name + "|" + scale + "|" + color + "|" + (blink ? 1 : 0) + "|" + cargo;
    var look = looks.get(key);
    if (look) return look;
    look = document.createElement("canvas");
    look.width = 9 * scale;
    look.height = 8 * scale;
    var ctx = look.getContext("2d");
    if (!ctx) return null;
    paintCells(ctx, rows, scale, color, blink, cargo);
    if (looks.size >= LOOKS_MAX) looks.clear();
    looks.set(key, look);
    return look;
  }

  function drawSprite(canvas, name, color, blink, cargo) {
    var known = Object.prototype.hasOwnProperty.call(SPRITES, name) ? name : "agente";
    var rows = SPRITES[known];
    var ctx = canvas.getContext("2d");
    if (!ctx) return;
    var scale = Math.max(1, Math.floor(canvas.width / 9));
    var cargoColor = cargo || GOLD;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    var look = lookOf(known, rows, scale, color, blink, cargoColor);
    if (look) ctx.drawImage(look, 0, 0);
    else paintCells(ctx, rows, scale, color, blink, cargoColor);
  }

  function blankSprite(name, color, size) {
    var width = size === undefined ? 18 : size;
    var canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = Math.round((width * 8) / 9);
    canvas.className = "sprite";
    canvas.setAttribute("aria-hidden", "true");
    canvas.dataset.sprite = name;
    canvas.dataset.color = color;
    return canvas;
  }

  function sprite(name, color, size) {
    var canvas = blankSprite(name, color, size);
    drawSprite(canvas, name, color, false);
    return canvas;
  }

  // A canvas drawing context costs far more than the few cells it shows: a
  // list of thousands draws each figure only when it first comes within a
  // view's height of what `scroller` shows.
  var watches = new WeakMap();

  function drawWhenNear(entries, watch) {
    entries.forEach(function (entry) {
      if (!entry.isIntersecting) return;
      var canvas = entry.target;
      watch.unobserve(canvas);
      drawSprite(canvas, canvas.dataset.sprite, canvas.dataset.color, false);
    });
  }

  function spriteInView(name, color, size, scroller) {
    if (typeof IntersectionObserver !== "function" || !scroller) return sprite(name, color, size);
    var watch = watches.get(scroller);
    if (!watch) {
      watch = new IntersectionObserver(drawWhenNear, { root: scroller, rootMargin: "100% 0px" });
      watches.set(scroller, watch);
    }
    var canvas = blankSprite(name, color, size);
    watch.observe(canvas);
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

  // Nobody sees a hidden page blink: the timer rests until it shows again.
  function startBlink() {
    if (reducedMotion || blinking) return;
    blinking = true;
    var timer = null;
    function follow() {
      if (document.hidden) {
        clearInterval(timer);
        timer = null;
      } else if (timer === null) {
        timer = setInterval(blinkOnce, BLINK_EVERY_MS);
      }
    }
    document.addEventListener("visibilitychange", follow);
    follow();
  }

  return Object.freeze({
    SPRITES: SPRITES,
    FAMILIES: FAMILIES,
    familyOf: familyOf,
    logoOf: logoOf,
    drawSprite: drawSprite,
    sprite: sprite,
    spriteInView: spriteInView,
    paint: paint,
    startBlink: startBlink,
  });
})();
