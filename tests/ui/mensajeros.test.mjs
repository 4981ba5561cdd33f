// Messengers on the board's map: how long a walk lasts, how many may walk at
// once, how a figure moves, turns and leaves, the rising labels, the
// reactions of arrival, and none of it under reduced motion. The page's
// clock is paused; only advance() moves it (display frames come every 16 ms).
// A walk is an animation the engine runs on the document's timeline, which
// that clock does not hold: where a test needs a walk at a given moment it
// holds the walks (holdWalks) and moves or ends them itself.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, until } from "./lib/shell.mjs";
import { withBoard, conversation, agent } from "./lib/board.mjs";
import { holdWalks } from "./lib/map.mjs";
import { pixels } from "./lib/png.mjs";

after(closeBrowser);

// Starts a trip on the map and records, in window.trips[name], its answer.
function startTrip(board, name, options) {
  return board.evaluate(
    ([name, options]) => {
      window.trips = window.trips || {};
      const entry = (window.trips[name] = { answer: null });
      Mensajeros.trip(document.getElementById("mapa"), options).then((answer) => {
        entry.answer = answer;
      });
    },
    [name, options],
  );
}

const trips = (board) => board.evaluate(() => window.trips);
const answers = async (board) => Object.fromEntries(Object.entries(await trips(board)).map(([name, t]) => [name, t.answer]));
const messengers = (board) => board.evaluate(() => document.querySelectorAll("#mapa > .mensajeros > .mensajero").length);

// Every walk on the map (held: see holdWalks) put at `ms` into its run, or
// ended with `ms` null; then the page's promises have run.
async function walksAt(board, ms) {
  await board.evaluate((at) => {
    for (const walker of document.querySelectorAll(".mensajero")) {
      for (const walk of walker.getAnimations()) {
        if (at === null) walk.finish();
        else walk.currentTime = at;
      }
    }
  }, ms);
  await board.settle();
}

const DURATIONS = [
  ["98 px", [[0, 0], [98, 0]], 700],
  ["1000 px", [[0, 0], [600, 0], [600, 400]], 3200],
  ["coinciding points", [[50, 50], [50, 50], [50, 50]], 700],
  ["280 px over two segments", [[0, 0], [0, 140], [140, 140]], 2000],
  ["a 3-4-5 diagonal of 350 px", [[0, 0], [210, 280]], 2500],
];

test(
  "a trip lasts its length at 140 px per second, held between 700 and 3200 ms, and answers when its walk ends",
  withBoard({ init: holdWalks }, async (board) => {
    for (const [name, points] of DURATIONS) await startTrip(board, name, { points, body: "#f2b134" });
    const walks = await board.evaluate(() =>
      [...document.querySelectorAll(".mensajero")].map((walker) => {
        const [walk, ...others] = walker.getAnimations();
        return { count: 1 + others.length, ms: Math.round(walk.effect.getComputedTiming().endTime) };
      }),
    );
    assert.deepEqual(walks, DURATIONS.map(([, , ms]) => ({ count: 1, ms })));
    // A millisecond short of its end, none has arrived; at the end each has.
    for (const [i, [, , ms]] of DURATIONS.entries()) {
      await board.evaluate(([i, at]) => (document.querySelectorAll(".mensajero")[i].getAnimations()[0].currentTime = at), [i, ms - 1]);
    }
    await board.settle();
    assert.deepEqual(await answers(board), Object.fromEntries(DURATIONS.map(([name]) => [name, null])));
    await walksAt(board, null);
    assert.deepEqual(await answers(board), Object.fromEntries(DURATIONS.map(([name]) => [name, true])));
  }),
);

test(
  "a route of fewer than two points answers false at once and draws nothing",
  withBoard({}, async (board) => {
    const answers = await board.evaluate(() => {
      const map = document.getElementById("mapa");
      return Promise.all([
        Mensajeros.trip(map, { points: [[10, 10]], body: "#f2b134" }),
        Mensajeros.trip(map, { points: [], body: "#f2b134" }),
        Mensajeros.trip(map, { body: "#f2b134" }),
        Mensajeros.trip(map),
      ]);
    });
    assert.deepEqual(answers, [false, false, false, false]);
    assert.equal(await board.el("#mapa .mensajeros").count(), 0);
    // The refusals took no place: fourteen may still walk.
    for (let i = 0; i < 14; i++) await startTrip(board, `t${i}`, { points: [[0, 0], [98, 0]] });
    assert.equal(await messengers(board), 14);
  }),
);

