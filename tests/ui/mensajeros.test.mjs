// Messengers on the board's map: how long a walk lasts, how many may walk at
// once, how a figure moves, turns and leaves, the rising labels, the
// reactions of arrival, and none of it under reduced motion. The page's
// clock is paused; only advance() moves it (display frames come every 16 ms).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, conversation, agent } from "./lib/board.mjs";

after(closeBrowser);

// A trip answers on the first display frame at or after its duration, and
// the first frame comes up to one frame after the call.
const FRAME_MS = 16;

// Starts a trip on the map and records, in window.trips[name], its answer and
// how long after the call it came.
function startTrip(board, name, options) {
  return board.evaluate(
    ([name, options]) => {
      window.trips = window.trips || {};
      const called = performance.now();
      const entry = (window.trips[name] = { answer: null, after: null });
      Mensajeros.trip(document.getElementById("mapa"), options).then((answer) => {
        entry.answer = answer;
        entry.after = performance.now() - called;
      });
    },
    [name, options],
  );
}

const trips = (board) => board.evaluate(() => window.trips);
const messengers = (board) => board.evaluate(() => document.querySelectorAll("#mapa > .mensajeros > .mensajero").length);

const DURATIONS = [
  ["98 px", [[0, 0], [98, 0]], 700],
  ["1000 px", [[0, 0], [600, 0], [600, 400]], 3200],
  ["coinciding points", [[50, 50], [50, 50], [50, 50]], 700],
  ["280 px over two segments", [[0, 0], [0, 140], [140, 140]], 2000],
  ["a 3-4-5 diagonal of 350 px", [[0, 0], [210, 280]], 2500],
];

