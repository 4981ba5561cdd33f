// "estado" requests, one after another, each on its own loopback connection
// as the bridge sends them, against an endpoint with three agents whose keys
// are stored: in memory (goal: a median under 1 ms), beside 90 peers that
// hold connections idle (goal: a 99th percentile under 1 s), and in the
// desktop keyring (goal: a median under 5 ms). The process must hold as many
// descriptors after a run (server stopped) as before it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/app_state.h"
#include "config/config_view.h"
#include "config/credentials.h"
#include "control/control_server.h"
#include "platform/private_files.h"
#include "platform/secret_service_store.h"
#include "util/json.h"

namespace {

constexpr int kRequests = 10'000;

// Agent keys kept in memory.
class KeysInMemory final : public tw::CredentialStore {
 public:
  std::optional<std::string> read(std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto found = secrets_.find(std::string(user));
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
  }
  std::set<std::string, std::less<>> stored_users() override {
    std::lock_guard lock(mutex_);
    std::set<std::string, std::less<>> users;
    for (const auto& [user, secret] : secrets_) users.insert(user);
    return users;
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

// Figures of `count` "estado" requests sent one after another to an endpoint
// over `app`, as counters of `state`. False, with the reason set, when the
// endpoint did not start, an answer was not 200 or descriptors leaked.
bool measure_estado(benchmark::State& state, tw::AppState& app, int count,
                    std::vector<double>& micros) {
  auto folder = app.config_path.parent_path();
  tw::Logs logs(tw::real_clock());
  NoRegistry registry;
  tw::StopSender shutdown;
  long before = open_descriptors();
  micros.clear();
  micros.reserve(static_cast<std::size_t>(count));
  bool all_ok = true;
  {
    tw::ControlServer server(app, logs, registry, tw::real_clock(), shutdown.signal(), folder);
    if (!server.start()) {
      state.SkipWithError("the endpoint did not start");
      return false;
    }
    auto descriptor = tw::json::parse(*tw::read_file(server.control_json_path()));
    std::string body = R"({"action":"estado"})";
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nAuthorization: Bearer " + descriptor["token"].get<std::string>() +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < count; ++i) {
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
  if (!all_ok) {
    state.SkipWithError("an answer was not 200");
    return false;
  }
  if (after != before) {
    state.SkipWithError("descriptors leaked");
    return false;
  }
  return true;
}

std::filesystem::path bench_folder(const char* name) {
  return std::filesystem::temp_directory_path() /
         ("tamberlowick-" + std::string(name) + "-" + std::to_string(::getpid()));
}

// Settings with three echo agents whose keys `keys` holds.
tw::AppConfig three_echo_agents(KeysInMemory& keys) {
  tw::AppConfig config;
  config.server = "https://orquestador.example";
  for (const char* alias : {"agente-1", "agente-2", "agente-3"}) {
    config.agents.push_back({.alias = alias, .provider = "echo"});
    (void)keys.store(alias, "tmk_bench");
  }
  return config;
}

void BM_SequentialEstado(benchmark::State& state) {
  auto folder = bench_folder("control-bench");
  KeysInMemory keys;
  tw::AppConfig config = three_echo_agents(keys);
  tw::AppState app(folder / "tamberlowick.json", config, keys);
  std::vector<double> micros;
  for (auto _ : state) {
    if (!measure_estado(state, app, kRequests, micros)) break;
    state.SetLabel(micros[micros.size() / 2] <= 1000.0 ? "median within 1 ms"
                                                       : "GOAL MISSED: median above 1 ms");
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_SequentialEstado)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peers that hold connections without ever completing a request: `silent`
// ones connect and send nothing, `trickling` ones send one byte of a head a
// second. A peer the server closes connects again at once, as a hostile
// local program would.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, int silent, int trickling) : port_(port) {
    for (int i = 0; i < silent + trickling; ++i) peers_.push_back({-1, i >= silent, 0});
    thread_ = std::thread([this] { run(); });
  }
  ~IdleCrowd() {
    stop_ = true;
    thread_.join();
    for (auto& peer : peers_)
      if (peer.fd >= 0) ::close(peer.fd);
  }
  long reconnections() const { return reconnections_.load(); }

 private:
  struct Member {
    int fd;
    bool trickling;
    std::size_t sent;
  };

  void connect(Member& peer) {
    peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    peer.sent = 0;
  }

  void run() {
    const std::string head = "POST / HTTP/1.1\r\nX-Padding: ";
    for (auto& peer : peers_) connect(peer);
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto& peer : peers_) fds.push_back({peer.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (!fds[i].revents) continue;
        char buffer[512];
        if (::recv(peers_[i].fd, buffer, sizeof buffer, 0) > 0) continue;
        ::close(peers_[i].fd);  // closed by the server: come back
        connect(peers_[i]);
        ++reconnections_;
      }
      if (std::chrono::steady_clock::now() < next_byte) continue;
      next_byte += std::chrono::seconds(1);
      for (auto& peer : peers_) {
        if (!peer.trickling) continue;
        char byte = peer.sent < head.size() ? head[peer.sent] : 'a';
        if (::send(peer.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++peer.sent;
      }
    }
  }

  std::uint16_t port_;
  std::vector<Member> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnections_{0};
  std::thread thread_;
};

// "estado" while 40 silent and 50 trickling peers hold connections, for
// longer than the read limit so that closed peers come back. Goal: the 99th
// percentile within 1 s.
void BM_EstadoBesideIdlePeers(benchmark::State& state) {
  constexpr int kCrowdRequests = 300;
  auto folder = bench_folder("crowd-bench");
  KeysInMemory keys;
  tw::AppConfig config = three_echo_agents(keys);
  tw::AppState app(folder / "tamberlowick.json", config, keys);
  tw::Logs logs(tw::real_clock());
  NoRegistry registry;
  tw::StopSender shutdown;
  for (auto _ : state) {
    tw::ControlServer server(app, logs, registry, tw::real_clock(), shutdown.signal(), folder);
    if (!server.start()) {
      state.SkipWithError("the endpoint did not start");
      break;
    }
    auto descriptor = tw::json::parse(*tw::read_file(server.control_json_path()));
    std::string body = R"({"action":"estado"})";
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nAuthorization: Bearer " + descriptor["token"].get<std::string>() +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<double> millis;
    bool all_ok = true;
    long reconnections = 0;
    {
      IdleCrowd crowd(server.port(), 40, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      for (int i = 0; i < kCrowdRequests; ++i) {
        auto start = std::chrono::steady_clock::now();
        all_ok = all_ok && exchange(server.port(), request).starts_with("HTTP/1.1 200 OK");
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      reconnections = crowd.reconnections();
    }
    server.stop();
    server.join();
    std::sort(millis.begin(), millis.end());
    double p99 = millis[millis.size() * 99 / 100];
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = millis.back();
    state.counters["peers_closed"] = static_cast<double>(reconnections);
    if (!all_ok)
      state.SkipWithError("an answer was not 200");
    else
      state.SetLabel(p99 <= 1000.0 ? "p99 within 1 s" : "GOAL MISSED: p99 above 1 s");
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_EstadoBesideIdlePeers)->Iterations(1)->Unit(benchmark::kMillisecond);

// "estado" with the desktop keyring itself (the Secret Service of the session
// bus; scripts/bench runs one, unlocked, in a throw-away session) and three
// agents whose keys are stored. Goal: a median of 5 ms. The entries get names
// of this process alone and are deleted afterwards; the device token's entry
// is never touched, so a run against a user's own keyring harms nothing.
void BM_EstadoWithTheKeyring(benchmark::State& state) {
  constexpr int kKeyringRequests = 1000;
  auto folder = bench_folder("keyring-bench");
  tw::SecretServiceStore keyring;
  const std::string prefix = "bench-" + std::to_string(::getpid()) + "-";
  tw::AppConfig config;
  config.server = "https://orquestador.example";
  std::vector<std::string> users;
  bool stored = true;
  for (int i = 1; i <= 3; ++i) {
    std::string alias = prefix + std::to_string(i);
    config.agents.push_back({.alias = alias, .provider = "echo"});
    stored =
        stored && tw::store_agent_key(keyring, alias, "tmk_" + std::string(40, 'k')).has_value();
    users.push_back(alias);
  }
  tw::AppState app(folder / "tamberlowick.json", config, keyring);
  auto shown = tw::config_view(app);
  bool all_shown = true;
  for (const auto& agent : shown.agents) all_shown = all_shown && agent.hasKey;
  std::vector<double> micros;
  for (auto _ : state) {
    if (!stored || !all_shown) {
      state.SkipWithError("no unlocked Secret Service on the session bus (scripts/bench runs one)");
      break;
    }
    if (!measure_estado(state, app, kKeyringRequests, micros)) break;
    state.SetLabel(micros[micros.size() / 2] <= 5000.0 ? "median within 5 ms"
                                                       : "GOAL MISSED: median above 5 ms");
  }
  for (const auto& user : users) tw::delete_secret(keyring, user);
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_EstadoWithTheKeyring)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
