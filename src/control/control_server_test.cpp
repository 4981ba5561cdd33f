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
#include "control/request_reader.h"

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

// Requests no HTTP client sends, which servers read in different ways: the
// same 400 whatever else the request holds, the right Host and token here.
TEST_F(ControlServerTest, MalformedRequestsAreRefusedWith400) {
  using namespace std::string_literals;
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string body = R"({"action":"estado"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool half_close;
    int status;
  };
  const Case cases[] = {
      {"well formed", "POST / HTTP/1.1\r\n" + host + auth + length + "\r\n" + body, false, 200},
      {"a wrong host, then the right one",
       "POST / HTTP/1.1\r\nHost: evil.example\r\n" + host + auth + length + "\r\n" + body, false,
       400},
      {"the right host, then a wrong one",
       "POST / HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + auth + length + "\r\n" + body,
       false, 400},
      {"two lengths", "POST / HTTP/1.1\r\n" + host + auth + length + length + "\r\n" + body, false,
       400},
      {"NUL in the request line", "POST / HTTP/1.1\0\r\n"s + host + auth + length + "\r\n" + body,
       false, 400},
      {"NUL in a header name",
       "POST / HTTP/1.1\r\n"s + host + auth + "X-\0: 1\r\n"s + length + "\r\n" + body, false, 400},
      {"a body shorter than its length, half-closed",
       "POST / HTTP/1.1\r\n" + host + auth + "Content-Length: 40\r\n\r\n" + body, true, 400},
  };
  for (const auto& c : cases) {
    Peer peer(port);
    peer.send(c.bytes);
    if (c.half_close) peer.half_close();
    auto answer = split_answer(peer.read_all());
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, R"({"error":"Pedido mal formado."})") << c.name;
    }
  }
}

// A peer that has sent the first `bytes` bytes of a head that never ends.
std::unique_ptr<Peer> unfinished_head(std::uint16_t port, std::size_t bytes) {
  auto peer = std::make_unique<Peer>(port);
  peer->send(("POST / HTTP/1.1\r\nX-Padding: " + std::string(bytes, 'a')).substr(0, bytes));
  return peer;
}

// A request holds its bytes rounded up to whole read chunks; the budget here
// is ten chunks.
constexpr std::size_t kTenChunks = 10 * CONTROL_READ_CHUNK;

TEST_F(ControlServerTest, PastTheRequestBudgetThePeerHoldingTheMostIsClosed) {
  start({.read_limit = std::chrono::minutes(5), .request_budget = kTenChunks});
  auto most = unfinished_head(port, 45'000);  // 6 chunks
  auto b = unfinished_head(port, 20'000);     // 3
  auto c = unfinished_head(port, 20'000);     // 3
  // The three exceed the budget only once the first holds 5 chunks or more:
  // it holds the most whatever order the server reads them in.
  EXPECT_TRUE(most->hears_within(10'000));
  EXPECT_EQ(most->read_all(), "");  // closed unanswered
  // With 9 chunks of 10 held, an ordinary request still gets through, and
  // nobody else is closed for it.
  auto d = unfinished_head(port, 20'000);
  EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
  for (auto* peer : {b.get(), c.get(), d.get()}) EXPECT_FALSE(peer->hears_within(0));
}

TEST_F(ControlServerTest, TheRequestBudgetHoldsWhateverTheNumberOfPeers) {
  start({.read_limit = std::chrono::minutes(5), .request_budget = kTenChunks});
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(unfinished_head(port, 20'000));  // 3 chunks each
  // Three fit; each of the others is closed once the server has read it.
  std::vector<bool> closed(peers.size());
  int closed_count = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       closed_count < 9 && std::chrono::steady_clock::now() < until;) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (closed[i] || !peers[i]->hears_within(10)) continue;
      closed[i] = true;
      ++closed_count;
    }
  }
  EXPECT_EQ(closed_count, 9);
  EXPECT_EQ(post(R"({"action":"estado"})").status, 200);
  int held = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) held += !closed[i] && !peers[i]->hears_within(0);
  EXPECT_EQ(held, 3);
}

// A head keeps only the start of its request line and of the values the
// checks read: a request whose texts are long gets the answer it would get
// if they were kept whole.
TEST_F(ControlServerTest, LongTextsInAHeadGetTheAnswersTheyWouldGetWhole) {
  start();
  const std::string long_text(60'000, 'a');
  const std::string blanks(60'000, ' ');
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string body = R"({"action":"estado"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a long request line that begins right",
       "POST / " + long_text + " HTTP/1.1\r\n" + host + auth + length, 200},
      {"a long request line that begins wrong",
       "POST /" + long_text + " HTTP/1.1\r\n" + host + auth + length, 403},
      {"blanks before the Host",
       "POST / HTTP/1.1\r\nHost:" + blanks + "127.0.0.1:" + std::to_string(port) + "\r\n" + auth +
           length,
       200},
      {"a long Host that begins right",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + long_text + "\r\n" + auth +
           length,
       403},
      {"blanks after the token",
       "POST / HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + blanks + "\r\n" + length,
       200},
      {"a long token that begins right",
       "POST / HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + long_text + "\r\n" +
           length,
       401},
      {"a long Origin",
       "POST / HTTP/1.1\r\n" + host + auth + "Origin: " + long_text + "\r\n" + length, 403},
      {"a long length",
       "POST / HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::string(60'000, '0') +
           std::to_string(body.size()) + "\r\n",
       200},
  };
  for (const auto& c : cases) {
    Peer peer(port);
    peer.send(c.head + "\r\n" + body);
    EXPECT_EQ(split_answer(peer.read_all()).status, c.status) << c.name;
  }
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

// The limits below are seconds, not fractions of one: the test's own request
// must reach the server within them, and a machine whose every core is busy
// can hold the test between its connect and its send for a good while.
TEST_F(ControlServerTest, ASilentPeerIsClosedAtTheReadLimit) {
  start({.read_limit = std::chrono::seconds(2)});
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
  slow.delay = std::chrono::seconds(5);
  service.script_always("map", slow);
  start({.read_limit = std::chrono::seconds(2), .write_limit = std::chrono::seconds(2)});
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