test(
  "at most 14 walk at once, counted from launch through the delay until removal after the drop-off; later ones reuse their figures",
  withBoard({ init: holdWalks }, async (board) => {
    for (let i = 0; i < 14; i++) await startTrip(board, `t${i}`, { points: [[0, 0], [98, 0]], delay: 500 });
    assert.equal(await messengers(board), 14);
    assert.equal(await board.evaluate(() => document.querySelectorAll(".mensajero[hidden]").length), 14);
    await startTrip(board, "in the delay", { points: [[0, 0], [98, 0]] });
    await board.settle();
    assert.equal((await trips(board))["in the delay"].answer, false);
    assert.equal(await messengers(board), 14);

    // They walk only after their delay, and once arrived and dropping off
    // they still count.
    const walking = () => board.evaluate(() => [...document.querySelectorAll(".mensajero")].filter((w) => !w.hidden && w.getAnimations().length === 1).length);
    await board.advance(499);
    assert.equal(await walking(), 0);
    await board.advance(1);
    assert.equal(await walking(), 14);
    await walksAt(board, 690);
    assert.ok(Object.entries(await trips(board)).every(([name, t]) => name === "in the delay" || t.answer === null));
    await walksAt(board, null);
    assert.ok(Object.entries(await trips(board)).every(([name, t]) => name === "in the delay" || t.answer === true));
    assert.equal(await board.evaluate(() => document.querySelectorAll(".mensajero.deja").length), 14);
    await startTrip(board, "in the drop-off", { points: [[0, 0], [98, 0]] });
    await board.settle();
    assert.equal((await trips(board))["in the drop-off"].answer, false);

    await board.evaluate(() => document.querySelectorAll(".mensajero canvas").forEach((c) => (c.marca = true)));
    await board.advance(360);
    assert.equal(await messengers(board), 0);
    await startTrip(board, "after removal", { points: [[0, 0], [98, 0]] });
    assert.equal(await messengers(board), 1);
    // It walks with the figure of one that arrived: a canvas the page lets
    // go leaves part of itself behind in WebKit.
    assert.equal(await board.evaluate(() => document.querySelector(".mensajero canvas").marca), true);
    await walksAt(board, null);
    assert.equal((await trips(board))["after removal"].answer, true);
  }),
);

// Route: 100 px leftwards, 40 px up, 200 px rightwards (340 px, 2428.6 ms).
const ROUTE = [[103, 50], [3, 50], [3, 10], [203, 10]];

// The top left corner of a figure whose feet stand `distance` px along
// ROUTE, rounded to its cell.
function cornerAt(distance) {
  let left = distance;
  for (let i = 1; i < ROUTE.length; i++) {
    const [[ax, ay], [bx, by]] = [ROUTE[i - 1], ROUTE[i]];
    const length = Math.hypot(bx - ax, by - ay);
    if (left <= length || i === ROUTE.length - 1) {
      const t = Math.min(1, left / length);
      return [ax + (bx - ax) * t - 18, ay + (by - ay) * t - 32].map((v) => Math.round(v / 4) * 4);
    }
    left -= length;
  }
}

