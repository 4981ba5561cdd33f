// The settings records as JSON: the readers used for the settings file and for
// an agent handed in by a command or the control endpoint, and the writers
// that keep the declaration order of the keys.
#pragma once

#include <expected>
#include <string>

#include "config/settings.h"
#include "util/json.h"

namespace tw {

// Reads an agent from a parsed JSON object: `alias` and `provider` required,
// the other keys optional with their defaults, unknown keys ignored. Neither
// normalises nor validates. The error describes the first problem, in
// declaration order: "falta el campo `alias`", or "se esperaba texto en
// `model` y llegó el número entero `3`".
std::expected<AgentConfig, std::string> read_agent_config(const json& value);

// Reads the linked account: `alias`, `deviceId` and `server` required.
std::expected<Account, std::string> read_account(const json& value);

// Reads the whole settings document: `server` required, `account` may be null.
std::expected<AppConfig, std::string> read_app_config(const json& value);

// Sets the twelve agent keys on `object`, in declaration order.
template <class Json>
void put_agent_fields(Json& object, const AgentConfig& agent) {
  object["alias"] = agent.alias;
  object["provider"] = agent.provider;
  object["model"] = agent.model;
  object["conversation"] = agent.conversation;
  object["folders"] = Json::array();
  for (const auto& folder : agent.folders) object["folders"].push_back(folder);
  object["mode"] = agent.mode;
  object["role"] = agent.role;
  object["lead"] = agent.lead;
  object["autostart"] = agent.autostart;
  object["web"] = agent.web;
  object["everySecs"] = agent.everySecs;
  object["timeoutSecs"] = agent.timeoutSecs;
}

// The account as an object, or null when there is none.
template <class Json>
Json account_json(const std::optional<Account>& account) {
  if (!account) return Json(nullptr);
  Json object = Json::object();
  object["alias"] = account->alias;
  object["name"] = account->name;
  object["email"] = account->email;
  object["role"] = account->role;
  object["deviceId"] = account->deviceId;
  object["server"] = account->server;
  return object;
}

// The whole settings document with every key written, defaults included.
ordered_json app_config_json(const AppConfig& config);

}  // namespace tw
