#include "runner/runner_registry.h"

#include <algorithm>
#include <system_error>

#include "api/bus_actions.h"
#include "api/device_link.h"
#include "config/agent_validation.h"
#include "config/agent_write.h"
#include "config/alias.h"
#include "config/computer_label.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "runner/run_start.h"
#include "runner/wake_watcher.h"
#include "util/utf8.h"

namespace tw {
namespace {

// What every start and restart answers once the program is closing.
StartFailure closing_refusal() {
  return StartFailure{.reason = kClosingMessage, .closing = true};
}

// What a connection writes: `build` of `read`, the agent stored under
// `alias` when it was read, validated, and what it was made from.
struct BuiltAgent {
  std::optional<AgentConfig> read;
  AgentConfig agent;
};

std::expected<BuiltAgent, std::string> build_agent(const std::string& alias,
                                                   const AgentBuild& build,
                                                   std::optional<AgentConfig> read) {
  BuiltAgent built{.read = std::move(read), .agent = {}};
  auto agent = build(built.read);
  if (!agent) return std::unexpected(std::move(agent.error()));
  built.agent = std::move(*agent);
  built.agent.alias = alias;
  if (auto valid = validate_agent(built.agent); !valid) return std::unexpected(valid.error());
  return built;
}

}  // namespace

RunnerRegistry::RunnerRegistry(RunnerServices services, RunFunction run)
    : services_(std::move(services)), run_(std::move(run)) {}

RunnerRegistry::~RunnerRegistry() {
  stop_all();
  std::vector<std::unique_ptr<OwnedThread>> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& owned : threads)
    if (owned->thread.joinable()) owned->thread.join();
}

bool RunnerRegistry::closing() const {
  std::lock_guard lock(threads_mutex_);
  return closing_;
}

