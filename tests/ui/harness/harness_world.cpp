#include "harness_world.h"

#include <chrono>
#include <cstdlib>

namespace tw::test {
namespace {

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

}  // namespace

HarnessWorld::HarnessWorld()
    : state(folder / "tamberlowick.json", first_config(service), credentials),
      dispatcher(
          CommandContext{
              .state = state,
              .registry = registry,
              .opener = opener,
              .api = ApiClientOptions{.timeout = std::chrono::seconds(25)},
          },
          runner) {
  pointed_at(ollama);
  ollama.set_tags({200, R"({"models":[]})"});
  hub.attach_page(&page);
}

HarnessWorld::~HarnessWorld() { shut_down(); }

void HarnessWorld::shut_down() {
  hub.attach_page(nullptr);
  service.release();
  runner.shutdown(std::chrono::seconds(5));
}

}  // namespace tw::test
