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
