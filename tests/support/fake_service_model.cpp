/*
 * Answers bus requests against the in-memory account model. answer() looks the action up in the
 * bus action table, checks the bearer's credential through identify(), and hands the request to
 * one handler per action. Handlers read and change the shared model state (people, agents,
 * devices, links, conversations, events), stamp everything with the model clock `now`, and log
 * account events through event(). Posts and decisions both go through append_message, which owns
 * seq numbering, turn counting and trimming. One `counter` feeds secrets, event ids, link codes
 * and wake marks, so the order of calls decides those values.
 */
#include "support/fake_service_model.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include "api/bus_actions.h"

namespace tw::test {
namespace {

// Wraps a body as a 200 JSON answer; with no argument the body is {"ok": true}.
Reply ok(json body = json{{"ok", true}}) {
  return Reply::json_body(200, body);
}

// Accepts 1 to 40 characters of lowercase ASCII letters, digits and hyphens, not starting with a
// hyphen: "plan-2" passes, while "-plan", "Plan" and "" fail.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!plain(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return plain(c) || c == '-'; });
}

// The whole text must be one unsigned decimal number. Empty text, a sign, trailing characters or
// overflow all give 0, which conv_read takes as "from the start": "12" gives 12, "12a" gives 0.
std::uint64_t parse_seq(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Formats model seconds as fixed-width UTC text, so 0 becomes "1970-01-01T00:00:00Z". While the
// year has four digits, comparing two of these texts gives the same order as comparing the times,
// and record_event relies on that.
std::string FakeService::Model::iso(std::int64_t at) const {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Each call bumps the shared counter, so no two calls see the same seed. The same sequence of
// calls yields the same secrets on every run. The bump also shifts the link codes and event ids
// taken from the counter later.
std::string FakeService::Model::next_secret(std::string_view prefix, std::size_t length) {
  // Deterministic but varied, so that each secret is distinct and well formed.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The seed is re-mixed before each character, so neighbouring counters give differing texts.
  // Each character is one of the 62 in kAlphabet.
  std::uint64_t state = ++counter * 0x9E3779B97F4A7C15ull;
  std::string secret(prefix);
  for (std::size_t i = 0; i < length; ++i) {
    state ^= state >> 31;
    state *= 0xBF58476D1CE4E5B9ull;
    state ^= state >> 27;
    secret += kAlphabet[state % kAlphabet.size()];
  }
  return secret;
}

// Device tokens are checked before agent keys. A revoked device matches nothing, and a device
// caller acts under the owner's alias. Any key in an agent's list is accepted, not only the
// newest. An empty or unknown bearer yields a default Caller.
FakeService::Model::Caller FakeService::Model::identify(std::string_view bearer) const {
  if (bearer.empty()) return {};
  for (const auto& device : devices) {
    if (!device.revoked && device.token == bearer) return {Caller::device, owner.alias};
  }
  for (const auto& agent : agents) {
    if (contains(agent.keys, bearer)) return {Caller::agent, agent.alias};
  }
  return {};
}

void FakeService::Model::event(std::string_view conversation, std::string_view actor,
                               std::string_view type, std::string_view detail) {
  record_event(conversation, actor, type, detail, now);
}

// The id comes from the shared counter, so ids rise in call order even when an event is
// back-dated.
void FakeService::Model::record_event(std::string_view conversation, std::string_view actor,
                                      std::string_view type, std::string_view detail,
                                      std::int64_t at) {
  json entry = {{"id", "ev-" + std::to_string(++counter)},
                {"conversation", std::string(conversation)},
                {"actor", std::string(actor)},
                {"type", std::string(type)},
                {"detail", std::string(detail)},
                {"at", iso(at)}};
  // The stamps share one format, so their texts sort in time order; an event
  // stamped in the past goes before the later ones, after its equals. Looked
  // for from the newest end, where nearly every event goes: a long run's
  // record would make a search from the oldest cost more with each event.
  const std::string& stamp = entry["at"].get_ref<const std::string&>();
  // Finds the newest event whose stamp is not later than the new one. For stamps 10, 20 and 30, a
  // new event at 20 stops at the 20.
  auto not_later = std::find_if(events.rbegin(), events.rend(), [&](const json& e) {
    return e["at"].get_ref<const std::string&>() <= stamp;
  });
  // base() of that reverse iterator points just past the event found, so the new entry lands after
  // its equals. When nothing is found, rend().base() is begin() and the entry goes first.
  events.insert(not_later.base(), std::move(entry));
}

// Only the owner and added people count as persons. That choice decides turn counting, the event
// type of a message, and whether conv_post enforces state and turn limits.
bool FakeService::Model::is_person(std::string_view alias) const {
  if (alias == owner.alias) return true;
  return std::any_of(humans.begin(), humans.end(),
                     [&](const FakeHuman& h) { return h.alias == alias; });
}

// Agents keep their time on the agent itself. People get one entry each in human_seen, updated in
// place once it exists.
void FakeService::Model::set_seen(std::string_view alias, std::int64_t at) {
  if (auto* agent = find_agent(alias)) {
    agent->seen = at;
    return;
  }
  for (auto& [who, when] : human_seen) {
    if (who == alias) {
      when = at;
      return;
    }
  }
  human_seen.emplace_back(std::string(alias), at);
}

// The returned pointer points into the vector, so a push_back to that vector invalidates it.
// Callers use it right away.
FakeConversation* FakeService::Model::find_conversation(std::string_view id) {
  for (auto& c : conversations) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

FakeAgent* FakeService::Model::find_agent(std::string_view alias) {
  for (auto& a : agents) {
    if (a.alias == alias) return &a;
  }
  return nullptr;
}

FakeLink* FakeService::Model::find_link(std::string_view poll_token) {
  for (auto& l : links) {
    if (l.poll_token == poll_token) return &l;
  }
  return nullptr;
}

// For an alias that already exists, every earlier key is dropped for one fresh key, and provider
// and model stay as they were. agent_key_new relies on this.
std::string FakeService::Model::new_agent(std::string_view alias, std::string_view provider,
                                          std::string_view model) {
  std::string key = next_secret("tmk_", 40);
  if (auto* existing = find_agent(alias)) {
    existing->keys = {key};
    return key;
  }
  FakeAgent agent;
  agent.alias = alias;
  agent.provider = provider;
  agent.model = model;
  agent.keys = {key};
  agents.push_back(std::move(agent));
  return key;
}

// Ids are numbered from the count plus one. Revoking only sets a flag and never removes a device,
// so ids stay distinct: the first device is "dev-1".
std::string FakeService::Model::new_device(std::string_view label) {
  FakeDevice device;
  device.device_id = "dev-" + std::to_string(devices.size() + 1);
  device.label = label;
  device.token = next_secret("tmd_", 32);
  devices.push_back(device);
  return device.token;
}

// Returns the error text, or nothing on success; conv_create maps the duplicate-id text to 409.
// The title falls back to the id. The creator becomes the first member, and repeated seed members,
// the creator included, are skipped.
std::optional<std::string> FakeService::Model::create_conversation(
    const FakeConversationSeed& seed) {
  if (!valid_id(seed.id)) return "El ID de la conversación no es válido.";
  if (find_conversation(seed.id)) return "Ya existe una conversación con ese ID.";
  FakeConversation c;
  c.id = seed.id;
  c.title = seed.title.empty() ? seed.id : seed.title;
  c.kind = seed.kind;
  c.created_by = seed.created_by.empty() ? owner.alias : seed.created_by;
  c.leader = seed.leader;
  c.max_turns = seed.max_turns;
  c.round = seed.round;
  c.created_at = now;
  c.members.push_back(c.created_by);
  for (const auto& m : seed.members) {
    if (!contains(c.members, m)) c.members.push_back(m);
  }
  conversations.push_back(std::move(c));
  event(seed.id, seed.created_by.empty() ? owner.alias : seed.created_by, "conversation.created",
        seed.title);
  return std::nullopt;
}

// The seq is one past the last kept message, so trimming never reuses numbers; an empty
// conversation starts at 1. A person's message resets turn_count to 0 and an agent's adds one,
// while system and decision messages leave it alone. With max_turns 3, three agent posts reach 3
// and conv_post refuses the fourth until a person posts.
std::uint64_t FakeService::Model::append_message(FakeConversation& c, std::string_view from,
                                                 std::string_view text, std::string_view kind,
                                                 std::string key) {
  FakeMessage m;
  m.seq = c.messages.empty() ? 1 : c.messages.back().seq + 1;
  m.from = from;
  m.kind = kind;
  m.text = text;
  m.round = c.round;
  m.at = now;
  m.key = std::move(key);
  if (kind != "system" && kind != "decision") {
    if (is_person(from)) {
      c.turn_count = 0;
    } else {
      ++c.turn_count;
    }
  }
  c.messages.push_back(m);
  // Removes from the front until exactly message_limit remain: with a limit of 2 and 3 messages,
  // one is erased. A limit of 0 keeps everything.
  if (message_limit != 0 && c.messages.size() > message_limit)
    c.messages.erase(
        c.messages.begin(),
        c.messages.begin() + static_cast<std::ptrdiff_t>(c.messages.size() - message_limit));
  // The event detail is the message kind, and its type tells a person's message from an agent's
  // reply.
  event(c.id, from, is_person(from) ? "message.created" : "reply.delivered", kind);
  return m.seq;
}

// The creator and a non-empty leader are moderators; everyone else is a member.
std::string FakeService::Model::role_of(const FakeConversation& c, std::string_view alias) const {
  return alias == c.created_by || (!c.leader.empty() && alias == c.leader) ? "moderator" : "member";
}

// Idle time counts from the last kept message, or from creation when there is none. Created at
// 100, last message at 130, now 160 gives idleSecs 30. lastSeq is sent as text.
json FakeService::Model::summary(const FakeConversation& c, std::string_view caller) const {
  std::int64_t last_at = c.messages.empty() ? c.created_at : c.messages.back().at;
  return {{"id", c.id},
          {"title", c.title},
          {"role", role_of(c, caller)},
          {"lastSeq", std::to_string(c.messages.empty() ? 0 : c.messages.back().seq)},
          {"idleSecs", now - last_at},
          {"kind", c.kind},
          {"state", c.state}};
}

// The seq is sent as text; ageSecs is measured against the model clock.
json FakeService::Model::message_record(const FakeMessage& m) const {
  return {{"seq", std::to_string(m.seq)},
          {"from", m.from},
          {"kind", m.kind},
          {"text", m.text},
          {"round", m.round},
          {"at", iso(m.at)},
          {"ageSecs", now - m.at}};
}

// Participants follow member order. An alias is an agent when some agent has it, otherwise a
// human. Agent activity fields appear only while the activity is non-empty, and seenSecs only when
// a time was set.
json FakeService::Model::conversation_record(const FakeConversation& c,
                                             std::string_view caller) const {
  json participants = json::array();
  for (const auto& alias : c.members) {
    json p = {{"alias", alias}, {"role", role_of(c, alias)}};
    auto agent = std::find_if(agents.begin(), agents.end(),
                              [&](const FakeAgent& a) { return a.alias == alias; });
    if (agent != agents.end()) {
      p["kind"] = "agent";
      p["provider"] = agent->provider;
      p["model"] = agent->model;
      if (agent->seen) p["seenSecs"] = now - *agent->seen;
      if (!agent->activity.empty()) {
        p["activity"] = agent->activity;
        p["activityConversation"] = agent->activity_conversation;
        p["activitySecs"] = now - agent->activity_at;
      }
    } else {
      p["kind"] = "human";
      p["provider"] = "";
      p["model"] = "";
      for (const auto& [who, when] : human_seen) {
        if (who == alias) p["seenSecs"] = now - when;
      }
    }
    participants.push_back(std::move(p));
  }
  json record = {{"id", c.id},
                 {"title", c.title},
                 {"kind", c.kind},
                 {"state", c.state},
                 {"round", c.round},
                 {"maxTurns", c.max_turns},
                 {"turnCount", c.turn_count},
                 {"role", role_of(c, caller)},
                 {"leader", c.leader},
                 {"decision", c.decision},
                 {"decidedBy", c.decided_by},
                 {"decidedAt", c.decided_at ? iso(c.decided_at) : ""},
                 {"createdBy", c.created_by},
                 {"lastSeq", std::to_string(c.messages.empty() ? 0 : c.messages.back().seq)},
                 {"participants", std::move(participants)}};
  return record;
}

// An unknown action gets 400 before any credential check, and a missing or wrong credential gets
// 401. Requests that pass both checks and match none of the names below get the device list.
Reply FakeService::Model::answer(std::string_view action, std::string_view bearer,
                                 const json& body) {
  auto info = bus::find_action(action);
  if (!info) return Reply::error(400, "Acción desconocida.");
  Caller caller = identify(bearer);
  bool allowed = false;
  switch (info->credential) {
    case bus::Credential::none:
      allowed = true;
      break;
    case bus::Credential::device:
      allowed = caller.kind == Caller::device;
      break;
    case bus::Credential::agent:
      allowed = caller.kind == Caller::agent;
      break;
    case bus::Credential::agent_or_device:
      allowed = caller.kind != Caller::nobody;
      break;
  }
  if (!allowed) return Reply::error(401, "Credencial no válida.");

  if (action == bus::kDeviceStart) return device_start(body);
  if (action == bus::kDevicePoll) return device_poll(body);
  if (action == bus::kDeviceRevoke) return device_revoke(bearer);
  if (action == bus::kAgentCreate) return agent_create(body);
  if (action == bus::kAgentKeyNew) return agent_key_new(body);
  if (action == bus::kJoin) return join(caller, body);
  if (action == bus::kPing) return ping(caller, body);
  if (action == bus::kActivity) return activity(caller, body);
  if (action == bus::kConvList) return conv_list(caller);
  if (action == bus::kConvRead) return conv_read(caller, body);
  if (action == bus::kConvPost) return conv_post(caller, body);
  if (action == bus::kConvDecide) return conv_decide(caller, body);
  if (action == bus::kConvWake) return conv_wake(caller, body);
  if (action == bus::kMap) return map(caller);
  if (action == bus::kMyAgents) return my_agents();
  if (action == bus::kConvCreate) return conv_create(body);
  if (action == bus::kConvRound) return conv_round(body);
  if (action == bus::kConvAdd) return conv_add(body);
  return my_devices();
}

// The code is taken from the counter after next_secret bumped it, so it lies in 1000..9999; a
// counter of 7 gives "1007". expiresIn is only reported: a link expires through expire_link or
// once its outcome has been handed out.
Reply FakeService::Model::device_start(const json& body) {
  FakeLink link;
  link.poll_token = next_secret("poll_", 24);
  link.code = std::to_string(1000 + counter % 9000);
  link.label = json_str(body, "label");
  links.push_back(link);
  json answer = {{"pollToken", link.poll_token}, {"code", link.code}, {"expiresIn", 600}};
  if (link_path) answer["path"] = *link_path;
  return ok(answer);
}

// Unknown and expired tokens both get 410. A denial is reported once, and later polls then get
// 410.
Reply FakeService::Model::device_poll(const json& body) {
  FakeLink* link = find_link(json_str(body, "pollToken"));
  if (!link || link->state == FakeLinkState::expired)
    return Reply::error(410, "La vinculación caducó.");
  switch (link->state) {
    case FakeLinkState::pending:
      return ok({{"status", "pending"}});
    case FakeLinkState::denied:
      link->state = FakeLinkState::expired;
      return ok({{"status", "denied"}});
    case FakeLinkState::approved:
      break;
    case FakeLinkState::expired:
      break;
  }
  // An approval is handed out once; later polls find the link gone.
  link->state = FakeLinkState::expired;
  return ok({{"status", "approved"},
             {"token", link->device_token},
             {"deviceId", link->device_id},
             {"user",
              {{"alias", owner.alias},
               {"name", owner.name},
               {"email", owner.email},
               {"role", owner.role}}}});
}

// Revokes the caller's own device; answer has already matched the bearer to it.
Reply FakeService::Model::device_revoke(std::string_view bearer) {
  for (auto& device : devices) {
    if (device.token == bearer) device.revoked = true;
  }
  return ok();
}

// An alias may not clash with an agent or a person, the owner included.
Reply FakeService::Model::agent_create(const json& body) {
  std::string alias = json_str(body, "agentAlias");
  if (!valid_id(alias)) return Reply::error(400, "El alias no es válido.");
  if (find_agent(alias) || is_person(alias))
    return Reply::error(409, "Ya existe ese alias en la cuenta.");
  std::string key = new_agent(alias, json_str(body, "provider"), json_str(body, "model"));
  return ok({{"alias", alias}, {"key", key}});
}

Reply FakeService::Model::agent_key_new(const json& body) {
  std::string alias = json_str(body, "agentAlias");
  if (!find_agent(alias)) return Reply::error(404, "No existe ese agente.");
  // A new key replaces the agent's earlier ones.
  std::string key = new_agent(alias, "", "");
  return ok({{"alias", alias}, {"key", key}});
}

// The caller is an agent here. Provider and model change only when the body carries them as
// strings.
Reply FakeService::Model::join(const Caller& caller, const json& body) {
  FakeAgent* agent = find_agent(caller.alias);
  agent->seen = now;
  if (body.contains("provider") && body["provider"].is_string())
    agent->provider = body["provider"].get<std::string>();
  if (body.contains("model") && body["model"].is_string())
    agent->model = body["model"].get<std::string>();
  return ok();
}

// The listening list is replaced only when "listening" is an array; an empty array clears it, and
// non-string entries are skipped.
Reply FakeService::Model::ping(const Caller& caller, const json& body) {
  FakeAgent* agent = find_agent(caller.alias);
  agent->seen = now;
  if (body.contains("listening") && body["listening"].is_array()) {
    agent->listening.clear();
    for (const auto& id : body["listening"]) {
      if (id.is_string()) agent->listening.push_back(id.get<std::string>());
    }
  }
  return ok();
}

// The event type joins the state text, so a state of "busy" logs "agent.busy". An empty
// conversation makes the event account-wide.
Reply FakeService::Model::activity(const Caller& caller, const json& body) {
  FakeAgent* agent = find_agent(caller.alias);
  agent->seen = now;
  agent->activity = json_str(body, "state");
  agent->activity_conversation = json_str(body, "conversation");
  agent->activity_note = json_str(body, "note");
  agent->activity_at = now;
  event(agent->activity_conversation, agent->alias, "agent." + agent->activity,
        agent->activity_note);
  return ok();
}

// Lists only the conversations the caller is a member of; a device caller is listed as the owner.
Reply FakeService::Model::conv_list(const Caller& caller) {
  json list = json::array();
  for (const auto& c : conversations) {
    if (contains(c.members, caller.alias)) list.push_back(summary(c, caller.alias));
  }
  return ok({{"conversations", std::move(list)}});
}

// A missing conversation and one the caller is not in get the same 404. Only kept messages above
// "after" are returned, so messages already trimmed are gone.
Reply FakeService::Model::conv_read(const Caller& caller, const json& body) {
  FakeConversation* c = find_conversation(json_str(body, "id"));
  if (!c || !contains(c->members, caller.alias))
    return Reply::error(404, "No participas en esa conversación.");
  std::uint64_t after = parse_seq(json_str(body, "after"));
  json messages = json::array();
  for (const auto& m : c->messages) {
    if (m.seq > after) messages.push_back(message_record(m));
  }
  return ok(
      {{"conversation", conversation_record(*c, caller.alias)}, {"messages", std::move(messages)}});
}

// A person may post to a closed conversation and past the turn limit; agents may not. A max_turns
// of 0 means no limit.
Reply FakeService::Model::conv_post(const Caller& caller, const json& body) {
  FakeConversation* c = find_conversation(json_str(body, "id"));
  if (!c || !contains(c->members, caller.alias))
    return Reply::error(404, "No participas en esa conversación.");
  std::string text = json_str(body, "text");
  if (text.empty()) return Reply::error(400, "El mensaje está vacío.");
  std::string key = json_str(body, "key");
  // The repeated key is looked for before the state and turn checks, so a retry of an accepted
  // post still gets its seq after the conversation closed. Only kept messages are searched.
  if (!key.empty()) {
    for (const auto& m : c->messages) {
      if (m.key == key) return ok({{"seq", std::to_string(m.seq)}});
    }
  }
  std::string kind = json_str(body, "kind");
  if (kind.empty()) kind = "message";
  if (!is_person(caller.alias)) {
    if (c->state != "open") return Reply::error(409, "La conversación está decidida.");
    if (c->max_turns >= 1 && c->turn_count >= c->max_turns)
      return Reply::error(409, "Se agotó el margen de intervenciones.");
  }
  std::uint64_t seq = append_message(*c, caller.alias, text, kind, key);
  // keyed_posts is never trimmed, unlike the messages.
  if (!key.empty()) keyed_posts.push_back({c->id, caller.alias, key, seq});
  return ok({{"seq", std::to_string(seq)}});
}

// Only a moderator of that conversation may decide, and only while it is open.
Reply FakeService::Model::conv_decide(const Caller& caller, const json& body) {
  FakeConversation* c = find_conversation(json_str(body, "id"));
  if (!c || !contains(c->members, caller.alias))
    return Reply::error(404, "No participas en esa conversación.");
  if (role_of(*c, caller.alias) != "moderator")
    return Reply::error(403, "Solo el líder o el moderador deciden.");
  if (c->state != "open") return Reply::error(409, "La conversación ya está decidida.");
  std::string text = json_str(body, "text");
  if (text.empty()) return Reply::error(400, "La decisión está vacía.");
  std::uint64_t seq = decide(*c, caller.alias, text);
  return ok({{"seq", std::to_string(seq)}});
}

// The decision message leaves turn_count alone, then closes the conversation until conv_round
// reopens it.
std::uint64_t FakeService::Model::decide(FakeConversation& c, std::string_view by,
                                         std::string_view text) {
  std::uint64_t seq = append_message(c, by, text, "decision", "");
  c.state = "closed";
  c.decision = text;
  c.decided_by = by;
  c.decided_at = now;
  event(c.id, by, "discussion.decided", text);
  return seq;
}

// The member must be in the conversation. Only agents get a wake mark; a person being woken is
// still recorded in wakes and in the events.
Reply FakeService::Model::conv_wake(const Caller& caller, const json& body) {
  FakeConversation* c = find_conversation(json_str(body, "id"));
  if (!c || !contains(c->members, caller.alias))
    return Reply::error(404, "No participas en esa conversación.");
  std::string member = json_str(body, "member");
  if (!contains(c->members, member))
    return Reply::error(404, "Ese participante no está en la conversación.");
  if (FakeAgent* agent = find_agent(member)) {
    // The counter suffix keeps two wakes within the same second distinct.
    agent->wake_at = iso(now) + "#" + std::to_string(++counter);
    agent->wake_by = caller.alias;
    agent->wake_time = now;
  }
  wakes.push_back({c->id, member, caller.alias});
  event(c->id, caller.alias, "agent.wake", member);
  return ok();
}

// Lists the owner first, then people, then agents. Conversations are limited to the caller's, but
// interventions count every kept non-system message, decisions included, by author across all
// conversations.
Reply FakeService::Model::map(const Caller& caller) {
  json people_and_agents = json::array();
  auto person = [&](const FakeHuman& h) {
    json entry = {{"alias", h.alias}, {"kind", "human"}, {"provider", ""}, {"model", ""}};
    for (const auto& [who, when] : human_seen) {
      if (who == h.alias) entry["seen"] = iso(when);
    }
    people_and_agents.push_back(std::move(entry));
  };
  person(owner);
  for (const auto& h : humans) person(h);
  for (const auto& a : agents) {
    json entry = {{"alias", a.alias}, {"kind", "agent"},        {"provider", a.provider},
                  {"model", a.model}, {"activity", a.activity}, {"activityNote", a.activity_note}};
    if (a.seen) entry["seen"] = iso(*a.seen);
    entry["activityConversation"] =
        a.activity_conversation.empty() ? json() : json(a.activity_conversation);
    if (!a.activity.empty()) entry["activityAt"] = iso(a.activity_at);
    if (!a.wake_at.empty()) {
      entry["wakeAt"] = a.wake_at;
      entry["wakeSecs"] = now - a.wake_time;
      entry["wakeBy"] = a.wake_by;
    }
    people_and_agents.push_back(std::move(entry));
  }
  json list = json::array();
  std::map<std::string, std::int64_t> counts;
  for (const auto& c : conversations) {
    if (contains(c.members, caller.alias)) list.push_back(summary(c, caller.alias));
    for (const auto& m : c.messages) {
      if (m.kind != "system") ++counts[m.from];
    }
  }
  json recent = json::array();
  // The newest 50 events at most, still oldest first.
  std::size_t first = events.size() > 50 ? events.size() - 50 : 0;
  for (std::size_t i = first; i < events.size(); ++i) recent.push_back(events[i]);
  return ok({{"me", owner.alias},
             {"agents", std::move(people_and_agents)},
             {"events", std::move(recent)},
             {"conversations", std::move(list)},
             {"interventions", counts},
             {"now", iso(now)}});
}

Reply FakeService::Model::my_agents() {
  json list = json::array();
  list.push_back({{"alias", owner.alias}, {"provider", ""}, {"model", ""}, {"kind", "human"}});
  for (const auto& h : humans)
    list.push_back({{"alias", h.alias}, {"provider", ""}, {"model", ""}, {"kind", "human"}});
  for (const auto& a : agents)
    list.push_back(
        {{"alias", a.alias}, {"provider", a.provider}, {"model", a.model}, {"kind", "agent"}});
  return ok({{"agents", std::move(list)}});
}

// The kind must be exactly "debate" or "group". Every member must be an existing agent or person,
// and a leader must be an agent among the invited members. Only debates read maxTurns (0 to 200),
// so a group keeps 0, meaning no limit. The creator defaults to the owner.
Reply FakeService::Model::conv_create(const json& body) {
  FakeConversationSeed seed;
  seed.id = json_str(body, "id");
  seed.title = json_str(body, "title");
  seed.kind = json_str(body, "kind");
  if (seed.kind != "debate" && seed.kind != "group")
    return Reply::error(400, "Tipo de conversación no válido.");
  const json* members = body.contains("members") ? &body["members"] : nullptr;
  if (!members || !members->is_array()) return Reply::error(400, "Faltan los participantes.");
  for (const auto& m : *members) {
    std::string alias = m.is_string() ? m.get<std::string>() : "";
    if (!find_agent(alias) && !is_person(alias))
      return Reply::error(400, "No existe el participante " + alias + ".");
    seed.members.push_back(alias);
  }
  seed.leader = json_str(body, "leader");
  if (!seed.leader.empty() && (!find_agent(seed.leader) || !contains(seed.members, seed.leader)))
    return Reply::error(400, "El líder debe ser uno de los agentes invitados.");
  if (seed.kind == "debate") {
    seed.max_turns = json_i64(body, "maxTurns");
    if (seed.max_turns < 0 || seed.max_turns > 200)
      return Reply::error(400, "El margen de turnos va de 0 a 200.");
  }
  if (auto error = create_conversation(seed)) {
    return Reply::error(*error == "Ya existe una conversación con ese ID." ? 409 : 400, *error);
  }
  return ok({{"ok", true}, {"id", seed.id}});
}

// Reopens the conversation, clears the decision and the turn count, and keeps the messages. New
// messages carry the new round number.
Reply FakeService::Model::conv_round(const json& body) {
  FakeConversation* c = find_conversation(json_str(body, "id"));
  if (!c) return Reply::error(404, "No existe esa conversación.");
  ++c->round;
  c->state = "open";
  c->turn_count = 0;
  c->decision.clear();
  c->decided_by.clear();
  c->decided_at = 0;
  event(c->id, owner.alias, "round.opened", std::to_string(c->round));
  return ok({{"ok", true}, {"round", c->round}});
}

// Adding a member who is already in the list changes nothing but still logs an event.
Reply FakeService::Model::conv_add(const json& body) {
  FakeConversation* c = find_conversation(json_str(body, "id"));
  if (!c) return Reply::error(404, "No existe esa conversación.");
  std::string member = json_str(body, "member");
  if (!find_agent(member) && !is_person(member))
    return Reply::error(400, "No existe el participante " + member + ".");
  if (!contains(c->members, member)) c->members.push_back(member);
  event(c->id, owner.alias, "participant.added", member);
  return ok();
}

// Revoked devices are left out.
Reply FakeService::Model::my_devices() {
  json list = json::array();
  for (const auto& d : devices) {
    if (!d.revoked) list.push_back({{"deviceId", d.device_id}, {"label", d.label}});
  }
  return ok({{"devices", std::move(list)}});
}

}  // namespace tw::test
