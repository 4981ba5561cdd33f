#include "control/control_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "config/credentials.h"
#include "control/control_test_fixture.h"
#include "control/control_token.h"

namespace tw {
namespace {

using test::Peer;
using test::split_answer;

class ControlServerTest : public test::ControlEndpointTest {};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(ControlServerTest, DescriptorIsExactPrivateAndMadeWhereTheFolderWasMissing) {
  ASSERT_FALSE(std::filesystem::exists(app_dir.parent_path()));
  start();
  EXPECT_EQ(server->control_json_path(), app_dir / "control.json");
  std::string text = test::read_test_file(server->control_json_path());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex(R"re(\{"pid":([0-9]+),"port":([0-9]+),"token":"([0-9a-f]{48})"\})re")))
      << text;
  EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(match[2].str(), std::to_string(port));
  EXPECT_EQ(mode_of(server->control_json_path()), 0600u);
  EXPECT_EQ(mode_of(app_dir), 0700u);
  EXPECT_EQ(mode_of(app_dir.parent_path()), 0700u);
}

TEST_F(ControlServerTest, EachStartReplacesTheDescriptorWithAFreshToken) {
  std::filesystem::create_directories(app_dir);
  test::write_test_file(app_dir / "control.json", R"({"pid":1,"port":2,"token":"old"} and more)");
  std::vector<std::string> tokens;
  for (int run = 0; run < 3; ++run) {
    start();
    tokens.push_back(token);
    EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
    server->stop();
    server->join();
    server.reset();
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  EXPECT_NE(tokens[0], tokens[2]);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir), {}), 1);
}

TEST_F(ControlServerTest, TokensAreRandomHex) {
  auto a = make_control_token();
  auto b = make_control_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(control_descriptor_text(12, 345, "ab"), R"({"pid":12,"port":345,"token":"ab"})");
}

TEST_F(ControlServerTest, AFolderThatCannotBeMadeMeansNoEndpoint) {
  test::write_test_file(scratch / "config", "a file where the folder should be");
  server = std::make_unique<ControlServer>(state, logs, registry, real_clock(), shutdown.signal(),
                                           app_dir);
  EXPECT_FALSE(server->start());
  EXPECT_EQ(server->port(), 0);
}

TEST_F(ControlServerTest, AnyLoopbackPeerIsServed) {
  start();
  Peer peer(port, "127.0.0.2");
  peer.send(request_bytes(R"({"action":"estado"})"));
  EXPECT_EQ(split_answer(peer.read_all()).status, 200);
}

