// The map's agent colours, presence and time texts, the orchestrator and
// decision nodes with the status line, and the round bars.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";
import { seen, activity, event, decision, nextRound, nextPass, scriptMap, available } from "./lib/map.mjs";

after(closeBrowser);

const claude = (alias) => ({ alias, kind: "agent", provider: "claude", model: "", seen: "2026-01-01T00:00:00Z" });

const COLOURS = [
  {
    name: "a second claude agent takes the first colour nobody took",
    agents: [claude("c1"), claude("c2")],
    colors: { c1: "#ff9e57", c2: "#5fd38d" },
  },
  {
    name: "after a codex agent took green, the second claude agent takes blue",
    agents: [{ ...claude("x1"), provider: "codex" }, claude("c1"), claude("c2")],
    colors: { x1: "#5fd38d", c1: "#ff9e57", c2: "#6aa8ff" },
  },
  {
    name: "the thirteenth claude agent falls back to the group colour",
    agents: Array.from({ length: 13 }, (_, i) => claude(`c${i + 1}`)),
    colors: {
      c1: "#ff9e57", c2: "#5fd38d", c3: "#6aa8ff", c4: "#ff6fae", c5: "#b48cff", c6: "#f2d15c", c7: "#4fd1d9",
      c8: "#ff7a59", c9: "#a3e635", c10: "#c4b5fd", c11: "#fda4af", c12: "#7dd3fc", c13: "#ff9e57",
    },
  },
];

test(
  "colours: the group colour first, then the palette, then the group colour again; groups by provider",
  withBoard({}, async (board) => {
    for (const c of COLOURS) {
      await scriptMap(board.harness, { agents: c.agents });
      await nextPass(board);
      const shown = Object.fromEntries((await available(board)).flatMap((g) => g.agents).map((a) => [a.alias, a.color]));
      assert.deepEqual(shown, c.colors, c.name);
    }

    await scriptMap(board.harness, {
      agents: [
        { ...claude("mayus"), provider: "Claude" },
        { ...claude("raro"), provider: "mistral" },
        { alias: "luis", kind: "human", provider: "" },
        { ...claude("eco"), provider: "echo" },
      ],
    });
    await nextPass(board);
    const groups = (await available(board)).map((g) => [g.group, g.agents.map((a) => `${a.alias} ${a.color}`)]);
    assert.deepEqual(groups, [
      ["Claude", ["mayus #ff9e57"]],
      ["Eco", ["eco #5fd38d"]],
      ["Personas", ["luis #f2b134"]],
      ["Otros", ["raro #8fa3c7"]],
    ]);
    assert.equal(await board.el("#n-disponibles").textContent(), "4");
  }),
);

// Seen this many seconds before the page's clock, and what the tooltip says.
const SEEN = [
  { alias: "s0", secs: 0, present: true, age: "hace 0 s" },
  { alias: "s59", secs: 59, present: true, age: "hace 59 s" },
  { alias: "s90", secs: 90, present: true, age: "hace 2 min" },
  { alias: "s119", secs: 119, present: true, age: "hace 2 min" },
  { alias: "s120", secs: 120, present: false, age: "hace 2 min" },
  { alias: "s3599", secs: 3599, present: false, age: "hace 60 min" },
  { alias: "s3600", secs: 3600, present: false, age: "hace 1 h" },
  { alias: "futuro", secs: -30, present: true, age: "hace 0 s" },
  { alias: "apagado", secs: 5, present: false, age: "hace 5 s", offline: true },
  { alias: "nunca", present: false, age: "" },
];