test(
  "a messenger moves one 4 px cell at a time with its feet on the route, mirrored in place while it walks leftwards",
  withBoard({ init: holdWalks }, async (board) => {
    await startTrip(board, "route", { points: ROUTE, body: "#5fd38d", cargo: "#6aa8ff" });
    // Every 16 ms of the walk and its last moment: the transform's mirror and
    // translation, and where the box really stands in the layer.
    const moments = [...Array(152).keys()].map((i) => i * 16).concat([2428, 2429]);
    const steps = await board.evaluate((moments) => {
      const walker = document.querySelector("#mapa > .mensajeros > .mensajero");
      const layer = walker.parentElement.getBoundingClientRect();
      const [walk] = walker.getAnimations();
      return moments.map((ms) => {
        walk.currentTime = ms;
        const m = new DOMMatrix(getComputedStyle(walker).transform);
        const box = walker.getBoundingClientRect();
        return { ms, mirrored: m.a === -1, x: m.e, y: m.f, boxAt: [box.left - layer.left, box.top - layer.top], hidden: walker.hidden };
      });
    }, moments);
    assert.deepEqual(steps[0], { ms: 0, mirrored: true, x: 84, y: 20, boxAt: [84, 20], hidden: false });
    assert.deepEqual(steps.at(-1), { ms: 2429, mirrored: false, x: 184, y: -20, boxAt: [184, -20], hidden: false });
    let last = steps[0];
    for (const step of steps) {
      const where = `${step.ms} ms: (${step.x}, ${step.y})`;
      assert.ok(step.x % 4 === 0 && step.y % 4 === 0, `${where} is off the 4 px grid`);
      assert.deepEqual(step.boxAt, [step.x, step.y], `${where}: the mirror moved the box`);
      const [cx, cy] = cornerAt((step.ms / 2428.57) * 340);
      assert.ok(Math.abs(step.x - cx) <= 4 && Math.abs(step.y - cy) <= 4, `${where} is more than a cell from the route's (${cx}, ${cy})`);
      assert.ok(Math.abs(step.x - last.x) <= 4 && Math.abs(step.y - last.y) <= 4, `${where} jumped from (${last.x}, ${last.y})`);
      // Leftwards up to 714 ms, then up (keeping its facing) up to 1000 ms.
      assert.equal(step.mirrored, step.ms < 1000, `${where} faces the wrong way`);
      last = step;
    }
  }),
);

test(
  "the figure is drawn once in the body colour with its cargo, both leg frames side by side, shown in turn every 140 ms",
  withBoard({ init: holdWalks }, async (board) => {
    await board.evaluate(() => {
      window.redraws = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        if (this.canvas.parentElement && this.canvas.parentElement.classList.contains("mensajero")) window.redraws += 1;
        return clear.apply(this, args);
      };
    });
    await startTrip(board, "legs", { points: [[100, 100], [1000, 100]], body: "#5fd38d", cargo: "#6aa8ff" });
    // Row 7 of the figure: cell 2 is a foot of the first frame only, cell 3
    // of the second only; cell 3 of row 1 is cargo.
    const drawn = await board.evaluate(() => {
      const canvas = document.querySelector(".mensajero canvas");
      const ctx = canvas.getContext("2d");
      const at = (col, row, half) => Array.from(ctx.getImageData(half * 36 + col * 4 + 1, row * 4 + 1, 1, 1).data).join(",");
      const half = (h) => ({ a: at(2, 6, h), b: at(3, 6, h), cargo: at(3, 0, h) });
      return { size: [canvas.width, canvas.height], frames: [half(0), half(1)] };
    });
    const GREEN = "95,211,141,255";
    const NONE = "0,0,0,0";
    const CARGO = "106,168,255,255";
    assert.deepEqual(drawn, { size: [72, 32], frames: [{ a: GREEN, b: NONE, cargo: CARGO }, { a: NONE, b: GREEN, cargo: CARGO }] });

    // The sheet shows one half and then the other: held at each moment,
    // what the screen shows of the figure's feet.
    const feet = [];
    for (const ms of [0, 139, 140, 279, 280, 430]) {
      await board.evaluate((ms) => {
        const [legs] = document.querySelector(".mensajero canvas").getAnimations();
        legs.pause();
        legs.currentTime = ms;
      }, ms);
      // The board is a frame of the page: the box in the page's coordinates.
      const shot = pixels(await board.page.screenshot({ clip: await board.el(".mensajero canvas").boundingBox() }));
      const green = (col, row) => {
        const i = ((row * 4 + 1) * shot.width + col * 4 + 1) * shot.channels;
        return shot.data.subarray(i, i + 3).join(",") === "95,211,141";
      };
      feet.push([ms, green(2, 6) ? "a" : green(3, 6) ? "b" : "none"]);
    }
    assert.deepEqual(feet, [[0, "a"], [139, "a"], [140, "b"], [279, "b"], [280, "a"], [430, "b"]]);

    await walksAt(board, null);
    assert.equal((await trips(board)).legs.answer, true);
    assert.equal(await board.evaluate(() => window.redraws), 1);
  }),
);

