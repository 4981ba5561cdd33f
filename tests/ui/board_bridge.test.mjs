// The desktop bridge of the board page: "session" from the configuration
// view, every other action through account_call answered unchanged, and the
// failures with their status and whether the shell page is told the PC is
// no longer linked (its unlinked() reads the configuration view again).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser } from "./lib/shell.mjs";
import { withBoard, OWNER } from "./lib/board.mjs";

after(closeBrowser);

function callFromBoard(board, action, payload) {
  return board.evaluate(
    ([a, p]) =>
      window.TamberlowickDesktop.call(a, p).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, status: error.status, message: error.message, name: error.name }),
      ),
    [action, payload],
  );
}

function configReads(board) {
  return board.shell.callsOf("invoke", "get_config").length;
}

test(
  "session answers the alias and role; the map is answered as the service gave it",
  withBoard({}, async (board) => {
    assert.deepEqual(await callFromBoard(board, "session"), { ok: true, value: { alias: OWNER.alias, user: { role: "owner" } } });
    const direct = await board.harness.invoke("account_call", { action: "map", payload: {} });
    const bridged = await callFromBoard(board, "map");
    assert.deepEqual(bridged, { ok: true, value: direct.value });
  }),
);

test(
  "without an account, session fails with 401 and the link request",
  withBoard({}, async (board) => {
    const { settings } = await board.harness.state();
    await board.harness.settings({ ...settings, account: null });
    assert.deepEqual(await callFromBoard(board, "session"), {
      ok: false,
      status: 401,
      message: "Vincula esta PC con tu cuenta primero.",
      name: "DesktopError",
    });
  }),
);

const FAILURES = [
  {
    name: "the service answers 401",
    arrange: (board) => board.harness.script("map", { status: 401, body: { error: "token revocado" } }),
    action: "map",
    status: 401,
    message: "Esta PC ya no está vinculada (la desvincularon desde la web). Vuelve a vincularla.",
    unlinked: true,
  },
  {
    name: "no account stored",
    arrange: async (board) => {
      const { settings } = await board.harness.state();
      await board.harness.settings({ ...settings, account: null });
    },
    action: "map",
    status: 401,
    message: "Vincula esta PC con tu cuenta primero.",
    unlinked: true,
  },
  {
    name: "an action outside the allowed list",
    arrange: async () => {},
    action: "device-revoke",
    status: 400,
    message: "Acción no disponible en la app.",
    unlinked: false,
  },
  {
    name: "the service's own error",
    arrange: (board) => board.harness.script("map", { status: 409, body: { error: "Conversación cerrada." } }),
    action: "map",
    status: 400,
    message: "Conversación cerrada.",
    unlinked: false,
  },
  {
    name: "the service cannot be reached",
    arrange: (board) => board.harness.script("map", { drop: true }),
    action: "map",
    status: 400,
    message: "No se pudo contactar el servidor.",
    unlinked: false,
  },
];

for (const c of FAILURES) {
  test(
    `bridge failure: ${c.name}`,
    withBoard({}, async (board) => {
      await c.arrange(board);
      const before = configReads(board);
      const answer = await callFromBoard(board, c.action, {});
      assert.deepEqual(answer, { ok: false, status: c.status, message: c.message, name: "DesktopError" });
      await board.settle();
      assert.equal(configReads(board) > before, c.unlinked, "whether the shell page was told");
    }),
  );
}
