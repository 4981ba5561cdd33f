// The map's cables and the messenger trips the board asks for. Mensajeros is
// wrapped before the page's scripts run, so the test sees every call the
// board makes (and the real messengers still walk).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { closeBrowser, until, shotFile } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";
import { seen, activity, event, nextPass, nextFrame, spyOnMessengers, holdWalks, arrive, messengerCalls, boxes } from "./lib/map.mjs";
import { pixels } from "./lib/png.mjs";

after(closeBrowser);

const ORO = "#f2b134";
const TEXTO = "#e6ebf5";
const LILA = "#b48cff";
const VERDE = "#5fd38d";

function near(actual, expected, what) {
  assert.equal(actual.length, expected.length, what);
  actual.forEach((point, i) => {
    assert.ok(
      Math.abs(point[0] - expected[i][0]) < 0.5 && Math.abs(point[1] - expected[i][1]) < 0.5,
      `${what}: point ${i} ${point} is not ${expected[i]}`,
    );
  });
}

const names = (calls) => calls.map((c) => (c.name === "pop" ? `pop ${c.text}` : c.name === "receive" ? `receive ${c.target}` : "trip"));

// Three agents, a person, and the owner ana who moderates without a card.
async function team(h) {
  for (const a of ["uno", "dos", "tres"]) {
    await agent(h, a, "claude");
    await seen(h, a, 5);
  }
  await h.post("/board/human", { alias: "luis" });
  await conversation(h, { id: "plan", title: "Plan", members: ["uno", "dos", "tres", "luis"] });
  await conversation(h, { id: "otra", title: "Otra", members: ["uno"] });
  // Recent history: present at load, so never played.
  await message(h, "plan", "ana", "Empezamos");
  await message(h, "plan", "uno", "Hecho");
  await message(h, "otra", "ana", "Aquí también");
}

function cables(board) {
  return board.el("#cables path").evaluateAll((paths) => paths.map((p) => ({ d: p.getAttribute("d"), className: p.getAttribute("class") || "" })));
}

test(
  "cables: one incoming and one return cable per card; activo while working here, vuelta under 8 s",
  withBoard(
    {
      seed: async (h) => {
        for (const a of ["trabaja", "siete", "ocho", "fuera"]) {
          await agent(h, a, "codex");
          await seen(h, a, 5);
        }
        await conversation(h, { id: "plan", title: "Plan", members: ["trabaja", "siete", "ocho", "fuera"] });
        await conversation(h, { id: "otra", title: "Otra", members: ["fuera"] });
        await activity(h, "trabaja", "replying", "plan");
        await activity(h, "fuera", "thinking", "otra");
        await event(h, { conversation: "plan", actor: "siete", type: "reply.delivered", detail: "message", secsAgo: 7 });
        await event(h, { conversation: "plan", actor: "ocho", type: "reply.delivered", detail: "message", secsAgo: 8 });
        // A delivery in another conversation lights the return cable all the same.
        await event(h, { conversation: "otra", actor: "fuera", type: "reply.delivered", detail: "message", secsAgo: 1 });
      },
    },
    async (board) => {
      await nextFrame(board);
      const drawn = await cables(board);
      assert.deepEqual(
        drawn.map((c) => c.className),
        ["activo", "", "", "vuelta", "", "", "", "vuelta"],
      );
      const b = await boxes(board);
      const first = b.cards.trabaja;
      const round = (n) => String(Math.round(n * 10) / 10);
      const x0 = b.orchestrator.left + 26;
      assert.equal(
        drawn[0].d,
        `M${round(x0)} ${round(b.orchestrator.bottom)} V${round(first.top - 14)} H${round(first.cx)} V${round(first.top)}`,
      );
      assert.equal(
        drawn[1].d,
        `M${round(first.cx)} ${round(first.bottom)} V${round(b.back.top - 12)} H${round(b.back.cx)} V${round(b.back.top)}`,
      );
      const viewBox = await board.evaluate(() => {
        const map = document.getElementById("mapa");
        return [document.getElementById("cables").getAttribute("viewBox"), `0 0 ${map.clientWidth} ${map.clientHeight}`];
      });
      assert.equal(viewBox[0], viewBox[1]);

      // A narrower window moves the cards: the cables follow on the next frame.
      // The frame's resize event comes from the browser, not the page clock:
      // wait for it before running the frame the board asks for.
      await board.evaluate(() => {
        window.resizedForTest = false;
        window.addEventListener("resize", () => (window.resizedForTest = true), { once: true });
      });
      await board.page.setViewportSize({ width: 900, height: 780 });
      await until(() => board.evaluate(() => window.resizedForTest), "the board's frame to see the resize");
      await nextFrame(board);
      const moved = await cables(board);
      assert.equal(moved.length, 8);
      assert.notEqual(moved[0].d, drawn[0].d);
      const after = await boxes(board);
      assert.ok(moved[0].d.endsWith(` V${round(after.cards.trabaja.top)}`));
    },
  ),
);