test(
  "the drop-off: class deja on arrival with the legs still, the figure removed 360 ms later",
  withBoard({ init: holdWalks }, async (board) => {
    await board.evaluate(() => {
      window.dropOff = {};
      Mensajeros.trip(document.getElementById("mapa"), { points: [[0, 0], [98, 0]] }).then(() => {
        const walker = document.querySelector(".mensajero");
        const legs = walker.querySelector("canvas").getAnimations();
        window.dropOff.onArrival = [walker.isConnected, walker.classList.contains("deja")];
        window.dropOff.legs = legs.map((a) => [a.animationName, a.playState]);
        setTimeout(() => (window.dropOff.at359 = walker.isConnected), 359);
        setTimeout(() => (window.dropOff.at360 = walker.isConnected), 360);
      });
    });
    await walksAt(board, null);
    await board.advance(360);
    assert.deepEqual(await board.evaluate(() => window.dropOff), {
      onArrival: [true, true],
      legs: [["piernas", "paused"], ["deja", "running"]],
      at359: true,
      at360: false,
    });
  }),
);

test(
  "a walk is an animation the engine runs: no script asks for a display frame while it goes",
  withBoard({}, async (board) => {
    await board.evaluate(() => {
      window.framesAsked = 0;
      const ask = window.requestAnimationFrame;
      window.requestAnimationFrame = function (callback) {
        if (/\/mensajeros\.js/.test(new Error().stack)) window.framesAsked += 1;
        return ask.call(window, callback);
      };
    });
    // Its animation as the walk begins, read by the script that starts it:
    // on a busy machine the 700 ms walk can be over by the next script.
    const walk = await board.evaluate(() => {
      const entry = (window.trips = { walk: { answer: null } }).walk;
      Mensajeros.trip(document.getElementById("mapa"), { points: [[0, 100], [98, 100]] }).then((answer) => {
        entry.answer = answer;
      });
      return document.querySelector(".mensajero").getAnimations().map((a) => [a.constructor.name, a.playState]);
    });
    // The page's clock and the real one both run past the walk's 700 ms.
    await board.advance(1000);
    await until(async () => (await trips(board)).walk.answer === true, "the walk's arrival");
    assert.equal(await board.evaluate(() => window.framesAsked), 0);
    assert.deepEqual(walk, [["Animation", "running"]]);
  }),
);

test(
  "a walk whose map layer is taken down on the way still arrives, one cancelled answers false, and both stop counting",
  withBoard({ init: holdWalks }, async (board) => {
    // Held half way until the layer is gone (starting fourteen can take
    // longer than a walk on a busy machine); then the engine runs the rest.
    for (let i = 0; i < 14; i++) await startTrip(board, `t${i}`, { points: [[0, 0], [98, 0]] });
    await walksAt(board, 350);
    await board.evaluate(() => {
      const walks = [...document.querySelectorAll(".mensajero")].map((walker) => walker.getAnimations()[0]);
      document.querySelector("#mapa > .mensajeros").remove();
      walks.forEach((walk, i) => (i % 2 ? walk.cancel() : walk.play()));
    });
    await until(async () => Object.values(await answers(board)).every((answer) => answer !== null), "every answer");
    assert.deepEqual(await answers(board), Object.fromEntries([...Array(14).keys()].map((i) => [`t${i}`, i % 2 === 0])));
    await board.advance(360);
    // All fourteen left: fourteen more walk, on a new layer.
    for (let i = 0; i < 14; i++) await startTrip(board, `u${i}`, { points: [[0, 0], [98, 0]] });
    assert.equal(await messengers(board), 14);
    assert.equal((await answers(board)).u0, null);
  }),
);

