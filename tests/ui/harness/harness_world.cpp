#include "harness_world.h"

#include <cstdlib>

namespace tw::test {
namespace {

// The program's own limits at exit.
constexpr std::chrono::seconds kRunnersEndLimit{3};
constexpr std::chrono::seconds kJoinLimit{2};
constexpr std::chrono::seconds kCommandsEndLimit{5};

AppConfig first_config(const FakeService& service) {
  AppConfig config;
  config.server = service.base_url();
  return config;
}

// The Ollama probe of the provider detection reads OLLAMA_HOST; it must be
// set before any command can run.
FakeOllama& pointed_at(FakeOllama& ollama) {
  setenv("OLLAMA_HOST", ollama.base().c_str(), 1);
  return ollama;
}

// The runners' wall clock starts at the service's model time, as the page's
// clock does.
FakeClock& at_service_time(FakeClock& clock, const FakeService& service) {
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(service.now())));
  return clock;
}

}  // namespace

// The registry and the runners' services are built as the program builds
// them: the real runner cycle, bus calls and page fetches ended by the
// shutdown token.
HarnessWorld::HarnessWorld()
    : state(folder / "tamberlowick.json", first_config(service), credentials),
      logs(clock),
      hub(at_service_time(clock, service),
          {[this](std::string_view payload) { logs.record(payload); }}),
      web(WebAccess().with_abort(shutdown.signal())),
      services{.state = state,
               .events = hub,
               .clock = clock,
               .shutdown = shutdown.signal(),
               .web = web,
               .api = {.abort = shutdown.signal()}},
      registry(services),
      dispatcher(
          CommandContext{
              .state = state,
              .registry = registry,
              .opener = opener,
              .api =
                  ApiClientOptions{.timeout = std::chrono::seconds(25), .abort = shutdown.signal()},
          },
          runner) {
  pointed_at(ollama);
  ollama.set_tags({200, R"({"models":[]})"});
  // As the program does: the saves of the settings that the page's own
  // commands did not make go to the hub, which tells the page.
  state.settings_changed = [this] { hub.config_changed(); };
  hub.attach_page(&page);
}

HarnessWorld::~HarnessWorld() {
  shut_down();
}

void HarnessWorld::advance(std::chrono::seconds by) {
  service.advance(by);
  clock.advance(by);
}

bool HarnessWorld::runners_reported() const {
  return page.runner_events() > 0;
}

bool HarnessWorld::shut_down() {
  if (shut_down_) return clean_;
  shut_down_ = true;
  service.release();
  registry.stop_all();
  // A runner stuck past this (an answer held again) is ended by the token.
  (void)registry.wait_all_ended(kRunnersEndLimit);
  shutdown.stop();
  service.release();
  bool clean = registry.join_all(kJoinLimit);
  clean = runner.shutdown(kCommandsEndLimit) && clean;
  hub.attach_page(nullptr);
  // Only runners start the command lines. Looking through every process
  // costs a good part of a second on a busy machine, so it is done only where
  // a runner ran.
  if (runners_reported()) clean = agents.live_processes().empty() && clean;
  clean_ = clean;
  return clean;
}

}  // namespace tw::test
