#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "app/app_core.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "runner/runner_registry.h"
#include "support/fake_agents.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"
#include "support/linked_computer.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

class NullOpener final : public UrlOpener {
 public:
  bool open_url(const std::string&) override { return true; }
};

// The core over `config`, written to `folder`, with a key stored for each of
// its agents and the real registry running each run through `run`.
std::expected<std::unique_ptr<AppCore>, std::string> core_with_registry(
    const test::ScratchFolder& folder, const AppConfig& config, RunFunction run, Clock& clock,
    UrlOpener& opener, PageEvents* page = nullptr) {
  test::write_test_file(folder / "tamberlowick.json", settings_text(config));
  return AppCore::setup({
      .data_folder =
          [&] { return std::expected<std::filesystem::path, std::string>(folder.path()); },
      .credentials =
          [&] {
            auto store = std::make_unique<test::MemoryCredentialStore>();
            for (const AgentConfig& agent : config.agents)
              EXPECT_TRUE(store_agent_key(*store, agent.alias, "tmk_" + std::string(40, 'k')));
            return store;
          },
      .registry =
          [run = std::move(run)](const RunnerServices& services) {
            return std::make_unique<RunnerRegistry>(services, run);
          },
      .opener = &opener,
      .page = page,
      .clock = &clock,
  });
}