test(
  "a label stands at its rounded point in its colour, inside the map's one layer, for 1400 ms",
  withBoard({}, async (board) => {
    const label = await board.evaluate(() => {
      const map = document.getElementById("mapa");
      Mensajeros.pop(map, 100.4, 50.6, "✉ ¡recibido!", "#f2b134");
      Mensajeros.pop(map, 10, 10, "sin color");
      const layers = map.querySelectorAll(".mensajeros");
      const pop = layers[0].querySelector(".pop");
      return {
        layers: layers.length,
        layerIsChild: layers[0].parentElement === map,
        hidden: layers[0].getAttribute("aria-hidden"),
        layer: (({ position, zIndex, pointerEvents, overflow }) => ({ position, zIndex, pointerEvents, overflow }))(getComputedStyle(layers[0])),
        text: pop.textContent,
        left: pop.style.left,
        top: pop.style.top,
        color: getComputedStyle(pop).color,
        border: getComputedStyle(pop).borderTopColor,
        plain: getComputedStyle(layers[0].querySelectorAll(".pop")[1]).color,
      };
    });
    assert.deepEqual(label, {
      layers: 1,
      layerIsChild: true,
      hidden: "true",
      layer: { position: "absolute", zIndex: "3", pointerEvents: "none", overflow: "visible" },
      text: "✉ ¡recibido!",
      left: "100px",
      top: "51px",
      color: "rgb(242, 177, 52)",
      border: "rgb(242, 177, 52)",
      plain: "rgb(230, 235, 245)",
    });
    await board.advance(1399);
    assert.equal(await board.el("#mapa .pop").count(), 2);
    await board.advance(1);
    assert.equal(await board.el("#mapa .pop").count(), 0);
    // A trip reuses the layer.
    await startTrip(board, "reuse", { points: [[0, 0], [98, 0]] });
    assert.equal(await board.el("#mapa > .mensajeros").count(), 1);
  }),
);

test(
  "a reaction class is restarted on each call and removed 1300 ms after it is set",
  withBoard({}, async (board) => {
    const hasClass = (id, name) => board.evaluate(([id, name]) => document.getElementById(id).classList.contains(name), [id, name]);
    await board.evaluate(() => {
      Mensajeros.receive(document.getElementById("retorno"));
      Mensajeros.receive(document.getElementById("nodo-decision"), "otra");
      Mensajeros.receive(null);
      Mensajeros.receive(undefined, "recibe");
    });
    assert.equal(await hasClass("retorno", "recibe"), true);
    assert.equal(await hasClass("nodo-decision", "otra"), true);
    assert.equal(await hasClass("nodo-decision", "recibe"), false);
    await board.advance(1299);
    assert.equal(await hasClass("retorno", "recibe"), true);
    await board.advance(1);
    assert.equal(await hasClass("retorno", "recibe"), false);
    assert.equal(await hasClass("nodo-decision", "otra"), false);

    // Called while set: taken off, laid out, set again (so the animation
    // starts over), and then removed in its turn.
    const changes = await board.evaluate(() => {
      const box = document.getElementById("retorno");
      Mensajeros.receive(box);
      const watch = new MutationObserver(() => {});
      watch.observe(box, { attributes: true, attributeFilter: ["class"], attributeOldValue: true });
      Mensajeros.receive(box);
      const before = watch.takeRecords().map((r) => r.oldValue.split(" ").includes("recibe"));
      return { before, now: box.classList.contains("recibe") };
    });
    assert.deepEqual(changes, { before: [true, false], now: true });
    await board.advance(1300);
    assert.equal(await hasClass("retorno", "recibe"), false);

    // A second reaction 1000 ms into the first lasts its own 1300 ms: the
    // first one's timer does not cut it.
    await board.evaluate(() => Mensajeros.receive(document.getElementById("retorno")));
    await board.advance(1000);
    await board.evaluate(() => Mensajeros.receive(document.getElementById("retorno")));
    await board.advance(1299);
    assert.equal(await hasClass("retorno", "recibe"), true);
    await board.advance(1);
    assert.equal(await hasClass("retorno", "recibe"), false);
  }),
);