TEST_F(ControlServerTest, OneRequestPerConnectionAndExtraInputDiscarded) {
  start();
  Peer peer(port);
  std::string request = request_bytes(R"({"action":"estado"})");
  peer.send(request + request);
  auto raw = peer.read_all();
  EXPECT_EQ(split_answer(raw).status, 200);
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(ControlServerTest, OversizedRequestIsAnsweredDespiteUnreadInput) {
  start();
  Peer peer(port);
  peer.send("POST / HTTP/1.1\r\nX: " + std::string(70'000, 'a'));
  auto answer = split_answer(peer.read_all());
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, R"({"error":"Pedido demasiado grande."})");
}

TEST_F(ControlServerTest, PeersThatGoAwayLeaveTheServerServing) {
  start();
  { Peer silent(port); }
  {
    Peer partial(port);
    partial.send("POST / HTTP/1.1\r\nHost: 127");
    partial.half_close();
    EXPECT_EQ(partial.read_all(), "");  // closed unanswered
  }
  EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
}

TEST_F(ControlServerTest, DeepNestingIsRefusedAndTheServerStaysUp) {
  start();
  auto answer = post(std::string(10'000, '[') + std::string(10'000, ']'));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"El cuerpo debe ser JSON."})");
  auto unclosed = post(std::string(65'536, '{'));
  EXPECT_EQ(unclosed.status, 400);
  EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
}

TEST_F(ControlServerTest, ASilentPeerIsClosedAtTheReadLimit) {
  start({.read_limit = std::chrono::milliseconds(200)});
  Peer silent(port);
  Peer slow(port);
  slow.send("POST / HTTP/1.1\r\n");
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_EQ(slow.read_all(), "");
  EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
}

TEST_F(ControlServerTest, TheLimitsDoNotCutALongAction) {
  auto device = service.add_device();
  ASSERT_TRUE(store_device_token(store, device).has_value());
  state.config.account = Account{.alias = "ana", .deviceId = "d1", .server = service.base_url()};
  auto slow = test::Reply::json_body(200, {{"ok", true}});
  slow.delay = std::chrono::milliseconds(600);
  service.script_always("map", slow);
  start({.read_limit = std::chrono::milliseconds(100),
         .write_limit = std::chrono::milliseconds(100)});
  auto answer = post(R"({"action":"cuenta","llamada":"map"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
}

TEST_F(ControlServerTest, IdlePeersDoNotDelayARequest) {
  // A read limit longer than the peer's own wait: a server that gave each
  // idle peer a turn or a slot would not answer in time.
  start({.read_limit = std::chrono::minutes(5)});
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Peer>(port));
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Peer>(port));
    idle.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  for (int round = 0; round < 3; ++round) EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
  for (auto& peer : idle) EXPECT_FALSE(peer->hears_within(0));  // all still held
}

TEST_F(ControlServerTest, WhenFullTheConnectionIdleLongestMakesRoom) {
  start({.max_connections = 5, .read_limit = std::chrono::minutes(5)});
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Peer>(port));
  // The answer to a request that came after them shows the server has taken
  // the four in: otherwise it could take them in on the very turn it reads
  // the first one's bytes, and all four would have been active at one time.
  ASSERT_EQ(post(R"({"action":"estado"})").status, 200);
  // The first peer sends a little: it is no longer the one idle longest. The
  // answer to a request that came later shows the server has seen it.
  idle[0]->send("POST");
  ASSERT_EQ(post(R"({"action":"estado"})").status, 200);
  // Full again, and more: the second peer is closed, unanswered, first.
  idle.push_back(std::make_unique<Peer>(port));
  EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
  EXPECT_TRUE(idle[1]->hears_within(10'000));
  EXPECT_EQ(idle[1]->read_all(), "");
  EXPECT_FALSE(idle[0]->hears_within(0));
  EXPECT_FALSE(idle[4]->hears_within(0));
}

TEST_F(ControlServerTest, OutOfDescriptorsTheServerMakesRoomAndKeepsAccepting) {
  start({.max_connections = 1000, .read_limit = std::chrono::minutes(5)});
  // Without the token: the server's own thread answers, so nothing else needs
  // a descriptor meanwhile. The sanitizers' run-time checks open some when
  // they meet a type for the first time, so the answer is made once before.
  const std::string no_token = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Length: 2\r\n\r\n{}";
  {
    Peer first(port);
    first.send(no_token);
    ASSERT_EQ(split_answer(first.read_all()).status, 401);
  }
  // Every client socket exists before the limit drops, so only the server
  // runs out of descriptors.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Peer>(Peer::unconnected));
  Peer asking(Peer::unconnected);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  long open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + 3);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (auto& peer : idle) peer->connect_to(port);
  asking.connect_to(port);
  asking.send(no_token);
  std::string raw = asking.read_all();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(split_answer(raw).status, 401);
}

TEST_F(ControlServerTest, ShutdownEndsWaitingConnectionsAndJoins) {
  start();
  Peer silent(port);
  Peer partial(port);
  partial.send("POST / HTTP/1.1\r\n");
  ASSERT_EQ(post(R"({"action":"estado"})").status, 200);  // both are accepted by now
  shutdown.stop();
  server->join();
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_EQ(partial.read_all(), "");
  server.reset();
}

TEST_F(ControlServerTest, SocketsAreNotInheritedByChildren) {
  start();
  Peer held(port);
  ASSERT_EQ(post(R"({"action":"estado"})").status, 200);  // `held` is accepted by now
  // The listener and the accepted connection are the sockets whose local port
  // is the endpoint's.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(found, 2);
}

}  // namespace
}  // namespace tw
