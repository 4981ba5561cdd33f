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