test(
  "the reactions of a card, the return box and the decision node run stepped animations",
  withBoard({}, async (board) => {
    const animations = await board.evaluate(() => {
      const card = document.createElement("div");
      card.className = "tarjeta";
      card.appendChild(Pixel.sprite("claude", "#ff9e57"));
      document.getElementById("tarjetas").appendChild(card);
      const targets = [card, document.getElementById("retorno"), document.getElementById("nodo-decision")];
      targets.forEach((t) => Mensajeros.receive(t));
      const of = (el) => {
        const s = getComputedStyle(el);
        return [s.animationName, s.animationDuration, s.animationTimingFunction];
      };
      return [...targets.map(of), of(card.querySelector(".sprite"))];
    });
    assert.deepEqual(animations, [
      ["recibe", "0.9s", "steps(3)"],
      ["recibe-retorno", "1.2s", "steps(4)"],
      ["recibe-decision", "1.2s", "steps(4)"],
      ["salta", "0.45s", "steps(2)"],
    ]);
  }),
);

test(
  "under reduced motion nothing walks, rises or reacts, and the layer is not displayed",
  withBoard({ reducedMotion: true }, async (board) => {
    const result = await board.evaluate(async () => {
      const map = document.getElementById("mapa");
      const box = document.getElementById("retorno");
      const answer = await Mensajeros.trip(map, { points: [[0, 0], [98, 0]], body: "#f2b134" });
      Mensajeros.pop(map, 10, 10, "✉ instrucción");
      Mensajeros.receive(box);
      const drawn = map.querySelectorAll(".mensajeros, .mensajero, .pop").length;
      // Were a layer there, the sheet would not show it.
      const layer = document.createElement("div");
      layer.className = "mensajeros";
      map.appendChild(layer);
      const display = getComputedStyle(layer).display;
      layer.remove();
      return { enabled: Mensajeros.enabled, frozen: Object.isFrozen(Mensajeros), answer, drawn, reacting: box.classList.contains("recibe"), display };
    });
    assert.deepEqual(result, { enabled: false, frozen: true, answer: false, drawn: 0, reacting: false, display: "none" });
  }),
);

test(
  "screenshot: a messenger caught mid-trip",
  withBoard(
    {
      // Held at their start: on a busy machine a walk could otherwise end,
      // and its figure leave, before the page's clock is moved.
      init: holdWalks,
      seed: async (h) => {
        await agent(h, "claudio", "claude", "claude-sonnet");
        await agent(h, "cora", "codex", "gpt-5");
        await conversation(h, { id: "plan", title: "Plan de la API", kind: "debate", members: ["claudio", "cora"], leader: "claudio", maxTurns: 8 });
      },
    },
    async (board) => {
      assert.equal(await board.evaluate(() => Mensajeros.enabled && Object.isFrozen(Mensajeros)), true);
      await board.evaluate(() => {
        const map = document.getElementById("mapa");
        const m = map.getBoundingClientRect();
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { left: r.left - m.left, right: r.right - m.left, top: r.top - m.top, bottom: r.bottom - m.top, cx: r.left - m.left + r.width / 2, cy: r.top - m.top + r.height / 2 };
        };
        const o = box(document.getElementById("nodo-orquestador"));
        const d = box(document.getElementById("nodo-decision"));
        const card = box(document.querySelector("#tarjetas .tarjeta") || document.getElementById("ejecucion"));
        // The board's own routes: an instruction down to a card, a seal across the bridge.
        const x0 = o.left + 26;
        Mensajeros.trip(map, { points: [[x0, o.bottom], [x0, card.top - 14], [card.cx, card.top - 14], [card.cx, card.top]], body: "#f2b134", cargo: "#e6ebf5" });
        Mensajeros.trip(map, { points: [[o.right, o.cy + 12], [d.left, o.cy + 12]], body: "#f2b134", cargo: "#5fd38d" });
        Mensajeros.pop(map, o.cx, o.top - 4, "✉ instrucción → 2", "#b48cff");
      });
      await board.advance(420);
      assert.equal(await board.el("#mapa .mensajero:not([hidden])").count(), 2);
      // Style animations run on the page's own timeline, not the paused
      // clock: hold them at the same moment so the picture is repeatable.
      await board.evaluate(() =>
        document.getAnimations().forEach((a) => {
          a.pause();
          a.currentTime = 420;
        }),
      );
      await board.shell.shot("board-messenger");
    },
  ),
);
