// The bus actions of the orchestration service as this program uses them: their
// names, the credential each is sent with, and the request members of the
// actions whose members are fixed. What each sender does with an answer belongs
// to the sender; the answers' records are in api/bus_records.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tw::bus {

inline constexpr std::string_view kDeviceStart = "device-start";
inline constexpr std::string_view kDevicePoll = "device-poll";
inline constexpr std::string_view kDeviceRevoke = "device-revoke";
inline constexpr std::string_view kAgentCreate = "agent-create";
inline constexpr std::string_view kAgentKeyNew = "agent-key-new";
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kConvList = "conv-list";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kActivity = "activity";
inline constexpr std::string_view kConvRead = "conv-read";
inline constexpr std::string_view kConvPost = "conv-post";
inline constexpr std::string_view kConvDecide = "conv-decide";
inline constexpr std::string_view kConvWake = "conv-wake";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kMyAgents = "my-agents";
inline constexpr std::string_view kConvCreate = "conv-create";
inline constexpr std::string_view kConvRound = "conv-round";
inline constexpr std::string_view kConvAdd = "conv-add";
inline constexpr std::string_view kMyDevices = "my-devices";

// Who an action is sent as: nobody (empty token and alias), the linked
// account (device token and the account's alias), or one agent (its key and
// alias).
enum class Credential { none, device, agent, agent_or_device };

struct ActionInfo {
  std::string_view name;
  Credential credential;
  // Whether the program, or a page through the account call, reads members
  // of the answer. An empty answer is the service's null: a call whose answer
  // is read fails on it, any other takes it as done.
  bool answer_read;
};

// Every action of the bus, in the catalogue's order.
std::span<const ActionInfo> catalogue();

// The catalogue entry of an action, compared byte for byte.
std::optional<ActionInfo> find_action(std::string_view name);

// Request payloads of the actions with fixed members ("action" and "alias"
// are added by ApiClient::call).
json device_start(std::string_view label);
json device_poll(std::string_view poll_token);
json agent_create(std::string_view agent_alias, std::string_view provider, std::string_view model,
                  std::string_view label);
json agent_key_new(std::string_view agent_alias, std::string_view label);
json join(std::string_view provider, std::string_view model);
// The listening announcement; the heartbeat's ping is an empty object.
json ping_listening(const std::vector<std::string>& sorted_ids);
json conv_read(std::string_view id, std::optional<std::string_view> after = std::nullopt);
json conv_post(std::string_view id, std::string_view text, std::string_view key);
json conv_decide(std::string_view id, std::string_view text);
json conv_wake(std::string_view id, std::string_view member);

}  // namespace tw::bus