test(
  "a trip lasts its length at 140 px per second, held between 700 and 3200 ms",
  withBoard({}, async (board) => {
    for (const [name, points] of DURATIONS) await startTrip(board, name, { points, body: "#f2b134" });
    await board.advance(690);
    assert.deepEqual(Object.values(await trips(board)).map((t) => t.answer), DURATIONS.map(() => null));
    await board.advance(3300 - 690);
    const got = await trips(board);
    for (const [name, , ms] of DURATIONS) {
      assert.equal(got[name].answer, true, name);
      assert.ok(got[name].after >= ms && got[name].after <= ms + 2 * FRAME_MS, `${name}: answered after ${got[name].after} ms, not ${ms}`);
    }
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
  withBoard({}, async (board) => {
    for (let i = 0; i < 14; i++) await startTrip(board, `t${i}`, { points: [[0, 0], [98, 0]], delay: 500 });
    assert.equal(await messengers(board), 14);
    assert.equal(await board.evaluate(() => document.querySelectorAll(".mensajero[hidden]").length), 14);
    await startTrip(board, "in the delay", { points: [[0, 0], [98, 0]] });
    await board.settle();
    assert.equal((await trips(board))["in the delay"].answer, false);
    assert.equal(await messengers(board), 14);

    // They walk only after their delay, and once arrived and dropping off
    // they still count.
    await board.advance(500 + 690);
    assert.ok(Object.entries(await trips(board)).every(([name, t]) => name === "in the delay" || t.answer === null));
    await board.advance(10 + 2 * FRAME_MS);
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
    await board.advance(700 + 2 * FRAME_MS);
    assert.equal((await trips(board))["after removal"].answer, true);
  }),
);

// Route: 100 px leftwards, 40 px up, 200 px rightwards (340 px, 2428.6 ms).
const ROUTE = [[103, 50], [3, 50], [3, 10], [203, 10]];

test(
  "a messenger moves in 4 px cells with its feet on the route, mirrored while it walks leftwards",
  withBoard({}, async (board) => {
    await startTrip(board, "route", { points: ROUTE, body: "#5fd38d", cargo: "#6aa8ff" });
    await board.evaluate(() => {
      const walker = document.querySelector("#mapa > .mensajeros > .mensajero");
      window.moves = [walker.style.transform];
      new MutationObserver(() => window.moves.push(walker.style.transform)).observe(walker, { attributes: true, attributeFilter: ["style"] });
    });
    const look = () =>
      board.evaluate(() => {
        const walker = document.querySelector(".mensajero");
        return { izq: walker.classList.contains("izq"), hidden: walker.hidden, at: walker.style.transform };
      });
    // Placed at the start before its first frame, hidden until then.
    assert.deepEqual(await look(), { izq: true, hidden: true, at: "translate(84px, 20px)" });
    await board.advance(400);
    assert.deepEqual({ ...(await look()), at: undefined }, { izq: true, hidden: false, at: undefined });
    await board.advance(860 - 400); // on the vertical segment: keeps facing left
    assert.equal((await look()).izq, true);
    await board.advance(1700 - 860);
    assert.equal((await look()).izq, false);
    await board.advance(2500 - 1700);
    assert.equal((await trips(board)).route.answer, true);
    assert.deepEqual(await look(), { izq: false, hidden: false, at: "translate(184px, -20px)" });

    const moves = await board.evaluate(() => window.moves);
    assert.ok(moves.length > 10, `only ${moves.length} moves`);
    for (const move of moves) {
      const [, x, y] = move.match(/^translate\((-?\d+)px, (-?\d+)px\)$/).map(Number);
      assert.ok(x % 4 === 0 && y % 4 === 0, `${move} is off the 4 px grid`);
    }
  }),
);

test(
  "the legs swap every 140 ms, the figure drawn in the body colour with its cargo",
  withBoard({}, async (board) => {
    await board.evaluate(() => {
      window.redraws = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        if (this.canvas.parentElement && this.canvas.parentElement.classList.contains("mensajero")) window.redraws += 1;
        return clear.apply(this, args);
      };
    });
    await startTrip(board, "legs", { points: [[0, 100], [1000, 100]], body: "#5fd38d", cargo: "#6aa8ff" });
    // Row 7 of the figure: cell 2 is a foot of the first frame only, cell 3
    // of the second only; cell 3 of row 1 is cargo.
    const cells = () =>
      board.evaluate(() => {
        const ctx = document.querySelector(".mensajero canvas").getContext("2d");
        const at = (col, row) => Array.from(ctx.getImageData(col * 4 + 1, row * 4 + 1, 1, 1).data).join(",");
        return { a: at(2, 6), b: at(3, 6), cargo: at(3, 0) };
      });
    const GREEN = "95,211,141,255";
    const NONE = "0,0,0,0";
    const A = { a: GREEN, b: NONE, cargo: "106,168,255,255" };
    const B = { a: NONE, b: GREEN, cargo: "106,168,255,255" };
    const seen = [];
    for (const ms of [80, 140, 140, 140]) {
      await board.advance(ms);
      seen.push(await cells());
    }
    assert.deepEqual(seen, [A, B, A, B]);
    // Over the whole 3200 ms walk, on frames 16 ms apart, the legs change on
    // the first frame 140 ms or more after the last change: every 144 ms, 22
    // times, after the first drawing.
    await board.advance(3300 - 500);
    assert.equal((await trips(board)).legs.answer, true);
    assert.equal(await board.evaluate(() => window.redraws), 1 + 22);
  }),
);

test(
  "the drop-off: class deja on arrival, the figure removed 360 ms later",
  withBoard({}, async (board) => {
    await board.evaluate(() => {
      window.dropOff = {};
      Mensajeros.trip(document.getElementById("mapa"), { points: [[0, 0], [98, 0]] }).then(() => {
        const walker = document.querySelector(".mensajero");
        window.dropOff.onArrival = [walker.isConnected, walker.classList.contains("deja")];
        setTimeout(() => (window.dropOff.at359 = walker.isConnected), 359);
        setTimeout(() => (window.dropOff.at360 = walker.isConnected), 360);
      });
    });
    await board.advance(700 + 2 * FRAME_MS + 360);
    assert.deepEqual(await board.evaluate(() => window.dropOff), { onArrival: [true, true], at359: true, at360: false });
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