test(
  "presence and times: present under 120 s unless offline; ages and clock times",
  withBoard(
    {
      seed: async (h) => {
        for (const s of SEEN) {
          await agent(h, s.alias, "echo", s.alias === "s0" ? "modelo-x" : "");
          if (s.secs !== undefined) await seen(h, s.alias, s.secs);
          if (s.offline) await activity(h, s.alias, "offline");
        }
        // 10 h before the service's 00:00:00Z is 9:00:00 in the page's time zone (UTC-5).
        await event(h, { actor: "s0", type: "agent.idle", secsAgo: 36000 });
        await event(h, { actor: "s0", type: "agent.idle" });
      },
    },
    async (board) => {
      const shown = Object.fromEntries((await available(board)).flatMap((g) => g.agents).map((a) => [a.alias, a]));
      for (const s of SEEN) {
        const a = shown[s.alias];
        assert.equal(a.className.includes(" presente"), s.present, `${s.alias} present`);
        assert.equal(a.className.includes(" ausente"), !s.present, `${s.alias} absent`);
        const model = s.alias === "s0" ? " · modelo-x" : "";
        assert.equal(a.title, `${s.alias}${model} · visto ${s.age}`, `${s.alias} tooltip`);
      }
      assert.deepEqual(await board.texts("#registro .hora"), ["9:00:00", "19:00:00"]);

      // A seen that does not read as a time: absent, no age; a bad stamp gives no clock time.
      await scriptMap(board.harness, {
        agents: [{ alias: "raro", kind: "agent", provider: "echo", seen: "ayer" }],
        events: [{ id: "e1", actor: "raro", type: "agent.idle", at: "no es hora" }],
      });
      await nextPass(board);
      const [odd] = (await available(board))[0].agents;
      assert.equal(odd.className, "agente ausente");
      assert.equal(odd.title, "raro · visto ");
      assert.deepEqual(await board.texts("#registro .hora"), [""]);
    },
  ),
);

const status = (board) => board.el("#linea-estado").textContent();

function nodes(board) {
  return board.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      title: text("orq-titulo"),
      detail: text("orq-detalle"),
      foot: text("orq-pie"),
      meter: document.getElementById("orq-turnos").style.width,
      full: document.getElementById("medidor").classList.contains("lleno"),
      decision: text("decision-texto"),
      decisionFoot: text("decision-pie"),
      closed: document.getElementById("nodo-decision").classList.contains("cerrada"),
    };
  });
}

const PENDING = "Pendiente: los agentes siguen trabajando. Registra la decisión cuando quieras cerrar la ronda.";

const CONVERSATIONS = [
  {
    id: "lleno",
    seed: async (h) => {
      await conversation(h, { id: "lleno", title: "Agotada", kind: "debate", members: ["bot"], maxTurns: 8 });
      await h.post("/board/messages", { conversation: "lleno", from: "bot", count: 9 });
    },
    nodes: {
      title: "Agotada",
      detail: "ronda 1 · esperan tu próxima instrucción",
      foot: "9/8 intervenciones desde tu último mensaje · moderador @ana · nadie habla dos veces seguidas",
      meter: "100%",
      full: true,
      decision: PENDING,
      decisionFoot: "",
      closed: false,
    },
    status: "~/tamberlowick $ orquestador --conv lleno   agentes (1/1 activos)   turnos [9/8]   ronda 1   estado (espera instrucción)",
  },
  {
    id: "libre",
    seed: async (h) => {
      await conversation(h, { id: "libre", title: "Grupo", members: ["bot", "luis"], round: 3 });
      await h.post("/board/messages", { conversation: "libre", from: "bot", count: 2 });
    },
    nodes: {
      title: "Grupo",
      detail: "ronda 3 · trabajando",
      foot: "sin límite · 2 intervenciones desde tu último mensaje · moderador @ana",
      meter: "0%",
      full: false,
      decision: PENDING,
      decisionFoot: "",
      closed: false,
    },
    status: "~/tamberlowick $ orquestador --conv libre   agentes (1/1 activos)   turnos [2/∞]   ronda 3   estado (trabajando)",
  },
  {
    id: "decidida",
    seed: async (h) => {
      await conversation(h, { id: "decidida", title: "Con decisión", kind: "debate", members: ["bot"], maxTurns: 4 });
      await message(h, "decidida", "bot", "Propongo JSON.", "proposal");
      await decision(h, "decidida", "ana", "Usamos JSON.");
    },
    nodes: {
      title: "Con decisión",
      detail: "ronda 1 · decisión registrada · escribe para abrir otra ronda",
      foot: "1/4 intervenciones desde tu último mensaje · moderador @ana · nadie habla dos veces seguidas",
      meter: "25%",
      full: false,
      decision: "Usamos JSON.",
      decisionFoot: "por @ana · hace 0 s",
      closed: true,
    },
    status: "~/tamberlowick $ orquestador --conv decidida   agentes (1/1 activos)   turnos [1/4]   ronda 1   estado (decidido)",
  },
  {
    id: "cerrada",
    seed: async (h) => {
      await conversation(h, { id: "cerrada", title: "Sin texto", kind: "debate", members: ["bot"], maxTurns: 4 });
      await h.post("/board/state", { conversation: "cerrada", state: "closed" });
    },
    nodes: {
      title: "Sin texto",
      detail: "ronda 1 · decisión registrada · escribe para abrir otra ronda",
      foot: "0/4 intervenciones desde tu último mensaje · moderador @ana · nadie habla dos veces seguidas",
      meter: "0%",
      full: false,
      decision: PENDING,
      decisionFoot: "",
      closed: true,
    },
    status: "~/tamberlowick $ orquestador --conv cerrada   agentes (1/1 activos)   turnos [0/4]   ronda 1   estado (decidido)",
  },
];