bool RunnerRegistry::spawn_locked(std::function<void()> body) {
  auto owned = std::make_unique<OwnedThread>();
  OwnedThread* self = owned.get();
  try {
    owned->thread = std::thread([this, self, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // Nothing may leave a thread; what failed has already been reported.
      }
      std::lock_guard lock(threads_mutex_);
      self->done = true;
      thread_ended_.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  threads_.push_back(std::move(owned));
  return true;
}

void RunnerRegistry::reap_locked() {
  std::erase_if(threads_, [](const std::unique_ptr<OwnedThread>& owned) {
    if (!owned->done) return false;
    owned->thread.join();  // its body has returned: this is immediate
    return true;
  });
}

void RunnerRegistry::runners_changed() {
  entry_left_.notify_all();
}

std::size_t RunnerRegistry::live_threads() const {
  std::lock_guard lock(threads_mutex_);
  return std::count_if(threads_.begin(), threads_.end(),
                       [](const std::unique_ptr<OwnedThread>& owned) { return !owned->done; });
}

std::expected<void, StartFailure> RunnerRegistry::start(const std::string& alias) {
  // First: while the program closes no start is wanted, and one that could
  // not have started anyway must not say why in the agent's log.
  if (closing()) return std::unexpected(closing_refusal());
  AppState& state = services_.state;
  const AgentRemovals::Mark since = removals_.mark();
  RunSpec spec;
  {
    std::lock_guard lock(state.config_mutex);
    auto agent = std::find_if(state.config.agents.begin(), state.config.agents.end(),
                              [&](const AgentConfig& a) { return a.alias == alias; });
    if (agent == state.config.agents.end())
      return std::unexpected(StartFailure{"Agente desconocido."});
    spec.agent = *agent;
    spec.server = state.config.server;
    spec.codexBin = state.config.codexBin;
  }
  auto key = read_agent_key(state.credentials, alias);
  if (!key) return std::unexpected(StartFailure{"Este agente no tiene llave guardada."});
  spec.key = std::move(*key);

  // An agent already registered is left as it is, whatever would fail now.
  {
    std::lock_guard lock(state.runners_mutex);
    if (state.runners.contains(alias)) return {};
  }
  // What would end the run in its first step (a command line not found, a
  // server address that is not valid, no scratch folder) fails the start
  // itself, so its caller never reports as started an agent that stops at
  // once. The agent's log and state still say why, as the run would.
  if (auto ready = prepare_run_start(services_, spec); !ready) {
    report_not_started(services_.events, alias, ready.error());
    return std::unexpected(StartFailure{std::move(ready.error()), true});
  }

  // Checked again: the close may have begun meanwhile. The closing check,
  // the registration and the spawn happen under one hold of the thread lock,
  // so no supervisor can start after join_all took the threads; the registry
  // lock inside it makes two starts of one alias register one supervisor.
  std::lock_guard threads_lock(threads_mutex_);
  if (closing_) return std::unexpected(closing_refusal());
  reap_locked();
  StopSignal stop;
  {
    std::lock_guard lock(state.runners_mutex);
    // A removal takes the entry out as its first step: one that overlapped
    // this start may have done so before the entry below went in, after the
    // agent and its key were read above, so the agent is gone.
    if (removals_.under_way_since(alias, since))
      return std::unexpected(StartFailure{"Agente desconocido."});
    auto [entry, inserted] = state.runners.try_emplace(alias);
    if (!inserted) return {};
    stop = entry->second.signal();
  }
  const bool spawned = spawn_locked([this, spec = std::move(spec), stop] {
    supervise_runner(services_, run_, spec, stop);
    runners_changed();
  });
  if (!spawned) {
    {
      std::lock_guard lock(state.runners_mutex);
      auto entry = state.runners.find(alias);
      if (entry != state.runners.end() && entry->second.is_sender_of(stop))
        state.runners.erase(entry);
    }
    runners_changed();
    return std::unexpected(
        StartFailure{"No se pudo iniciar el agente: el sistema no creó su hilo."});
  }
  return {};
}

std::expected<void, std::string> RunnerRegistry::start_runner(const std::string& alias) {
  auto started = start(alias);
  if (!started) return std::unexpected(std::move(started.error().reason));
  return {};
}

void RunnerRegistry::stop_runner(const std::string& alias) {
  std::lock_guard lock(services_.state.runners_mutex);
  auto entry = services_.state.runners.find(alias);
  if (entry != services_.state.runners.end()) entry->second.stop();
}

std::expected<void, StartFailure> RunnerRegistry::restart_runner(const std::string& alias) {
  if (closing()) return std::unexpected(closing_refusal());
  AppState& state = services_.state;
  auto registered = [&] {
    std::lock_guard lock(state.runners_mutex);
    return state.runners.contains(alias);
  };
  bool was_registered = false;
  Clock::time_point deadline;
  {
    std::lock_guard lock(state.runners_mutex);
    auto entry = state.runners.find(alias);
    if (entry != state.runners.end()) {
      entry->second.stop();
      was_registered = true;
      deadline = services_.clock.now() + kRestartWaitLimit;
    }
  }
  if (was_registered) {
    while (registered()) {
      // A close that begins meanwhile stops every runner and refuses the
      // start that would follow: nothing is left to wait for.
      if (closing()) return std::unexpected(closing_refusal());
      if (services_.clock.now() > deadline)
        return std::unexpected(StartFailure{"el runner anterior no terminó a tiempo"});
      if (services_.clock.wait_for(services_.shutdown, kRestartPollInterval))
        return std::unexpected(closing_refusal());
    }
  }
  return start(alias);
}

std::expected<void, std::string> RunnerRegistry::save_agent(const AgentConfig& input,
                                                            const std::optional<std::string>& key,
                                                            const AgentBasis& basis,
                                                            SaveOrigin origin) {
  AppState& state = services_.state;
  AgentConfig agent = input;
  if (auto valid = validate_agent(agent); !valid) return valid;
  {
    std::lock_guard lock(state.runners_mutex);
    if (state.runners.contains(agent.alias))
      return std::unexpected("Detén el agente antes de cambiar su configuración.");
  }
  if (!key || trim(*key).empty()) return upsert_agent(state, std::move(agent), basis, origin);
  // A key that could never be stored changes nothing, not even for a moment.
  if (auto form = checked_agent_key(*key); !form) return std::unexpected(std::move(form.error()));

  // The settings first, the key only once they hold: a refused save must not
  // have replaced the agent's working key, and that key could not be put
  // back afterwards (a locked keyring reads as nothing until it is unlocked,
  // and storing may wait minutes for that). A removal that began since the
  // save did is looked for in the write's own hold of the lock: one that
  // begins later finds the agent written, as it drops after it begins.
  const std::string alias = agent.alias;
  const AgentRemovals::Mark since = removals_.mark();
  auto written = write_agent(state, std::move(agent), basis,
                             [&] { return !removals_.began_since(alias, since); });
  if (!written) return std::unexpected(std::move(written.error()));
  // A file that cannot be written is the answer only once the key is stored,
  // as when the key came first; the in-memory change stays all the same.
  auto saved = save_config(state, origin);
  if (auto stored = store_key_of(*written, *key, since, origin, kAgentChangedText); !stored)
    return stored;
  return saved;
}

std::expected<void, std::string> RunnerRegistry::store_key_of(const AgentWrite& write,
                                                              const std::string& key,
                                                              AgentRemovals::Mark since,
                                                              SaveOrigin origin,
                                                              std::string_view removed_text) {
  AppState& state = services_.state;
  const std::string& alias = write.written.alias;
  // A removal drops the agent before it deletes the key. One begun since
  // `since` wins (it began after the write, which it drops); one begun
  // before may have dropped what was just written, and would delete a key
  // stored before its own delete.
  auto removed = [&] {
    return removals_.began_since(alias, since) || !read_stored_agent(state, alias);
  };
  if (removed()) return std::unexpected(std::string(removed_text));
  removals_.await_none_under_way(alias);
  if (removed()) return std::unexpected(std::string(removed_text));
  if (auto stored = store_agent_key(state.credentials, alias, key); !stored) {
    if (undo_agent_write(state, write)) (void)save_config(state, origin);
    return stored;
  }
  // A removal that began while the key was being stored has dropped the
  // agent, or will: its delete may have come before the store.
  if (removed()) {
    delete_secret(state.credentials, alias);
    return std::unexpected(std::string(removed_text));
  }
  return {};
}

std::expected<void, std::string> RunnerRegistry::remove_agent(const std::string& alias,
                                                              SaveOrigin origin) {
  AppState& state = services_.state;
  // Begun before anything changes, and under way until the key is deleted,
  // for the saves, connections and starts that it overlaps.
  std::optional<AgentRemovals::Removal> removal = removals_.begin(alias);
  bool removed = false;
  {
    std::lock_guard lock(state.runners_mutex);
    auto entry = state.runners.find(alias);
    if (entry != state.runners.end()) {
      entry->second.stop();
      state.runners.erase(entry);  // dropping the sender closes the channel
      removed = true;
    }
  }
  if (removed) runners_changed();
  // The settings go before the key: a save storing this agent's key meanwhile
  // looks for the agent after its store and deletes the key when it is gone.
  {
    std::lock_guard lock(state.config_mutex);
    std::erase_if(state.config.agents, [&](const AgentConfig& a) { return a.alias == alias; });
  }
  // The alias arrives from a page unchecked; only an alias can name an agent's
  // key, so a text such as "#cuenta" never deletes the device token.
  if (is_valid_alias(alias)) delete_secret(state.credentials, alias);
  removal.reset();
  return save_config(state, origin);
}

std::expected<void, std::string> RunnerRegistry::connect_agent(const std::string& requested,
                                                               const AgentBuild& build,
                                                               bool existing, SaveOrigin origin) {
  AppState& state = services_.state;
  // As validate_agent normalises it, so that the agent is read where it is written.
  const std::string alias = normalised_id(requested);
  const AgentRemovals::Mark since = removals_.mark();
  auto target = build_agent(alias, build, read_stored_agent(state, alias));
  if (!target) return std::unexpected(std::move(target.error()));
  auto client = account_client(state, services_.api);
  if (!client) return std::unexpected(client.error());

  const std::string label = computer_label();
  auto answer =
      existing ? client->call(bus::kAgentKeyNew, bus::agent_key_new(alias, label))
               : client->call(bus::kAgentCreate, bus::agent_create(alias, target->agent.provider,
                                                                   target->agent.model, label));
  if (!answer) return std::unexpected(answer.error().message);
  const std::string key = json_str(*answer, "key");
  // A key that could never be stored changes nothing, not even for a moment.
  if (auto form = checked_agent_key(key); !form) return std::unexpected(std::move(form.error()));

  // The call takes seconds, during which the window or the control endpoint
  // may save this agent: the settings go only onto what they were made
  // from, and are made again onto anything newer. A removal meanwhile wins
  // (the agent read is gone, or one began since), as it does against a
  // window save: nothing is written, and nothing stored.
  const std::string removed(kRemovedWhileConnectingText);
  std::optional<AgentWrite> written;
  for (;;) {
    if (removals_.began_since(alias, since)) return std::unexpected(removed);
    auto attempt = write_agent(state, target->agent, AgentBasis::on_read(target->read),
                               [&] { return !removals_.began_since(alias, since); });
    if (attempt) {
      written = std::move(*attempt);
      break;
    }
    if (attempt.error() != kAgentChangedText) return std::unexpected(std::move(attempt.error()));
    auto read = read_stored_agent(state, alias);
    if (target->read && !read) return std::unexpected(removed);
    target = build_agent(alias, build, std::move(read));
    if (!target) return std::unexpected(std::move(target.error()));
  }
  auto saved = save_config(state, origin);
  if (auto stored = store_key_of(*written, key, since, origin, removed); !stored) return stored;
  if (!saved) return saved;
  auto started = start_runner(alias);
  // A removal that began once the key was stored took the agent and the
  // key; its start found the agent gone.
  if (!started && removals_.began_since(alias, since)) return std::unexpected(removed);
  return started;
}

void RunnerRegistry::start_wake_watcher() {
  std::lock_guard lock(threads_mutex_);
  if (closing_ || watcher_started_) return;
  watcher_started_ = spawn_locked([this] { run_wake_watcher(services_, *this); });
}

void RunnerRegistry::stop_all() {
  {
    std::lock_guard lock(threads_mutex_);
    closing_ = true;
  }
  std::lock_guard lock(services_.state.runners_mutex);
  for (auto& [alias, sender] : services_.state.runners) sender.stop();
}

bool RunnerRegistry::wait_all_ended(std::chrono::milliseconds limit) {
  // Real time: this waits for other threads to make progress, not for the
  // program's own schedule.
  std::unique_lock lock(services_.state.runners_mutex);
  return entry_left_.wait_for(lock, limit, [&] { return services_.state.runners.empty(); });
}

bool RunnerRegistry::join_all(std::chrono::milliseconds limit) {
  stop_all();
  std::unique_lock lock(threads_mutex_);
  const bool all_done = thread_ended_.wait_for(lock, limit, [&] {
    return std::all_of(threads_.begin(), threads_.end(),
                       [](const std::unique_ptr<OwnedThread>& owned) { return owned->done; });
  });
  reap_locked();
  return all_done;
}

}  // namespace tw
