/*
 * Keeps a fixed table of bus actions, builds the request payloads for the actions whose members
 * are fixed, and finds actions in the table by exact name. Each table entry holds the credential
 * the action is sent as and whether its answer is read. A sender looks up an entry to choose a
 * client and passes one of these payloads to that client's call. Each payload is a JSON object
 * whose texts are owned copies of the views passed in.
 */
#include "api/bus_actions.h"

#include <array>

namespace tw::bus {
namespace {

// The array size has to equal the number of initializers, 19 here, because any extra slot would be
// value-initialized rather than rejected. find_action stops at the first match, so a repeated name
// would hide every later entry with that name.
constexpr std::array<ActionInfo, 19> kCatalogue{{
    {kDeviceStart, Credential::none, true},
    {kDevicePoll, Credential::none, true},
    {kDeviceRevoke, Credential::device, false},
    {kAgentCreate, Credential::device, true},
    {kAgentKeyNew, Credential::device, true},
    {kJoin, Credential::agent, false},
    {kConvList, Credential::agent_or_device, true},
    {kPing, Credential::agent, false},
    {kActivity, Credential::agent, false},
    {kConvRead, Credential::agent_or_device, true},
    {kConvPost, Credential::agent_or_device, true},
    {kConvDecide, Credential::agent_or_device, true},
    {kConvWake, Credential::agent_or_device, false},
    {kMap, Credential::device, true},
    {kMyAgents, Credential::device, true},
    // Passed on to the page, which reads nothing of them.
    {kConvCreate, Credential::device, false},
    {kConvRound, Credential::device, false},
    {kConvAdd, Credential::device, false},
    {kMyDevices, Credential::device, false},
}};

// Turns each view into an owned std::string before it becomes a json member.
std::string text(std::string_view value) {
  return std::string(value);
}

}  // namespace

// The span views the static array, so it stays valid for the whole run and keeps the table's
// order.
std::span<const ActionInfo> catalogue() {
  return kCatalogue;
}

// Scans the table linearly with a case-sensitive comparison: "map" is found but "Map" is not. The
// matching entry is returned by value.
std::optional<ActionInfo> find_action(std::string_view name) {
  for (const auto& info : kCatalogue) {
    if (info.name == name) return info;
  }
  return std::nullopt;
}

json device_start(std::string_view label) {
  return {{"label", text(label)}};
}

json device_poll(std::string_view poll_token) {
  return {{"pollToken", text(poll_token)}};
}

json agent_create(std::string_view agent_alias, std::string_view provider, std::string_view model,
                  std::string_view label) {
  return {{"agentAlias", text(agent_alias)},
          {"provider", text(provider)},
          {"model", text(model)},
          {"label", text(label)}};
}

json agent_key_new(std::string_view agent_alias, std::string_view label) {
  return {{"agentAlias", text(agent_alias)}, {"label", text(label)}};
}

// kind is always the literal "agent". provider and model are sent even when they are empty.
json join(std::string_view provider, std::string_view model) {
  return {{"kind", "agent"}, {"provider", text(provider)}, {"model", text(model)}};
}

// The ids go out in the order they are given, and nothing here sorts them.
json ping_listening(const std::vector<std::string>& sorted_ids) {
  return {{"listening", sorted_ids}};
}

// after is added only when it is given: conv_read("c1") yields {"id":"c1"}, while
// conv_read("c1","12") also carries "after":"12".
json conv_read(std::string_view id, std::optional<std::string_view> after) {
  json payload = {{"id", text(id)}};
  if (after) payload["after"] = text(*after);
  return payload;
}

json conv_post(std::string_view id, std::string_view text_value, std::string_view key) {
  return {{"id", text(id)}, {"text", text(text_value)}, {"key", text(key)}};
}

json conv_decide(std::string_view id, std::string_view text_value) {
  return {{"id", text(id)}, {"text", text(text_value)}};
}

json conv_wake(std::string_view id, std::string_view member) {
  return {{"id", text(id)}, {"member", text(member)}};
}

}  // namespace tw::bus
