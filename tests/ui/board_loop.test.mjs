import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, conversation, message, agent } from "./lib/board.mjs";

after(closeBrowser);

test(
  "the board loads in the frame, reads the map and the chosen conversation's messages",
  withBoard(
    {
      seed: async (h) => {
        await agent(h, "eco1");
        await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
        await message(h, "plan", "eco1", "hola **mundo**");
      },
    },
    async (board) => {
      assert.equal(await board.el("#tablero").isVisible(), true);
      assert.deepEqual(
        board.accountCalls().map((c) => c.action),
        ["map", "conv-read"],
      );
      assert.deepEqual(board.accountCalls("conv-read")[0].payload, { id: "plan" });
      assert.deepEqual(await board.texts("#hilo .msg .cuerpo"), ["hola mundo"]);
      assert.equal(await board.el("#hilo .msg strong").textContent(), "mundo");
      assert.equal(await board.evaluate(() => localStorage.getItem("orquestador.conv")), "plan");
    },
  ),
);

async function manyMessages(h, id, count) {
  await h.post("/board/messages", { conversation: id, from: "eco1", count });
}

async function oneConversation(h, messages = 0) {
  await agent(h, "eco1");
  await conversation(h, { id: "plan", title: "Plan", members: ["eco1"] });
  if (messages) await manyMessages(h, "plan", messages);
}

test(
  "cursor 9 reads seq 10 as fresh; repeats at or below the cursor add nothing",
  withBoard({ seed: (h) => oneConversation(h, 9) }, async (board) => {
    assert.equal(await board.el("#hilo .msg").count(), 9);
    await message(board.harness, "plan", "eco1", "décimo");
    await board.advance(2500);
    const reads = board.accountCalls("conv-read");
    assert.deepEqual(reads.at(-1).payload, { id: "plan", after: "9" });
    assert.equal(await board.el("#hilo .msg").count(), 10);

    const repeat = (seq) => ({ seq, from: "eco1", kind: "message", text: "otra vez", round: 1, at: "" });
    await board.harness.script("conv-read", {
      body: { conversation: { id: "plan", participants: [] }, messages: [repeat("9"), repeat("10")] },
    });
    await board.advance(2500);
    assert.equal(await board.el("#hilo .msg").count(), 10);
    assert.deepEqual(board.accountCalls("conv-read").at(-1).payload, { id: "plan", after: "10" });
  }),
);

test(
  "an account without conversations reads none, keeps the stored id untouched and shows the guide",
  withBoard({}, async (board) => {
    await board.advance(2500);
    assert.equal(board.accountCalls("conv-read").length, 0);
    assert.equal(await board.stored(), null);
    assert.deepEqual(await board.texts("#conv option"), ["Sin conversaciones: crea una abajo"]);
    assert.deepEqual(await board.texts("#hilo .vacio p"), [
      "1. Crea una conversación en «Nueva conversación» e invita a tus agentes.",
      "2. Conecta cada agente desde su PC en la pestaña «Agentes de esta PC» con «+ Conectar agente».",
      "3. Escribe la pregunta: el mapa mostrará quién piensa y quién entrega.",
    ]);
    assert.equal(await board.el("#crear").evaluate((d) => d.open), true);
  }),
);

test(
  "a stored id the map no longer lists gives way to the first conversation",
  withBoard(
    {
      stored: "gone",
      seed: async (h) => {
        await oneConversation(h);
        await conversation(h, { id: "otra", title: "Otra", members: ["eco1"] });
      },
    },
    async (board) => {
      assert.deepEqual(board.accountCalls("conv-read")[0].payload, { id: "plan" });
      assert.equal(await board.stored(), "plan");
      assert.equal(await board.el("#conv").inputValue(), "plan");
    },
  ),
);

test(
  "a stored id the map lists is chosen again",
  withBoard(
    {
      stored: "otra",
      seed: async (h) => {
        await oneConversation(h);
        await conversation(h, { id: "otra", title: "Otra", members: ["eco1"] });
      },
    },
    async (board) => {
      assert.deepEqual(board.accountCalls("conv-read")[0].payload, { id: "otra" });
    },
  ),
);

