// 10,000 "estado" requests, one after another, each on its own loopback
// connection as the bridge sends them, against an endpoint with three agents
// whose keys are stored. Goal: a median under 1 ms per request; the 99th
// percentile is shown. The process must hold as many descriptors after the
// run (server stopped) as before it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/app_state.h"
#include "control/control_server.h"
#include "platform/private_files.h"
#include "util/json.h"

namespace {

constexpr int kRequests = 10'000;

// Agent keys kept in memory: the view reads one per agent.
class KeysInMemory final : public tw::CredentialStore {
 public:
  std::optional<std::string> read(std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto found = secrets_.find(std::string(user));
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, std::string> store(std::string_view user, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    secrets_[std::string(user)] = std::string(secret);
    return {};
  }
  void remove(std::string_view user) override {
    std::lock_guard lock(mutex_);
    secrets_.erase(std::string(user));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

// "estado" never reaches the registry.
class NoRegistry final : public tw::AgentRegistry {
 public:
  std::expected<void, std::string> start_runner(const std::string&) override { return {}; }
  void stop_runner(const std::string&) override {}
  std::expected<void, std::string> restart_runner(const std::string&) override { return {}; }
  std::expected<void, std::string> save_agent(const tw::AgentConfig&,
                                              const std::optional<std::string>&) override {
    return {};
  }
  std::expected<void, std::string> remove_agent(const std::string&) override { return {}; }
  std::expected<void, std::string> connect_agent(const tw::AgentConfig&, bool) override {
    return {};
  }
  void start_wake_watcher() override {}
  void stop_all() override {}
  bool wait_all_ended(std::chrono::milliseconds) override { return true; }
  bool join_all(std::chrono::milliseconds) override { return true; }
};

long open_descriptors() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// One request on a fresh connection; the whole answer, read until the close.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

void BM_SequentialEstado(benchmark::State& state) {
  auto folder = std::filesystem::temp_directory_path() /
                ("tamberlowick-control-bench-" + std::to_string(::getpid()));
  KeysInMemory keys;
  tw::AppConfig config;
  config.server = "https://orquestador.example";
  for (const char* alias : {"agente-1", "agente-2", "agente-3"}) {
    config.agents.push_back({.alias = alias, .provider = "echo"});
    (void)keys.store(alias, "tmk_bench");
  }
  tw::AppState app(folder / "tamberlowick.json", config, keys);
  tw::Logs logs(tw::real_clock());
  NoRegistry registry;
  tw::StopSender shutdown;

  for (auto _ : state) {
    long before = open_descriptors();
    std::vector<double> micros;
    micros.reserve(kRequests);
    bool all_ok = true;
    {
      tw::ControlServer server(app, logs, registry, tw::real_clock(), shutdown.signal(), folder);
      if (!server.start()) {
        state.SkipWithError("the endpoint did not start");
        break;
      }
      auto descriptor = tw::json::parse(*tw::read_file(server.control_json_path()));
      std::string body = R"({"action":"estado"})";
      std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                            "\r\nAuthorization: Bearer " + descriptor["token"].get<std::string>() +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body;
      for (int i = 0; i < kRequests; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string answer = exchange(server.port(), request);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        all_ok = all_ok && answer.starts_with("HTTP/1.1 200 OK");
      }
      server.stop();
      server.join();
    }
    long after = open_descriptors();

    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["fds_before"] = static_cast<double>(before);
    state.counters["fds_after"] = static_cast<double>(after);
    if (!all_ok)
      state.SkipWithError("an answer was not 200");
    else if (after != before)
      state.SkipWithError("descriptors leaked");
    else
      state.SetLabel(micros[micros.size() / 2] <= 1000.0 ? "median within 1 ms"
                                                         : "GOAL MISSED: median above 1 ms");
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_SequentialEstado)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