// Runs that log one line, count the stop requests they hear and end only when
// the test lets them.
class HeldRuns {
 public:
  RunnerExit run(const RunnerServices& services, const RunSpec& spec, StopSignal stop) {
    emit_runner_log(services.events, {spec.agent.alias, "▶ escuchando", LogLevel::info});
    // Each call is one stop sent: the channel only closes after this run has
    // returned and the registration is gone.
    auto heard = stop.on_change([this, alias = spec.agent.alias] {
      std::lock_guard lock(mutex_);
      ++stops_[alias];
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --running_;
    return RunnerExit::Stopped;
  }
  bool await(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> stops_;
  int running_ = 0;
  bool released_ = false;
};

TEST(AppCoreWithRunnerRegistry, CloseStopsEachRunnerOnceAndLeavesTheirEntries) {
  test::ScratchFolder folder;
  test::FakeClock clock;
  NullOpener opener;
  HeldRuns runs;
  AppConfig config;
  for (std::string alias : {"uno", "dos", "tres"})
    config.agents.push_back({.alias = alias, .provider = "echo"});

  auto core = core_with_registry(
      folder, config,
      [&](const RunnerServices& s, const RunSpec& spec, StopSignal stop) {
        return runs.run(s, spec, std::move(stop));
      },
      clock, opener);
  ASSERT_TRUE(core) << core.error();
  (*core)->wait_started();
  ASSERT_TRUE(runs.await([&] { return runs.running_ == 3; }));
  EXPECT_EQ((*core)->logs().tail("dos", 5).size(), 1u);

  (*core)->begin_close();
  ASSERT_TRUE(runs.await([&] { return runs.stops_.size() == 3; }));
  {
    std::lock_guard lock((*core)->state().runners_mutex);
    EXPECT_EQ((*core)->state().runners.size(), 3u);  // each supervisor removes its own
  }
  runs.release();
  (*core)->finish_close();
  std::lock_guard lock(runs.mutex_);
  EXPECT_EQ(runs.stops_, (std::map<std::string, int>{{"dos", 1}, {"tres", 1}, {"uno", 1}}));
}

// What reached the page, parsed; wakes a test waiting for the agent to stop.
class PageRecord final : public PageEvents {
 public:
  void emit(std::string_view event, std::string payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), json::parse(payload)});
    changed_.notify_all();
  }
  // Blocks until an "offline" status arrived (a real 10 s at most).
  bool await_offline() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      for (const auto& [event, payload] : events_)
        if (event == "runner-status" && payload["state"] == "offline") return true;
      return false;
    });
  }
  std::vector<json> of(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

// An agent that cannot start, run by the whole core: the real runner, the
// event hub, the log store and the control endpoint. The reason must reach
// everything a person can look at.
TEST(AppCoreWithRunnerRegistry,
     AnAgentThatCannotStartSaysWhyInTheLiveLogTheStoppedNoteAndRegistro) {
  const std::string why = "No encuentro «claude» en esta PC. Instálalo o revisa el PATH.";
  test::ScratchFolder folder;
  test::FakeService service;
  test::FakeClock clock;
  test::FakeAgents agents;
  agents.uninstall("claude");
  NullOpener opener;
  PageRecord page;
  AppConfig config;
  config.server = service.base_url();
  config.agents.push_back({.alias = "mi-claude", .provider = "claude", .autostart = false});

  auto core = core_with_registry(folder, config, run_runner, clock, opener, &page);
  ASSERT_TRUE(core) << core.error();
  (*core)->wait_started();

  // The start itself fails with the reason, and the page hears it as well.
  auto started = (*core)->dispatcher().run("start_runner", json{{"alias", "mi-claude"}});
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.text, why);
  ASSERT_TRUE(page.await_offline());

  // The line carries the time it was said, which registro tells as well.
  const std::string said = utc_time_text(clock.wall_now());
  auto lines = page.of("runner-log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            (json{{"alias", "mi-claude"}, {"line", "✖ " + why}, {"level", "error"}, {"at", said}}));
  auto statuses = page.of("runner-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (json{{"alias", "mi-claude"}, {"state", "error"}, {"note", why}}));
  EXPECT_EQ(statuses[1], (json{{"alias", "mi-claude"}, {"state", "offline"}, {"note", why}}));
  EXPECT_EQ(service.request_count(), 0u);

  const json descriptor = json::parse(test::read_test_file((*core)->control_json()));
  httplib::Client control("127.0.0.1", descriptor["port"].get<int>());
  control.set_bearer_token_auth(descriptor["token"].get<std::string>());
  auto answer =
      control.Post("/", R"({"action":"registro","alias":"mi-claude"})", "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const json logged = json::parse(answer->body)["lineas"];
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], said.substr(11) + " ✖ " + why);

  (*core)->begin_close();
  (*core)->finish_close();
}

// The control endpoint's "iniciar" and "conectar" reach the same registry as
// the window: an agent whose command line is missing is refused with the
// reason, and a connected one stays saved with its key.
TEST(AppCoreWithRunnerRegistry, ControlStartAndConnectOfAnAgentThatCannotStartAnswerWhy) {
  const std::string why = "No encuentro «claude» en esta PC. Instálalo o revisa el PATH.";
  test::ScratchFolder folder;
  test::FakeService service;
  test::FakeClock clock;
  test::FakeAgents agents;
  agents.uninstall("claude");
  NullOpener opener;
  AppConfig config;
  config.server = service.base_url();
  config.agents.push_back({.alias = "mi-claude", .provider = "claude", .autostart = false});

  auto core = core_with_registry(folder, config, run_runner, clock, opener);
  ASSERT_TRUE(core) << core.error();
  (*core)->wait_started();
  AppState& state = (*core)->state();
  test::link_computer(service, state, state.credentials);

  const json descriptor = json::parse(test::read_test_file((*core)->control_json()));
  httplib::Client control("127.0.0.1", descriptor["port"].get<int>());
  control.set_bearer_token_auth(descriptor["token"].get<std::string>());
  const std::string requests[] = {
      R"({"action":"iniciar","alias":"mi-claude"})",
      R"({"action":"conectar","alias":"otro-claude","campos":{"provider":"claude"}})",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto answer = control.Post("/", request, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(json::parse(answer->body), (json{{"error", why}}));
  }
  EXPECT_TRUE(read_agent_key(state.credentials, "otro-claude"));
  {
    std::lock_guard lock(state.config_mutex);
    ASSERT_EQ(state.config.agents.size(), 2u);
    EXPECT_EQ(state.config.agents[1].alias, "otro-claude");
  }
  {
    std::lock_guard lock(state.runners_mutex);
    EXPECT_TRUE(state.runners.empty());
  }

  (*core)->begin_close();
  (*core)->finish_close();
}

// Records every event as it reaches the page and, for each settings change,
// what the settings file held at that moment.
class SettingsWatchPage final : public PageEvents {
 public:
  explicit SettingsWatchPage(std::filesystem::path file) : file_(std::move(file)) {}
  void emit(std::string_view event, std::string payload) noexcept override {
    std::lock_guard lock(mutex_);
    events.push_back({std::string(event), std::move(payload)});
    files.push_back(event == kConfigChangedEvent ? test::read_test_file(file_) : "");
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [&](const auto& e) { return e.first == event; }));
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> files;

 private:
  std::filesystem::path file_;
};

// The control endpoint changes the settings behind the window's back: each
// change reaches the page as "config-changed", once, after the settings file
// holds it, with nothing of the agent (its key above all), and in the order
// things happened (a connected agent's save before its runner's first word).
// A refused change says nothing.
TEST(AppCoreWithRunnerRegistry, ControlChangesToTheSettingsReachThePageAfterTheyAreSaved) {
  test::ScratchFolder folder;
  test::FakeService service;
  test::FakeClock clock;
  NullOpener opener;
  HeldRuns runs;
  SettingsWatchPage page(folder / "tamberlowick.json");
  AppConfig config;
  config.server = service.base_url();
  config.agents.push_back({.alias = "cla-ana", .provider = "echo", .autostart = false});
  config.agents.push_back({.alias = "eco-2", .provider = "echo", .autostart = false});

  auto core = core_with_registry(
      folder, config,
      [&](const RunnerServices& s, const RunSpec& spec, StopSignal stop) {
        return runs.run(s, spec, std::move(stop));
      },
      clock, opener, &page);
  ASSERT_TRUE(core) << core.error();
  (*core)->wait_started();
  AppState& state = (*core)->state();
  test::link_computer(service, state, state.credentials);

  const json descriptor = json::parse(test::read_test_file((*core)->control_json()));
  httplib::Client control("127.0.0.1", descriptor["port"].get<int>());
  control.set_bearer_token_auth(descriptor["token"].get<std::string>());
  struct Case {
    std::string request;
    int status;
    std::string saved;  // what the file holds when the page hears of it
    std::string gone;   // what it no longer holds then
  };
  const Case cases[] = {
      {R"({"action":"configurar","alias":"cla-ana","campos":{"role":"Revisor"}})", 200,
       R"("role": "Revisor")", ""},
      {R"({"action":"quitar","alias":"eco-2"})", 200, "", R"("eco-2")"},
      {R"({"action":"conectar","alias":"nuevo","campos":{"provider":"echo"}})", 200,
       R"("alias": "nuevo")", ""},
      // Refused: it runs now. Nothing changed, nothing is said.
      {R"({"action":"configurar","alias":"nuevo","campos":{"role":"x"}})", 400, "", ""},
      {R"({"action":"estado"})", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::size_t before = page.count(kConfigChangedEvent);
    auto answer = control.Post("/", c.request, "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, c.status) << answer->body;
    const bool changes = !c.saved.empty() || !c.gone.empty();
    ASSERT_EQ(page.count(kConfigChangedEvent), before + (changes ? 1 : 0));
    if (!changes) continue;
    std::lock_guard lock(page.mutex_);
    const auto last = std::find_if(page.events.rbegin(), page.events.rend(),
                                   [](const auto& e) { return e.first == kConfigChangedEvent; });
    EXPECT_EQ(last->second, "{}");
    const std::string& file = page.files[page.events.size() - 1 - (last - page.events.rbegin())];
    if (!c.saved.empty()) {
      EXPECT_NE(file.find(c.saved), std::string::npos) << file;
    }
    if (!c.gone.empty()) {
      EXPECT_EQ(file.find(c.gone), std::string::npos) << file;
    }
  }
  ASSERT_TRUE(runs.await([&] { return runs.running_ == 1; }));

  const auto key = read_agent_key(state.credentials, "nuevo");
  ASSERT_TRUE(key);
  {
    std::lock_guard lock(page.mutex_);
    std::size_t saved_at = page.events.size();
    std::size_t first_word = page.events.size();
    for (std::size_t i = 0; i < page.events.size(); ++i) {
      const auto& [event, payload] = page.events[i];
      EXPECT_EQ(payload.find(*key), std::string::npos) << event;
      if (event == kConfigChangedEvent) saved_at = i;
      if (event == kRunnerLogEvent && first_word == page.events.size() &&
          payload.find(R"("alias":"nuevo")") != std::string::npos)
        first_word = i;
    }
    EXPECT_LT(saved_at, first_word);
    EXPECT_LT(first_word, page.events.size());
  }

  // The page's own changes come back in its commands' answers, unannounced:
  // a word about them would have it read the settings in the middle of its
  // own steps.
  const auto page_command = [&](std::string_view name, json arguments) {
    auto replied = std::make_shared<std::promise<CommandOutcome>>();
    (*core)->dispatcher().dispatch(name, std::move(arguments), [replied](CommandOutcome outcome) {
      replied->set_value(std::move(outcome));
    });
    return replied->get_future().get();
  };
  const std::size_t before_page = page.count(kConfigChangedEvent);
  const CommandOutcome saved = page_command(
      "save_agent",
      {{"agent", {{"alias", "cla-ana"}, {"provider", "echo"}, {"role", "Desde la ventana"}}},
       {"key", nullptr}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_NE(saved.text.find("Desde la ventana"), std::string::npos);
  const CommandOutcome removed = page_command("remove_agent", {{"alias", "cla-ana"}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(page.count(kConfigChangedEvent), before_page);
  EXPECT_NE(test::read_test_file(folder / "tamberlowick.json").find("nuevo"), std::string::npos);

  runs.release();
  (*core)->begin_close();
  (*core)->finish_close();
}

// The agents form neither shows nor sends the lead, the interval and the time
// limit: «Guardar», of an untouched form or of an edited one, keeps what the
// settings file held at start and what "configurar" set since.
TEST(AppCoreWithRunnerRegistry, TheFormsSaveKeepsTheSettingsItDoesNotShow) {
  test::ScratchFolder folder;
  test::FakeClock clock;
  NullOpener opener;
  AppConfig config;
  // "archivo" as a person wrote it in the file; "puente" as a bridge sets it.
  config.agents.push_back({.alias = "archivo",
                           .provider = "echo",
                           .lead = true,
                           .autostart = false,
                           .everySecs = 10,
                           .timeoutSecs = 900});
  config.agents.push_back({.alias = "puente", .provider = "echo", .autostart = false});
  auto core = core_with_registry(
      folder, config,
      [](const RunnerServices&, const RunSpec&, StopSignal) { return RunnerExit::Stopped; }, clock,
      opener);
  ASSERT_TRUE(core) << core.error();
  (*core)->wait_started();
  const json descriptor = json::parse(test::read_test_file((*core)->control_json()));
  httplib::Client control("127.0.0.1", descriptor["port"].get<int>());
  control.set_bearer_token_auth(descriptor["token"].get<std::string>());
  auto configured = control.Post(
      "/",
      R"({"action":"configurar","alias":"puente","campos":{"lead":true,"everySecs":30,"timeoutSecs":1200}})",
      "application/json");
  ASSERT_TRUE(configured);
  ASSERT_EQ(configured->status, 200) << configured->body;

  const auto stored = [&](const std::string& alias) {
    for (const AgentConfig& agent : load_config(folder / "tamberlowick.json").agents)
      if (agent.alias == alias) return agent;
    return AgentConfig{};
  };
  struct Case {
    std::string alias;
    std::string role;  // what the person typed; empty: the form is untouched
    std::uint64_t every;
    std::uint64_t timeout;
  } cases[] = {
      {"archivo", "", 10, 900},
      {"archivo", "Mi papel", 10, 900},
      {"puente", "", 30, 900},
      {"puente", "Otro papel", 30, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias + " «" + c.role + "»");
    // The form is filled from the view, and sends its own fields with
    // false, 4 and 600 for the rest.
    const json view = json::parse((*core)->dispatcher().run("get_config", json::object()).text);
    json base;
    for (const json& agent : view["agents"])
      if (agent["alias"] == c.alias) base = agent;
    ASSERT_TRUE(base.is_object());
    json form = base;
    form.erase("hasKey");
    form.erase("running");
    form["role"] = c.role;
    form["lead"] = false;
    form["everySecs"] = 4u;
    form["timeoutSecs"] = 600u;
    const CommandOutcome saved = (*core)->dispatcher().run(
        "save_agent", json{{"agent", form}, {"key", nullptr}, {"base", base}});
    ASSERT_TRUE(saved.ok) << saved.text;
    const AgentConfig after = stored(c.alias);
    EXPECT_EQ(after.role, c.role);
    EXPECT_TRUE(after.lead);
    EXPECT_EQ(after.everySecs, c.every);
    EXPECT_EQ(after.timeoutSecs, c.timeout);
  }

  (*core)->begin_close();
  (*core)->finish_close();
}
}  // namespace
}  // namespace tw
