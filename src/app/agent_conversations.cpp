/*
 * Copies the server, then the agent's provider and model, out of the shared settings under
 * config_mutex, each in a brief lock of its own. It then makes two blocking bus calls with the
 * agent's own key, join and then conv-list, so no lock is held while the network is in use.
 */
#include "app/agent_conversations.h"

#include <mutex>

#include "api/bus_actions.h"
#include "config/alias.h"
#include "config/credentials.h"

namespace tw {

std::expected<json, std::string> agent_conversations(AppState& state, const std::string& alias,
                                                     const ApiClientOptions& options) {
  std::string server;
  {
    std::lock_guard lock(state.config_mutex);
    server = state.config.server;
  }

  // Only a valid alias can have an agent key; any other name could reach
  // another secret, such as the device token under "#cuenta".
  std::optional<std::string> key;
  if (is_valid_alias(alias)) key = read_agent_key(state.credentials, alias);
  if (!key) return std::unexpected(std::string("Este agente no tiene llave guardada."));

  auto client = ApiClient::create(server, std::move(*key), alias, options);
  if (!client) return std::unexpected(client.error());

  std::string provider;
  std::string model;
  {
    std::lock_guard lock(state.config_mutex);
    // An alias absent from the settings leaves provider and model empty, and join is still sent
    // with those empty values.
    for (const auto& agent : state.config.agents) {
      if (agent.alias == alias) {
        provider = agent.provider;
        model = agent.model;
        break;
      }
    }
  }

  // A failed join returns here, so conv-list is never sent.
  if (auto joined = client->call(bus::kJoin, bus::join(provider, model)); !joined)
    return std::unexpected(joined.error().display());
  auto listed = client->call(bus::kConvList, json::object());
  if (!listed) return std::unexpected(listed.error().display());
  // A reply that is not an object, or an object without "conversations", gives null: {"otra":1}
  // gives null.
  if (listed->is_object()) {
    if (auto it = listed->find("conversations"); it != listed->end()) return *it;
  }
  return json(nullptr);
}

}  // namespace tw