test(
  "nodes and status line: no conversation",
  withBoard({}, async (board) => {
    assert.deepEqual(await nodes(board), {
      title: "Sin conversación",
      detail: "Crea o elige una conversación.",
      foot: "—",
      meter: "0%",
      full: false,
      decision: "Nada que decidir todavía.",
      decisionFoot: "",
      closed: false,
    });
    assert.equal(await status(board), "~/tamberlowick $ orquestador --esperando");
    assert.deepEqual(await board.texts("#linea-estado .prompt"), ["~/tamberlowick $"]);
  }),
);

test(
  "nodes and status line: exhausted, unlimited, decided and closed without a decision",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "bot", "claude");
        await seen(h, "bot", 5);
        await h.post("/board/human", { alias: "luis" });
        for (const c of CONVERSATIONS) await c.seed(h);
        // Replying elsewhere still counts as active in each conversation.
        await activity(h, "bot", "replying", "otra");
      },
    },
    async (board) => {
      for (const c of CONVERSATIONS) {
        await board.el("#conv").selectOption(c.id);
        await board.settle();
        assert.deepEqual(await nodes(board), c.nodes, c.id);
        assert.equal(await status(board), c.status, c.id);
      }
      assert.deepEqual(await board.texts("#linea-estado .valor"), ["(1/1 activos)", "[0/4]", "1", "(decidido)"]);
    },
  ),
);

function bars(board) {
  return board.el("#barras .barra").evaluateAll((rows) =>
    rows.map((r) => [r.querySelector(".nombre").textContent, r.querySelector(".riel span").style.width, r.querySelector(".n").textContent]),
  );
}

test(
  "bars: this round's messages but system ones, scaled to at least 4; the agents at work here",
  withBoard(
    {
      seed: async (h) => {
        for (const a of ["aqui", "otra", "lejos", "quieto"]) {
          await agent(h, a);
          await seen(h, a, 5);
        }
        await seen(h, "lejos", 600);
        await conversation(h, { id: "plan", title: "Plan", members: ["aqui", "otra", "lejos", "quieto"] });
        await conversation(h, { id: "solo", title: "Solo propuestas", members: ["aqui"] });
        await message(h, "plan", "aqui", "Antes", "objection");
        await message(h, "plan", "aqui", "Antes", "objection");
        await nextRound(h, "plan");
        for (let i = 0; i < 3; i++) await message(h, "plan", "aqui", "P", "proposal");
        await message(h, "plan", "aqui", "Ronda 2 abierta.", "system");
        await message(h, "plan", "ana", "Seguimos");
        for (let i = 0; i < 3; i++) await message(h, "solo", "aqui", "P", "proposal");
        await activity(h, "aqui", "thinking", "plan");
        await activity(h, "otra", "thinking", "solo");
        await activity(h, "lejos", "thinking", "plan");
        await activity(h, "quieto", "replying", "plan");
      },
    },
    async (board) => {
      assert.deepEqual(await bars(board), [
        ["propuestas", "75%", "×3"],
        ["objeciones", "0%", "×0"],
        ["mensajes", "25%", "×1"],
        ["decisiones", "0%", "×0"],
      ]);
      assert.equal(await board.el("#en-curso").textContent(), "en curso → @aqui");

      await board.el("#conv").selectOption("solo");
      await board.settle();
      assert.deepEqual((await bars(board)).map((b) => b[1]), ["75%", "0%", "0%", "0%"]);
      assert.equal(await board.el("#en-curso").textContent(), "en curso → @otra");

      await activity(board.harness, "otra", "idle", "solo");
      await nextPass(board);
      assert.equal(await board.el("#en-curso").textContent(), "en espera");
    },
  ),
);