test(
  "trips: none at load or after choosing another conversation",
  withBoard({ seed: team, init: spyOnMessengers }, async (board) => {
    await nextFrame(board);
    await nextPass(board);
    assert.deepEqual(await messengerCalls(board), []);
    await board.el("#conv").selectOption("otra");
    await board.settle();
    await nextFrame(board);
    await nextPass(board);
    assert.deepEqual(await messengerCalls(board), []);
  }),
);

test(
  "trips: an instruction walks to every agent's card but its author's, 160 ms apart, with its labels",
  withBoard({ seed: team, init: [spyOnMessengers, holdWalks] }, async (board) => {
    await nextFrame(board);
    const cases = [
      { actor: "ana", targets: ["uno", "dos", "tres"], label: "✉ instrucción → 3" },
      { actor: "dos", targets: ["uno", "tres"], label: "✉ instrucción → 2" },
    ];
    for (const c of cases) {
      await event(board.harness, { conversation: "plan", actor: c.actor, type: "message.created", detail: "message" });
      await nextPass(board);
      const b = await boxes(board);
      const calls = await messengerCalls(board);
      assert.deepEqual(names(calls), [...c.targets.map(() => "trip"), `pop ${c.label}`], c.actor);
      const x0 = b.orchestrator.left + 26;
      const y0 = b.orchestrator.bottom;
      c.targets.forEach((alias, i) => {
        const card = b.cards[alias];
        const { options } = calls[i];
        near(options.points, [[x0, y0], [x0, card.top - 14], [card.cx, card.top - 14], [card.cx, card.top]], alias);
        assert.deepEqual([options.body, options.cargo, options.delay], [ORO, TEXTO, 160 * i], alias);
      });
      const label = calls[c.targets.length];
      assert.deepEqual([label.x, label.y, label.color], [b.orchestrator.cx, b.orchestrator.top - 4, LILA]);

      // On arrival each card reacts and says it received.
      await arrive(board);
      const arrivals = await messengerCalls(board);
      assert.deepEqual(
        names(arrivals),
        c.targets.flatMap((alias) => [`receive ${alias}`, "pop ✉ ¡recibido!"]),
      );
      const first = arrivals[1];
      assert.deepEqual([first.x, first.y, first.color], [b.cards[c.targets[0]].cx, b.cards[c.targets[0]].top - 4, ORO]);
    }
    // The person's card and the author's never get a messenger; no card was rebuilt for a trip.
    assert.equal(await board.el("#mapa > .mensajeros > .mensajero").count(), 0);
  }),
);

const DELIVERIES = [
  { kind: "proposal", cargo: "#6aa8ff", text: "+1 propuesta" },
  { kind: "objection", cargo: "#ff7a59", text: "+1 objeción" },
  { kind: "decision", cargo: VERDE, text: "✓ decisión" },
  { kind: "message", cargo: "#f1dcae", text: "+1 respuesta" },
  { kind: "system", cargo: "#f1dcae", text: "+1 respuesta" },
];

test(
  "trips: a delivery walks from the card to the return box with its load",
  withBoard({ seed: team, init: [spyOnMessengers, holdWalks] }, async (board) => {
    await nextFrame(board);
    const colour = await board.el('#tarjetas .tarjeta[data-alias="dos"]').evaluate((n) => n.style.getPropertyValue("--agente"));
    for (const d of DELIVERIES) {
      await event(board.harness, { conversation: "plan", actor: "dos", type: "reply.delivered", detail: d.kind });
      await nextPass(board);
      const b = await boxes(board);
      const [trip, ...rest] = await messengerCalls(board);
      assert.deepEqual(rest, [], d.kind);
      const card = b.cards.dos;
      near(trip.options.points, [[card.cx, card.bottom], [card.cx, b.back.top - 12], [b.back.cx, b.back.top - 12], [b.back.cx, b.back.top]], d.kind);
      assert.deepEqual([trip.options.body, trip.options.cargo], [colour, d.cargo], d.kind);
      await arrive(board);
      const arrival = await messengerCalls(board);
      assert.deepEqual(names(arrival), ["receive retorno", `pop ${d.text}`], d.kind);
      assert.deepEqual([arrival[1].x, arrival[1].y, arrival[1].color], [b.back.cx, b.back.top - 6, d.cargo], d.kind);
    }
    // An actor without a card: nothing.
    await event(board.harness, { conversation: "plan", actor: "nadie", type: "reply.delivered", detail: "message" });
    await nextPass(board);
    assert.deepEqual(await messengerCalls(board), []);
  }),
);

