// The operations that start, stop, restart, save, remove and connect the
// agents of this computer. The user-interface commands, the control endpoint,
// the start-up hook and the wake watcher all go through one AgentRegistry;
// tests of those callers use a fake one.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/agent_write.h"
#include "config/settings.h"
#include "config/settings_file.h"

namespace tw {

// A restart that did not start the agent: why, whether the agent's log
// already says so (an agent whose run could not start writes its own "✖"
// line), so that whoever reports the failure does not say it twice, and
// whether it was refused because the program is closing, which is no fault
// of the agent's and nothing to report in its log.
struct StartFailure {
  std::string reason;
  bool logged = false;
  bool closing = false;
};

// The answer of a connection during which the agent was removed: the removal
// stands, and nothing of the connection is kept.
inline constexpr std::string_view kRemovedWhileConnectingText =
    "Este agente se quitó de esta PC mientras se conectaba; no se conectó.";

// Makes the agent a connection writes from the agent stored under its alias
// at that moment (none: nothing is stored): the request's settings laid over
// what is there. Its alias is not used; the connection's is.
using AgentBuild = std::function<std::expected<AgentConfig, std::string>(
    const std::optional<AgentConfig>& stored)>;

class AgentRegistry {
 public:
  virtual ~AgentRegistry() = default;

  // Starts the configured agent with exactly this alias under its supervisor,
  // unless one is registered already. Errors: "Agente desconocido.",
  // "Este agente no tiene llave guardada.", "Tamberlowick se está cerrando.",
  // and why the run could not start (its provider's command line not found, a
  // server address that is not valid, no scratch folder), which the agent's
  // log and state also show.
  virtual std::expected<void, std::string> start_runner(const std::string& alias) = 0;
  // Asks the registered runner to stop; its entry stays until it has ended.
  virtual void stop_runner(const std::string& alias) = 0;
  // Stops the runner, waits (up to 120 s, ended by the close) for its entry
  // to leave, then starts it; fails as start_runner does, or with "el runner
  // anterior no terminó a tiempo". Once the close begins, also during the
  // wait, it fails at once with "Tamberlowick se está cerrando." and
  // `closing` set. Blocks: never call on the window's thread.
  virtual std::expected<void, StartFailure> restart_runner(const std::string& alias) = 0;
  // Validates and saves an agent that is not running, storing the key when one
  // is given and not blank, as `basis` allows (agent_write.h). The settings
  // are written first and the key stored only once they hold, so a save
  // refused with kAgentChangedText (its stored agent changed since it was
  // read) changes neither. A key that cannot be stored undoes the settings
  // this save wrote, keeping what another way in wrote meanwhile. The key
  // is stored only after a removal of the agent begun earlier has deleted
  // its key; one that begins during the save wins, its key is not kept and
  // the save answers kAgentChangedText. `origin` says who asks
  // (settings_file.h).
  virtual std::expected<void, std::string> save_agent(const AgentConfig& agent,
                                                      const std::optional<std::string>& key,
                                                      const AgentBasis& basis,
                                                      SaveOrigin origin) = 0;
  // Stops and forgets an agent: its entry, its settings, then its stored key.
  // It wins over a save, a connection or a start of the agent that it
  // overlaps: none of them brings back the agent, its key or its runner.
  virtual std::expected<void, std::string> remove_agent(const std::string& alias,
                                                        SaveOrigin origin) = 0;
  // Creates the agent on the account (or a new key for an existing one),
  // saves it, stores its key and starts it. The agent is `build` of what is
  // stored under `alias` (trimmed and lower-cased) when the connection
  // begins, which the bus call is made with; it is written only onto that,
  // and made again, without another bus call, onto whatever another way in
  // saved during the call. A removal of the agent during the connection
  // wins: the answer is kRemovedWhileConnectingText, and neither the agent
  // nor the new key is kept or started. The settings are written before the
  // key is stored, as save_agent does; a failure before the store leaves no
  // key, and a key that cannot be stored undoes the settings. Blocks on one
  // bus call: never call on the window's thread. The caller answers the
  // configuration view. A start that fails is the result; the agent stays
  // saved with its key.
  virtual std::expected<void, std::string> connect_agent(const std::string& alias,
                                                         const AgentBuild& build, bool existing,
                                                         SaveOrigin origin) = 0;
  // Starts the account-wide wake watcher once.
  virtual void start_wake_watcher() = 0;

  // Exit, in this order. Sends stop to every registered runner without waiting;
  // from then on starts and restarts fail with "Tamberlowick se está cerrando.".
  virtual void stop_all() = 0;
  // Waits until no runner is registered; false when `limit` passed first.
  virtual bool wait_all_ended(std::chrono::milliseconds limit) = 0;
  // After the shutdown token fired: joins every thread the registry owns;
  // false when some did not end within `limit`.
  virtual bool join_all(std::chrono::milliseconds limit) = 0;
};

}  // namespace tw
