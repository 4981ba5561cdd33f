// Test failures show an agent's settings as the JSON of the settings file
// rather than as raw bytes.
#pragma once

#include <ostream>

#include "config/settings.h"
#include "config/settings_json.h"
#include "util/json.h"

namespace tw {

inline void PrintTo(const AgentConfig& agent, std::ostream* out) {
  json fields = json::object();
  put_agent_fields(fields, agent);
  *out << json_dump(fields);
}

}  // namespace tw