test(
  "trips: an actor missing from the snapshot delivers in green; a thinking agent pops over its card",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "uno", "claude");
        await conversation(h, { id: "plan", title: "Plan", members: ["uno", "fantasma"] });
      },
      // Held: on a busy machine a walk could arrive, in real time, before
      // the calls are read.
      init: [spyOnMessengers, holdWalks],
    },
    async (board) => {
      await nextFrame(board);
      await event(board.harness, { conversation: "plan", actor: "fantasma", type: "reply.delivered", detail: "message" });
      await event(board.harness, { conversation: "plan", actor: "uno", type: "agent.thinking", detail: "" });
      await event(board.harness, { conversation: "plan", actor: "nadie", type: "agent.thinking", detail: "" });
      await nextPass(board);
      const b = await boxes(board);
      const calls = await messengerCalls(board);
      assert.deepEqual(names(calls), ["trip", "pop ⚙ trabaja"]);
      assert.equal(calls[0].options.body, VERDE);
      assert.deepEqual([calls[1].x, calls[1].y, calls[1].color], [b.cards.uno.cx, b.cards.uno.top + 6, ORO]);
    },
  ),
);

test(
  "trips: a decision crosses the bridge at 1180 px and goes down when the nodes stack at 640 px",
  withBoard({ seed: team, init: [spyOnMessengers, holdWalks] }, async (board) => {
    await nextFrame(board);
    for (const width of [1180, 640]) {
      await board.page.setViewportSize({ width, height: 780 });
      await nextFrame(board);
      await event(board.harness, { conversation: "plan", actor: "uno", type: "discussion.decided", detail: "JSON" });
      await nextPass(board);
      const { orchestrator: o, decision: d } = await boxes(board);
      const [trip] = await messengerCalls(board);
      if (width === 1180) {
        assert.ok(d.top < o.bottom, "side by side");
        near(trip.options.points, [[o.right, o.cy + 12], [d.left, o.cy + 12]], "across");
      } else {
        assert.ok(d.top >= o.bottom, "stacked");
        near(trip.options.points, [[o.cx, o.bottom], [o.cx, d.top]], "down");
      }
      assert.deepEqual([trip.options.body, trip.options.cargo], [ORO, VERDE]);
      await arrive(board);
      const arrival = await messengerCalls(board);
      assert.deepEqual(names(arrival), ["receive nodo-decision", "pop ✓ decisión registrada"]);
      assert.deepEqual([arrival[1].x, arrival[1].y, arrival[1].color], [d.cx, d.top - 4, VERDE]);
    }
  }),
);

test(
  "trips: only events under 20 s old are played; a 25 s old one is recorded, not animated",
  withBoard({ seed: team, init: spyOnMessengers }, async (board) => {
    await nextFrame(board);
    // Stamped 3 s less than the age they have when the next pass, 3 s later, draws them.
    for (const [age, played] of [[25, false], [19, true]]) {
      await event(board.harness, { conversation: "plan", actor: "uno", type: "agent.thinking", secsAgo: age - 3 });
      await nextPass(board);
      assert.equal((await messengerCalls(board)).length, played ? 1 : 0, `${age} s`);
      await nextPass(board);
      assert.deepEqual(await messengerCalls(board), [], `${age} s played at most once`);
    }
  }),
);

test(
  "trips: none while the page is hidden, and not later either",
  withBoard({ seed: team, init: spyOnMessengers }, async (board) => {
    await nextFrame(board);
    await board.setHidden(true);
    await message(board.harness, "plan", "ana", "¿Seguís?");
    await board.advance(10000);
    await nextFrame(board);
    assert.equal(board.accountCalls("map").length, 2, "a pass ran while hidden");
    await board.setHidden(false);
    await nextFrame(board);
    assert.deepEqual(await messengerCalls(board), []);
  }),
);

