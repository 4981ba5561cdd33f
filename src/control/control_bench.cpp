// "estado" requests, one after another, each on its own loopback connection
// as the bridge sends them, against an endpoint with three agents whose keys
// are stored: beside 1,000 peers that send heads that never end, and beside
// 1,000 that send long whole heads and never the body they announce (goals:
// the resident memory grows by no more than the endpoint's budget for
// requests being read, and every one is answered), in memory (goal: a median
// under 1 ms), beside 90 peers that hold connections idle (goal: a 99th
// percentile under 1 s), and in the desktop keyring (goal: a median under
// 5 ms). The process must hold as many descriptors after a run (server
// stopped) as before it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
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
  std::expected<void, tw::StartFailure> restart_runner(const std::string&) override { return {}; }
  std::expected<void, std::string> save_agent(const tw::AgentConfig&,
                                              const std::optional<std::string>&,
                                              const tw::AgentBasis&, tw::SaveOrigin) override {
    return {};
  }
  std::expected<void, std::string> remove_agent(const std::string&, tw::SaveOrigin) override {
    return {};
  }
  std::expected<void, std::string> connect_agent(const std::string&, const tw::AgentBuild&, bool,
                                                 tw::SaveOrigin) override {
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

// The bridge's "estado" request to `server`, with the token of its descriptor.
std::string estado_request(const tw::ControlServer& server) {
  auto descriptor = tw::json::parse(*tw::read_file(server.control_json_path()));
  std::string body = R"({"action":"estado"})";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
         "\r\nAuthorization: Bearer " + descriptor["token"].get<std::string>() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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
    const std::string request = estado_request(server);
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

// What an endpoint under measure runs over: three echo agents whose keys are
// kept in memory, in a folder of its own that goes with it, and no registry.
struct EchoAgentsWorld {
  explicit EchoAgentsWorld(const char* name)
      : folder(bench_folder(name)),
        config(three_echo_agents(keys)),
        app(folder / "tamberlowick.json", config, keys) {}
  ~EchoAgentsWorld() { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
  KeysInMemory keys;
  tw::AppConfig config;
  tw::AppState app;
  tw::Logs logs{tw::real_clock()};
  NoRegistry registry;
  tw::StopSender shutdown;
};

// A non-blocking socket whose connection to the endpoint is under way.
int connect_without_waiting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// A figure of /proc/self/status (such as "VmRSS") in bytes; 0 if absent.
double process_status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  return 0;
}

// Peers that each send a head (the i-th peer the i-th of `heads`, taken in
// turn) as fast as the endpoint reads it, then wait for the endpoint to close
// them. One the endpoint closes connects again at once and starts over, as a
// hostile local program would. They run in a child process, so that the
// memory measured is the endpoint's alone.
class HeadCrowd {
 public:
  HeadCrowd(std::uint16_t port, int peers, std::vector<std::string> heads)
      : heads_(std::move(heads)) {
    int stop[2];
    int result[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    if (::pipe2(result, O_CLOEXEC) != 0) {
      ::close(stop[0]);
      ::close(stop[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(stop[1]);
      ::close(result[0]);
      long reconnections = run(port, static_cast<std::size_t>(peers), stop[0]);
      (void)!::write(result[1], &reconnections, sizeof reconnections);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
  }
  ~HeadCrowd() { finish(); }
  HeadCrowd(const HeadCrowd&) = delete;
  HeadCrowd& operator=(const HeadCrowd&) = delete;

  bool started() const { return child_ > 0; }
  // Ends the peers; how many times the endpoint closed one of them.
  long finish() {
    if (child_ <= 0) return 0;
    ::close(stop_);
    long reconnections = 0;
    (void)!::read(result_, &reconnections, sizeof reconnections);
    ::close(result_);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    return reconnections;
  }

 private:
  struct Member {
    int fd = -1;
    const std::string* head = nullptr;
    std::size_t sent = 0;
  };

  // The child's loop, until `stop` reaches its end.
  long run(std::uint16_t port, std::size_t count, int stop) {
    std::vector<Member> peers(count);
    for (std::size_t i = 0; i < count; ++i)
      peers[i] = {connect_without_waiting(port), &heads_[i % heads_.size()], 0};
    std::vector<pollfd> fds(count + 1);
    long reconnections = 0;
    for (;;) {
      for (std::size_t i = 0; i < count; ++i) {
        short events = peers[i].sent < peers[i].head->size() ? POLLIN | POLLOUT : POLLIN;
        fds[i] = {peers[i].fd, events, 0};
      }
      fds[count] = {stop, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 50);
      if (fds[count].revents) return reconnections;
      for (std::size_t i = 0; i < count; ++i) {
        Member& peer = peers[i];
        const std::string& head = *peer.head;
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
          char buffer[512];
          ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
          if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
            ::close(peer.fd);  // closed by the endpoint: come back
            peer = {connect_without_waiting(port), peer.head, 0};
            ++reconnections;
            continue;
          }
        }
        if ((fds[i].revents & POLLOUT) && peer.sent < head.size()) {
          ssize_t n =
              ::send(peer.fd, head.data() + peer.sent, head.size() - peer.sent, MSG_NOSIGNAL);
          if (n > 0) peer.sent += static_cast<std::size_t>(n);
        }
      }
    }
  }

  std::vector<std::string> heads_;
  pid_t child_ = -1;
  int stop_ = -1;
  int result_ = -1;
};

// 1,000 peers that send `heads`, for longer than the read limit, while
// "estado" is asked every 50 ms, with a descriptor limit that lets the
// endpoint hold every one of them. Goals: the process's resident memory grows
// by no more than the endpoint's budget for requests being read, give or take
// a tenth for what the allocator and the pages add around the bytes counted,
// and every "estado" is answered. `heads` may name the endpoint's port as
// {port}.
void estado_beside_heads(benchmark::State& state, const std::vector<std::string>& heads) {
  constexpr int kPeers = 1000;
  constexpr auto kFlood = std::chrono::seconds(12);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit raised = saved;
  raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 20'000);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || raised.rlim_cur < 4 * kPeers) {
    state.SkipWithError("the descriptor limit is too low for 1,000 peers");
    return;
  }
  EchoAgentsWorld world("heads-bench");
  const tw::ControlLimits limits;
  for (auto _ : state) {
    tw::ControlServer server(world.app, world.logs, world.registry, tw::real_clock(),
                             world.shutdown.signal(), world.folder, limits);
    if (!server.start()) {
      state.SkipWithError("the endpoint did not start");
      break;
    }
    std::vector<std::string> sent;
    for (std::string head : heads) {
      for (auto at = head.find("{port}"); at != std::string::npos; at = head.find("{port}"))
        head.replace(at, 6, std::to_string(server.port()));
      sent.push_back(std::move(head));
    }
    const std::string request = estado_request(server);
    bool all_ok = exchange(server.port(), request).starts_with("HTTP/1.1 200 OK");
    // Memory that an earlier benchmark freed goes back to the system first:
    // taken again, it would otherwise hide the growth.
    ::malloc_trim(0);
    const double before = process_status_bytes("VmRSS");
    std::vector<double> millis;
    double peak = before;
    double at_end = 0;
    long reconnections = 0;
    {
      HeadCrowd crowd(server.port(), kPeers, std::move(sent));
      if (!crowd.started()) {
        state.SkipWithError("the peers' process did not start");
        break;
      }
      for (auto until = std::chrono::steady_clock::now() + kFlood;
           std::chrono::steady_clock::now() < until;) {
        auto start = std::chrono::steady_clock::now();
        all_ok = all_ok && exchange(server.port(), request).starts_with("HTTP/1.1 200 OK");
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        peak = std::max(peak, process_status_bytes("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      at_end = process_status_bytes("VmRSS");
      peak = std::max(peak, at_end);
      reconnections = crowd.finish();
    }
    server.stop();
    server.join();
    constexpr double kMiB = 1024.0 * 1024.0;
    const double growth = (peak - before) / kMiB;
    const double budget = static_cast<double>(limits.request_budget) / kMiB;
    std::sort(millis.begin(), millis.end());
    state.counters["budget_MiB"] = budget;
    state.counters["rss_peak_growth_MiB"] = growth;
    state.counters["rss_growth_at_end_MiB"] = (at_end - before) / kMiB;
    state.counters["estado_p50_ms"] = millis[millis.size() / 2];
    state.counters["estado_p99_ms"] = millis[millis.size() * 99 / 100];
    state.counters["estado_max_ms"] = millis.back();
    state.counters["peers_closed"] = static_cast<double>(reconnections);
    if (!all_ok)
      state.SkipWithError("an \"estado\" was not answered 200");
    else
      state.SetLabel(growth <= budget * 1.1 ? "growth within the budget"
                                            : "GOAL MISSED: growth above the budget");
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Heads that never end: the first 65,520 bytes of one each.
void BM_EstadoBesideUnfinishedHeads(benchmark::State& state) {
  std::string head = "POST / HTTP/1.1\r\nX-Padding: ";
  head.resize(65'520, 'a');
  estado_beside_heads(state, {head});
}

BENCHMARK(BM_EstadoBesideUnfinishedHeads)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whole heads without the token that announce a body they never send, half
// with a request line of 64,000 bytes, half with an Authorization value of
// 64,000 bytes: what the endpoint keeps of a head while its body is awaited.
void BM_EstadoBesideHeadsAwaitingABody(benchmark::State& state) {
  const std::string filler(64'000, 'a');
  const std::string rest = "Host: 127.0.0.1:{port}\r\nContent-Length: 100\r\n\r\n";
  estado_beside_heads(state,
                      {"POST /" + filler + " HTTP/1.1\r\n" + rest,
                       "POST / HTTP/1.1\r\nAuthorization: Bearer " + filler + "\r\n" + rest});
}

BENCHMARK(BM_EstadoBesideHeadsAwaitingABody)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SequentialEstado(benchmark::State& state) {
  EchoAgentsWorld world("control-bench");
  std::vector<double> micros;
  for (auto _ : state) {
    if (!measure_estado(state, world.app, kRequests, micros)) break;
    state.SetLabel(micros[micros.size() / 2] <= 1000.0 ? "median within 1 ms"
                                                       : "GOAL MISSED: median above 1 ms");
  }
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
    peer.fd = connect_without_waiting(port_);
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
  EchoAgentsWorld world("crowd-bench");
  for (auto _ : state) {
    tw::ControlServer server(world.app, world.logs, world.registry, tw::real_clock(),
                             world.shutdown.signal(), world.folder);
    if (!server.start()) {
      state.SkipWithError("the endpoint did not start");
      break;
    }
    const std::string request = estado_request(server);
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