test(
  "a switch while conv-read is held drops that answer; the next read starts without after",
  withBoard(
    {
      seed: async (h) => {
        await oneConversation(h, 3);
        await conversation(h, { id: "otra", title: "Otra", members: ["eco1"] });
        await message(h, "otra", "eco1", "en la otra");
      },
    },
    async (board) => {
      await message(board.harness, "plan", "eco1", "llega tarde");
      await board.hold("conv-read");
      await board.advance(2500);
      await board.el("#conv").selectOption("otra");
      await board.release();
      const reads = board.accountCalls("conv-read").map((c) => c.payload);
      assert.deepEqual(reads.slice(-2), [{ id: "plan", after: "3" }, { id: "otra" }]);
      assert.deepEqual(await board.texts("#hilo .msg .cuerpo"), ["en la otra"]);
      assert.equal(await board.stored(), "otra");
    },
  ),
);

test(
  "a failing map shows its message, polling goes on, and the next good pass clears it",
  withBoard({ seed: (h) => oneConversation(h) }, async (board) => {
    await board.harness.script("map", { drop: true });
    await board.advance(2500);
    assert.equal(await board.el("#aviso").textContent(), "No se pudo contactar el servidor.");
    assert.equal(await board.el("#aviso").isVisible(), true);
    await board.advance(2500);
    assert.equal(await board.el("#aviso").isVisible(), false);
  }),
);

// Passed on as null, such an answer read as a map without conversations (the
// chosen one forgotten, its thread emptied) or a read without messages.
test(
  "a map or a read answered 200 but not JSON fails the pass: the chosen conversation, its thread and its cursor stay",
  withBoard(
    {
      stored: "otra",
      seed: async (h) => {
        await oneConversation(h);
        await conversation(h, { id: "otra", title: "Otra", members: ["eco1"] });
        await message(h, "otra", "eco1", "en la otra");
      },
    },
    async (board) => {
      for (const action of ["map", "conv-read"]) {
        await board.harness.script(action, { status: 200, body: "<html>Un momento…</html>", raw: true });
        await board.advance(2500);
        assert.equal(await board.el("#aviso").textContent(), "Respuesta inesperada del servidor.", action);
        assert.equal(await board.stored(), "otra", action);
        assert.deepEqual(await board.texts("#hilo .msg .cuerpo"), ["en la otra"], action);
      }
      await message(board.harness, "otra", "eco1", "después");
      await board.advance(2500);
      assert.equal(await board.el("#aviso").isVisible(), false);
      assert.deepEqual(board.accountCalls("conv-read").at(-1).payload, { id: "otra", after: "1" });
      assert.deepEqual(await board.texts("#hilo .msg .cuerpo"), ["en la otra", "después"]);
    },
  ),
);

test(
  "a 401 ends polling without a timer",
  withBoard({ seed: (h) => oneConversation(h) }, async (board) => {
    await board.harness.script("map", { status: 401, body: { error: "revocado" } });
    await board.advance(2500);
    const maps = board.accountCalls("map").length;
    await board.advance(30000);
    assert.equal(board.accountCalls("map").length, maps);
  }),
);

test(
  "hidden, the next pass comes after 10 s; visible again, a pass runs at once",
  withBoard({ seed: (h) => oneConversation(h) }, async (board) => {
    await board.setHidden(true);
    await board.advance(2500); // the visible interval's pass arms the hidden one
    const start = board.accountCalls("map").length;
    await board.advance(9900);
    assert.equal(board.accountCalls("map").length, start);
    await board.advance(100);
    assert.equal(board.accountCalls("map").length, start + 1);
    await board.setHidden(false);
    assert.equal(board.accountCalls("map").length, start + 2);
    await board.advance(2500);
    assert.equal(board.accountCalls("map").length, start + 3);
  }),
);

test(
  "two passes never overlap: a pass asked for meanwhile waits for the held one",
  withBoard({ seed: (h) => oneConversation(h) }, async (board) => {
    const start = board.accountCalls("map").length;
    await board.hold("map");
    await board.advance(2500);
    await board.setHidden(false); // asks for a pass at once
    assert.equal(board.accountCalls("map").length, start + 1);
    await board.release();
    assert.equal(board.accountCalls("map").length, start + 2);
    // The two runs collapse into one poll chain.
    await board.advance(2500);
    assert.equal(board.accountCalls("map").length, start + 3);
  }),
);

test(
  "a first read of 400 messages appends 400, holds 300 and scrolls to the end",
  withBoard({ seed: (h) => oneConversation(h, 400) }, async (board) => {
    assert.equal(await board.el("#hilo .msg").count(), 400);
    const atEnd = await board.el("#hilo").evaluate((t) => t.scrollHeight - t.scrollTop - t.clientHeight < 2);
    assert.equal(atEnd, true);
    await message(board.harness, "plan", "eco1", "401");
    await board.advance(2500);
    assert.deepEqual(board.accountCalls("conv-read").at(-1).payload, { id: "plan", after: "400" });
  }),
);
