// Seeds for the harness: settings with agents, a linked account, stored keys.
export const KEY = "tmk_" + "a".repeat(40);

export function agent(alias, extra = {}) {
  return { alias, provider: "echo", ...extra };
}

// Replaces the settings, keeping the fake service as the server unless told.
export async function seedSettings(harness, { agents = [], codexBin = "", server } = {}) {
  const { settings } = await harness.state();
  await harness.settings({ server: server ?? settings.server, codexBin, agents, account: null });
}

export const ANA = { alias: "ana", name: "Ana Pérez", email: "ana@example.org" };

export async function seedLinked(harness, options = {}) {
  await seedSettings(harness, options);
  await harness.linkAccount(options.account ?? ANA);
}

// An agent the fake service knows, with its key stored here: one that runs.
export async function seedKey(harness, alias, provider = "echo", model = "") {
  const { key } = await harness.post("/service/agent", { alias, provider, model });
  await harness.post("/secret", { user: alias, secret: key });
  return key;
}

// "plan-q3" («Plan del trimestre») with `alias` in it and ana's `question`
// waiting; the fake claude command line answers `answer`.
export async function seedQuestion(harness, alias, { question, answer }) {
  await harness.post("/service/conversation", { id: "plan-q3", title: "Plan del trimestre", members: [alias] });
  await harness.post("/board/message", { conversation: "plan-q3", from: "ana", text: question });
  const output = { type: "result", is_error: false, result: answer };
  await harness.post("/agents/behavior", { behavior: { stdout: JSON.stringify(output) } });
}