// Each canvas's drawing, so a blink (eyes drawn in the body colour) shows.
function drawings(board) {
  return board.evaluate(() => [...document.querySelectorAll("canvas.sprite")].map((c) => c.toDataURL()));
}

test(
  "reduced motion: no trip, label, reaction or blink; the thinking bar is full, striped and still, without sparks",
  withBoard(
    {
      reducedMotion: true,
      init: spyOnMessengers,
      seed: async (h) => {
        await team(h);
        await activity(h, "uno", "thinking", "plan");
      },
    },
    async (board) => {
      await nextFrame(board);
      await message(board.harness, "plan", "ana", "Otra instrucción");
      await message(board.harness, "plan", "dos", "Entrego", "proposal");
      await nextPass(board);
      const before = await drawings(board);
      for (let i = 0; i < 12; i++) {
        await board.advance(80);
        assert.deepEqual(await drawings(board), before, "no sprite blinks");
      }
      assert.deepEqual(await messengerCalls(board), []);
      assert.equal(await board.el("#mapa .mensajeros, #mapa .recibe, #mapa .pop").count(), 0);
      const bar = await board.el('#tarjetas .tarjeta[data-alias="uno"]').evaluate((card) => {
        const track = card.querySelector(".progreso");
        const fill = getComputedStyle(track.querySelector("span"));
        const sparks = getComputedStyle(card, "::after");
        return {
          full: track.querySelector("span").getBoundingClientRect().width === track.getBoundingClientRect().width,
          striped: fill.backgroundImage.startsWith("repeating-linear-gradient"),
          animation: fill.animationName,
          sparks: sparks.display,
        };
      });
      assert.deepEqual(bar, { full: true, striped: true, animation: "none", sparks: "none" });
    },
  ),
);

const EVIL = `r"]'><img src=x onerror=alert(1)>`;

test(
  "an alias with quotes and markup: its card shows it as text, and messengers find that card again",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, EVIL, "<b>prov</b>", "<i>modelo</i>");
        await seen(h, EVIL, 5);
        await activity(h, EVIL, "thinking", "plan", "<script>nota</script>");
        await conversation(h, { id: "plan", title: "Plan", members: [EVIL] });
      },
      init: [spyOnMessengers, holdWalks],
    },
    async (board) => {
      await nextFrame(board);
      const [card] = await board.el("#tarjetas .tarjeta").evaluateAll((n) =>
        n.map((c) => ({ alias: c.dataset.alias, text: c.querySelector(".alias").textContent, note: c.querySelector(".nota").textContent })),
      );
      assert.deepEqual(card, { alias: EVIL, text: EVIL, note: "<script>nota</script>" });
      const ALLOWED = ["DIV", "SPAN", "CANVAS", "UL", "LI", "SMALL", "OL", "H2", "B", "I", "svg", "path"];
      const tags = await board.evaluate(() => [...document.querySelectorAll("#mapa *")].map((e) => e.tagName));
      assert.deepEqual([...new Set(tags)].filter((t) => !ALLOWED.includes(t)), []);

      await message(board.harness, "plan", "ana", "Sigue");
      await nextPass(board);
      await arrive(board);
      assert.deepEqual(names(await messengerCalls(board)), ["trip", "pop ✉ instrucción → 1", `receive ${EVIL}`, "pop ✉ ¡recibido!"]);
      await message(board.harness, "plan", EVIL, "Listo", "objection");
      await nextPass(board);
      await arrive(board);
      assert.deepEqual(names(await messengerCalls(board)), ["trip", "receive retorno", "pop +1 objeción"]);
    },
  ),
);

// The pixels where two screenshots differ by more than the edge of an
// antialiased dash can (a few levels where a long path and a short one
// place a dash's end a hair apart), as "x,y".
function differences(one, other) {
  const a = pixels(one);
  const b = pixels(other);
  assert.deepEqual([a.width, a.height], [b.width, b.height]);
  const found = [];
  for (let i = 0; i < a.width * a.height; i++) {
    for (let k = 0; k < 3; k++) {
      if (Math.abs(a.data[i * a.channels + k] - b.data[i * b.channels + k]) > 24) {
        found.push(`${i % a.width},${Math.floor(i / a.width)}`);
        break;
      }
    }
  }
  return found;
}

// Every animation of the board stopped at one moment: the flows `flowAt` ms
// into their run (each stroke's own delay still counts), the rest at their
// start.
function stopAnimations(board, flowAt) {
  return board.evaluate((at) => {
    for (const a of document.getAnimations()) {
      a.pause();
      a.currentTime = a.animationName === "flujo" ? at : 0;
    }
  }, flowAt);
}

test(
  "what is seen of the cables is straight strokes that draw the routes to the pixel; a flow moves only where no box covers it",
  withBoard(
    {
      seed: async (h) => {
        for (const a of ["piensa", "entrega", "quieto"]) {
          await agent(h, a, "codex");
          await seen(h, a, 5);
        }
        await conversation(h, { id: "plan", title: "Plan", members: ["piensa", "entrega", "quieto"] });
        await activity(h, "piensa", "thinking", "plan");
        await event(h, { conversation: "plan", actor: "entrega", type: "reply.delivered", detail: "message", secsAgo: 1 });
      },
    },
    async (board) => {
      // Tall enough for the whole map to be drawn, and so compared.
      await board.page.setViewportSize({ width: 1180, height: 1400 });
      await nextFrame(board);
      assert.deepEqual(
        (await cables(board)).map((c) => c.className),
        ["activo", "", "", "vuelta", "", ""],
      );
      const strokes = await board.el("#trazos path").evaluateAll((paths) =>
        paths.map((p) => ({ d: p.getAttribute("d"), className: p.getAttribute("class") || "" })),
      );
      for (const s of strokes) {
        const m = /^M(\S+) (\S+) L(\S+) (\S+)$/.exec(s.d);
        assert.ok(m, `${s.d} is not one straight stroke`);
        const [x1, y1, x2, y2] = m.slice(1).map(Number);
        assert.ok((x1 === x2) !== (y1 === y2), `${s.d} is not across or down, or has no length`);
      }

      // Flows only between the opaque boxes: no point of a flowing stroke
      // lies under one, but for its last 2 px, which the stroke's width and
      // square caps take (and the routes' rounding to a tenth of a pixel).
      const flowing = strokes.filter((s) => s.className);
      assert.ok(flowing.some((s) => s.className === "activo") && flowing.some((s) => s.className === "vuelta"));
      const hidden = await board.evaluate((list) => {
        const map = document.getElementById("mapa");
        const r = map.getBoundingClientRect();
        const ox = r.left + map.clientLeft;
        const oy = r.top + map.clientTop;
        const opaque = (n) => getComputedStyle(n).backgroundColor.startsWith("rgb(");
        const boxes = [...map.children].filter(opaque).map((n) => n.getBoundingClientRect());
        const under = (x, y) => boxes.some((b) => x > b.left + 2.5 && x < b.right - 2.5 && y > b.top + 2.5 && y < b.bottom - 2.5);
        return list.filter((d) => {
          const [x1, y1, x2, y2] = /^M(\S+) (\S+) L(\S+) (\S+)$/.exec(d).slice(1).map(Number);
          const length = Math.abs(x2 - x1) + Math.abs(y2 - y1);
          for (let t = 0; t <= length; t++) {
            if (under(ox + x1 + ((x2 - x1) * t) / length, oy + y1 + ((y2 - y1) * t) / length)) return true;
          }
          return false;
        });
      }, flowing.map((s) => s.d));
      assert.deepEqual(hidden, [], "flowing strokes behind a box");

      // The strokes, and the routes drawn whole with the same flows at the
      // same moment: the map looks the same to the pixel.
      await stopAnimations(board, 250);
      const byStrokes = await board.el("#mapa").screenshot({ animations: "allow" });
      await board.evaluate(() => {
        const sheet = [...document.styleSheets].find((s) => s.href && new URL(s.href).pathname === "/orquestador.css");
        for (const rule of [
          "#trazos { visibility: hidden; }",
          "#cables path { visibility: visible; }",
          "#cables path.activo { animation: flujo 0.7s linear infinite; }",
          "#cables path.vuelta { animation: flujo 0.7s linear infinite reverse; }",
        ])
          sheet.insertRule(rule, sheet.cssRules.length);
      });
      await stopAnimations(board, 250);
      const byRoutes = await board.el("#mapa").screenshot({ animations: "allow" });
      const apart = differences(byStrokes, byRoutes);
      if (apart.length > 0) {
        writeFileSync(shotFile("cables-by-strokes"), byStrokes);
        writeFileSync(shotFile("cables-by-routes"), byRoutes);
      }
      assert.deepEqual(apart.slice(0, 20), [], "the strokes do not draw the map as the routes do (both kept as screenshots)");
    },
  ),
);
