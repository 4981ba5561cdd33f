#include "runner/runner_cycle.h"

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/bus_records.h"
#include "support/fake_agents.h"
#include "support/fake_ollama.h"
#include "support/registry_world.h"
#include "util/json.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::OllamaHere;
using test::Reply;

// One run of a configured agent on a thread of its own, against the fake
// service, its waits on the fake clock.
class CycleTest : public ::testing::Test {
 protected:
  ~CycleTest() override {
    stop_.stop();
    world_.shut_down();
    if (exit_.valid()) exit_.wait();
  }

  // Configures the agent (settings, key, account on the service).
  void add(AgentConfig agent) { key_ = world_.add_agent(std::move(agent)); }
  void run(const std::string& alias, std::string server = "") {
    spec_ =
        RunSpec{server.empty() ? world_.service.base_url() : server, "", key_, world_.agent(alias)};
    exit_ = std::async(std::launch::async,
                       [this] { return run_runner(world_.services(), spec_, stop_.signal()); });
  }
  // Waits until the run sleeps between cycles for the `n`-th time (counting
  // from 1) and gives that pause. The heartbeat's 40 s waits are left out.
  Clock::duration cycle_wait(std::size_t n) {
    for (int i = 0; i < 10'000; ++i) {
      std::vector<Clock::duration> waits;
      for (auto wait : world_.clock.requested_waits())
        if (wait != kHeartbeatInterval) waits.push_back(wait);
      if (waits.size() >= n) return waits[n - 1];
      if (exit_.wait_for(1ms) == std::future_status::ready) break;
    }
    ADD_FAILURE() << "no cycle wait #" << n;
    return {};
  }
  // Waits until the heartbeat's thread sleeps for the first time: a clock
  // moved before that would start its 40 s from the later time.
  bool heartbeat_waiting() {
    for (int i = 0; i < 10'000; ++i) {
      for (auto wait : world_.clock.requested_waits())
        if (wait == kHeartbeatInterval) return true;
      if (exit_.wait_for(1ms) == std::future_status::ready) break;
    }
    return false;
  }
  // Lets `n` cycles pass at `pace`, the first of them already waiting.
  void cycles(std::size_t& waited, int n, Clock::duration pace) {
    for (int i = 0; i < n; ++i) {
      cycle_wait(++waited);
      world_.clock.advance(pace);
    }
  }
  template <typename Done>
  Clock::duration cycles_while(std::size_t& waited, Clock::duration limit, Done done);
  RunnerExit stop_and_finish() {
    stop_.stop();
    return finish();
  }
  RunnerExit finish() { return outcome().exit; }
  // How the run ended, with its reason when it could not start.
  RunOutcome outcome() {
    if (exit_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      world_.shut_down();
    }
    return exit_.get();
  }
  std::vector<std::string> bodies(std::string_view action) {
    std::vector<std::string> out;
    for (const auto& request : world_.service.requests_for(action)) out.push_back(request.body);
    return out;
  }
  std::vector<json> sent(std::string_view action) {
    std::vector<json> out;
    for (const auto& request : world_.service.requests_for(action)) {
      json body = request.json_body();
      body.erase("action");
      body.erase("alias");
      out.push_back(body);
    }
    return out;
  }
  static json listing(json conversations) { return {{"conversations", std::move(conversations)}}; }
  static json summary(std::string id, json last_seq = "0", json idle_secs = nullptr) {
    json entry = {{"id", id}, {"title", "T-" + id}, {"role", "member"}, {"lastSeq", last_seq}};
    if (!idle_secs.is_null()) entry["idleSecs"] = idle_secs;
    return entry;
  }
  // conv-read answers nothing new, so passes stay quiet.
  void quiet_reads() {
    world_.service.script_always("conv-read",
                                 Reply::json_body(200, {{"conversation", {{"state", "open"}}},
                                                        {"messages", json::array()}}));
  }

  test::RegistryWorld world_;
  StopSender stop_;
  std::string key_;
  RunSpec spec_;
  std::future<RunOutcome> exit_;
};

TEST_F(CycleTest, ACursorStartsWhereTheListingSays) {
  struct Case {
    json last_seq;
    json idle_secs;  // null: missing
    std::string after;
  } cases[] = {
      {"12", 30, "11"},
      {"12", 1800, "12"},
      {"12", nullptr, "12"},
      {"0", 5, "0"},
      {"+12", 30, "11"},
      {"12", 30.0, "12"},
      {"12", -5, "11"},
      {"12", "30", "12"},
      {"x7", 30, "0"},
      {"", 30, "0"},
      {12, 30, "0"},
      {"18446744073709551616", nullptr, "0"},
      {"18446744073709551615", 1799, "18446744073709551614"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_seq.dump() + " " + c.idle_secs.dump());
    EXPECT_EQ(first_cursor(json_str(json{{"s", c.last_seq}}, "s"),
                           json_opt_i64(json{{"i", c.idle_secs}}, "i"), true),
              c.after);
    EXPECT_EQ(first_cursor("12", 30, false), "0");
  }
}

TEST_F(CycleTest, TheRunReadsFromTheCursorOfItsFirstListing) {
  add({.alias = "dev-1"});
  quiet_reads();
  world_.service.script(
      "conv-list",
      Reply::json_body(200, listing({summary("c1", "12", 30), summary("c2", "+12", 30.0)})));
  run("dev-1");
  cycle_wait(1);
  EXPECT_EQ(sent("conv-read"),
            (std::vector<json>{{{"id", "c1"}, {"after", "11"}}, {{"id", "c2"}, {"after", "12"}}}));
}

TEST_F(CycleTest, AFailedFirstListingLeavesTheFirstRuleToTheNext) {
  add({.alias = "dev-1"});
  quiet_reads();
  world_.service.script("conv-list", Reply::error(500, "Falla."));
  world_.service.script("conv-list", Reply::json_body(200, listing({summary("c1", "12", 30)})));
  run("dev-1");
  EXPECT_EQ(cycle_wait(1), kMinErrorWait);
  EXPECT_EQ(world_.events.lines().back(), "✖ Falla. (HTTP 500)");
  world_.clock.advance(kMinErrorWait);
  cycle_wait(2);
  EXPECT_EQ(sent("conv-read"), (std::vector<json>{{{"id", "c1"}, {"after", "11"}}}));
}

TEST_F(CycleTest, AConversationListedLaterIsReadFromItsBeginning) {
  add({.alias = "dev-1"});
  quiet_reads();
  world_.service.script("conv-list", Reply::json_body(200, listing({summary("c1", "12", 30)})));
  world_.service.script(
      "conv-list",
      Reply::json_body(200, listing({summary("c1", "12", 30), summary("c2", "40", 3)})));
  run("dev-1");
  std::size_t waited = 0;
  cycles(waited, 2, 4s);
  cycle_wait(3);
  auto reads = sent("conv-read");
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[3], (json{{"id", "c2"}, {"after", "0"}}));
  auto lines = world_.events.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "· se une a «T-c2» (c2)."), 1);
}

TEST_F(CycleTest, ListingsComeAtMostEveryEightSeconds) {
  add({.alias = "dev-1"});
  run("dev-1");
  std::vector<std::size_t> listings;
  std::size_t waited = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(cycle_wait(++waited), 4s);
    listings.push_back(world_.service.request_count("conv-list"));
    world_.clock.advance(4s);
  }
  // Cycles at 0, 4, 8, ... 24 s: a listing at 0, 8, 16 and 24 s.
  EXPECT_EQ(listings, (std::vector<std::size_t>{1, 1, 2, 2, 3, 3, 4}));
}

// A ping that failed, or was answered with something that is not JSON (a
// proxy's page), does not show that the service took the new set.
class AnnouncementTest : public CycleTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static Reply failed_ping(std::string_view fault) {
    if (fault == std::string_view("500")) return Reply::error(500, "Falla.");
    return Reply::raw(200, "<html>Un momento…</html>", "text/html");
  }
};

TEST_P(AnnouncementTest, TheListeningSetIsAnnouncedOnlyWhenItChanges) {
  add({.alias = "dev-1"});
  quiet_reads();
  auto list = [&](json conversations) {
    world_.service.script("conv-list", Reply::json_body(200, listing(std::move(conversations))));
  };
  list({summary("c2"), summary("c1")});
  list({summary("c1"), summary("c2")});                 // reordered: nothing
  list({summary("c1"), summary("c2"), summary("c2")});  // repeated: nothing
  list({summary("c3"), summary("c1")});                 // changed: the sorted list
  list({summary("c1")});                                // changed, but the announcement fails...
  list({summary("c1")});                                // ...so it is made again
  list({summary("c1")});
  run("dev-1");
  // Listings at 0, 8, 16 and 24 s; the fifth at 32 s.
  std::size_t waited = 0;
  cycles(waited, 7, 4s);
  cycle_wait(++waited);
  world_.service.script("ping", failed_ping(GetParam()));
  world_.clock.advance(4s);
  cycles(waited, 5, 4s);
  cycle_wait(++waited);
  std::vector<std::string> announcements;
  for (auto& body : bodies("ping"))
    if (body.find("listening") != std::string::npos) announcements.push_back(body);
  EXPECT_EQ(announcements, (std::vector<std::string>{
                               R"({"action":"ping","alias":"dev-1","listening":["c1","c2"]})",
                               R"({"action":"ping","alias":"dev-1","listening":["c1","c3"]})",
                               R"({"action":"ping","alias":"dev-1","listening":["c1"]})",
                               R"({"action":"ping","alias":"dev-1","listening":["c1"]})",
                           }));
}

INSTANTIATE_TEST_SUITE_P(FailedPings, AnnouncementTest, ::testing::Values("500", "not JSON"));

// Nothing of a ping's answer is read: an empty one announces the set, which
// later listings of the same conversations do not send again.
TEST_F(CycleTest, AnEmptyAnswerAnnouncesTheListeningSet) {
  add({.alias = "dev-1"});
  quiet_reads();
  world_.service.script_always("conv-list", Reply::json_body(200, listing({summary("c1")})));
  world_.service.script_always("ping", Reply::raw(200, ""));
  run("dev-1");
  // Listings at 0, 8 and 16 s.
  std::size_t waited = 0;
  cycles(waited, 5, 4s);
  cycle_wait(++waited);
  EXPECT_EQ(world_.service.request_count("conv-list"), 3u);
  EXPECT_EQ(sent("ping"), (std::vector<json>{{{"listening", {"c1"}}}}));
}

TEST_F(CycleTest, AnAgentWithoutConversationsIsToldSo) {
  add({.alias = "dev-1"});
  run("dev-1");
  cycle_wait(1);
  EXPECT_EQ(world_.service.request_count("ping"), 0u);
  EXPECT_EQ(
      bodies("activity"),
      (std::vector<std::string>{
          R"({"action":"activity","alias":"dev-1","note":"sin conversaciones: agrégalo a una","state":"idle"})"}));
  EXPECT_EQ(world_.events.lines(),
            (std::vector<std::string>{"▶ dev-1 escucha todas sus conversaciones con echo."}));
  auto status = world_.events.statuses().back();
  EXPECT_EQ(status.state, RunnerState::idle);
  EXPECT_EQ(status.note, "sin conversaciones: agrégalo a una");
}

TEST_F(CycleTest, OneConversationOnlyWhenTheAgentIsBoundToIt) {
  add({.alias = "revisor", .model = "m", .conversation = "c1"});
  world_.service.add_conversation({.id = "c1", .title = "Uno", .members = {"revisor"}});
  world_.service.add_conversation({.id = "c2", .title = "Dos", .members = {"revisor"}});
  run("revisor");
  cycle_wait(1);
  EXPECT_EQ(world_.events.lines(), (std::vector<std::string>{"▶ revisor escucha «c1» con echo · m.",
                                                             "· se une a «Uno» (c1)."}));
  EXPECT_EQ(sent("ping"), (std::vector<json>{{{"listening", {"c1"}}}}));
  for (const auto& read : sent("conv-read")) EXPECT_EQ(read["id"], "c1");
  EXPECT_EQ(
      bodies("activity").back(),
      R"j({"action":"activity","alias":"revisor","note":"escucha 1 conversación(es)","state":"idle"})j");
}

TEST_F(CycleTest, AnAgentBoundToAConversationItIsNotInEndsForGood) {
  add({.alias = "revisor", .conversation = "c1"});
  world_.service.add_conversation({.id = "c2", .title = "Dos", .members = {"revisor"}});
  run("revisor");
  EXPECT_EQ(finish(), RunnerExit::Final);
  const std::string shown = "revisor no participa en «c1». Agrégalo a esa conversación. (HTTP 404)";
  EXPECT_EQ(
      world_.events.describe(),
      (std::vector<std::string>{"log info revisor ▶ revisor escucha «c1» con echo.",
                                "log error revisor ✖ " + shown, "status revisor error: " + shown}));
  EXPECT_EQ(sent("activity"), (std::vector<json>{{{"state", "error"}, {"note", shown}}}));
}

TEST_F(CycleTest, HowARunEnds) {
  struct Case {
    std::string name;
    std::string action;
    Reply reply;
    RunnerExit exit;
  } cases[] = {
      {"join 500", "join", Reply::error(500, "Falla."), RunnerExit::Restart},
      {"join without answer", "join", Reply::dropped(), RunnerExit::Restart},
      {"join 402", "join", Reply::error(402, "Pago."), RunnerExit::Restart},
      {"join 401", "join", Reply::error(401, "Llave revocada."), RunnerExit::Final},
      {"join 403", "join", Reply::error(403, "No."), RunnerExit::Final},
      {"join 404", "join", Reply::error(404, "No existe."), RunnerExit::Final},
      {"conv-list 401", "conv-list", Reply::error(401, "Llave revocada."), RunnerExit::Final},
      {"conv-list 403", "conv-list", Reply::error(403, "No."), RunnerExit::Final},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.service.clear_scripts();
    world_.service.clear_requests();
    world_.events.clear();
    add({.alias = "dev-1"});
    world_.service.script(c.action, c.reply);
    run("dev-1");
    EXPECT_EQ(finish(), c.exit);
    auto statuses = world_.events.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().state, RunnerState::error);
    auto reports = sent("activity");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["state"], "error");
    EXPECT_EQ(reports.back()["note"], statuses.back().note);
    // The status precedes the report, which is the run's last request.
    EXPECT_EQ(world_.service.requests().back().action(), "activity");
  }
}

TEST_F(CycleTest, AMissingListingWithoutABindingIsWaitedOut) {
  std::size_t waited = 0;
  for (std::uint64_t every : {4, 30}) {
    SCOPED_TRACE(every);
    stop_ = StopSender();
    add({.alias = "dev-1", .everySecs = every});
    world_.service.script("conv-list", Reply::error(404, "No existe."));
    run("dev-1");
    EXPECT_EQ(cycle_wait(++waited), std::chrono::seconds(std::max<std::uint64_t>(every, 10)));
    EXPECT_EQ(world_.events.lines().back(), "✖ No existe. (HTTP 404)");
    EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
  }
}

// A listing answered but unreadable says nothing of the agent's conversations:
// read as an empty list, the agent would forget them with their cursors, then
// join them again from their first message and log every one again.
TEST_F(CycleTest, AnUnreadableListingKeepsTheConversationsAndIsTriedAgain) {
  world_.service.add_conversation({.id = "c1", .title = "Uno", .members = {"dev-1"}});
  auto note = [&] { return world_.service.add_message("c1", "ana", "nota para @nadie"); };
  auto echo = [](std::uint64_t seq) {
    return "[c1] #" + std::to_string(seq) + " ana: nota para @nadie";
  };
  note();
  const std::vector<std::pair<std::string, Reply>> faults = {
      {"not JSON", Reply::raw(200, "<html>Mantenimiento</html>", "text/html")},
      {"JSON without the list", Reply::json_body(200, {{"ok", true}})},
      {"cut in half", Reply::cut_model_answer()},
  };
  std::size_t waited = 0;
  for (const auto& [name, reply] : faults) {
    SCOPED_TRACE(name);
    world_.events.clear();
    world_.service.clear_requests();
    stop_ = StopSender();
    add({.alias = "dev-1"});
    // The run's first listing starts at the newest message, which it echoes.
    const std::uint64_t first = note();
    run("dev-1");
    // Listings at 0 and 8 s, the second one unreadable; passes every 4 s.
    cycles(waited, 1, 4s);
    cycle_wait(++waited);
    world_.service.script("conv-list", reply);
    world_.clock.advance(4s);
    EXPECT_EQ(cycle_wait(++waited), kMinErrorWait);
    const std::uint64_t later = note();
    world_.clock.advance(kMinErrorWait);
    cycle_wait(++waited);

    EXPECT_EQ(world_.service.request_count("conv-list"), 3u);
    for (const auto& read : sent("conv-read"))
      EXPECT_NE(json_str(read, "after"), "0") << read.dump();
    auto lines = world_.events.lines();
    auto count = [&](const std::string& line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count("· se une a «Uno» (c1)."), 1);
    EXPECT_EQ(count(echo(first)), 1);
    EXPECT_EQ(count(echo(later)), 1);
    EXPECT_EQ(count("✖ Respuesta inesperada del servidor. (HTTP 200)"), 1);
    EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
  }
}

// An empty answer where the run needs one (the listing, a read, the new
// message's seq) fails the cycle with the status it came with: a 204 is not
// logged as a 200. The post's answer is kept, which its line says.
TEST_F(CycleTest, AnEmptyAnswerIsLoggedWithTheStatusItCameWith) {
  world_.service.add_conversation({.id = "c1", .title = "Uno", .members = {"dev-1"}});
  world_.service.add_message("c1", "ana", "@dev-1 revisa esto");
  std::size_t waited = 0;
  for (const std::string action : {"conv-list", "conv-read", "conv-post"}) {
    for (int status : {204, 200}) {
      SCOPED_TRACE(action + " " + std::to_string(status));
      world_.events.clear();
      world_.service.script(action, Reply::raw(status, ""));
      stop_ = StopSender();
      add({.alias = "dev-1"});
      run("dev-1");
      EXPECT_EQ(cycle_wait(++waited), kMinErrorWait);
      EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
      EXPECT_EQ(world_.service.request_count(action), 1u);
      world_.service.clear_requests();
      auto lines = world_.events.lines();
      std::string line =
          "✖ Respuesta inesperada del servidor. (HTTP " + std::to_string(status) + ")";
      if (action == "conv-post")
        line += " · la respuesta a #1 en «Uno» se enviará de nuevo pasados al menos 10 s.";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    }
  }
}

TEST_F(CycleTest, AConversationThatTurnsAwayIsNotedAtEachPass) {
  add({.alias = "dev-1"});
  world_.service.script_always("conv-list",
                               Reply::json_body(200, listing({summary("c1", "3", 5)})));
  world_.service.script_always("conv-read", Reply::error(404, "No participas."));
  run("dev-1");
  std::size_t waited = 0;
  cycles(waited, 1, 4s);  // the second pass comes 4 s later, before a new listing
  cycle_wait(2);
  auto lines = world_.events.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "· ya no participa en «T-c1»."), 2);
  EXPECT_EQ(world_.service.request_count("conv-list"), 1u);
}

// A conversation that leaves the listing while the agent's answer to it is
// kept takes that answer with it: the agent is reported waiting, as after any
// other turn, instead of being left delivering for good.
TEST_F(CycleTest, AnAnswerKeptForAConversationThatLeftTheListingEndsItsTurn) {
  add({.alias = "r1"});
  world_.service.add_conversation({.id = "c1", .title = "C", .members = {"r1"}});
  world_.service.add_message("c1", "ana", "@r1 revisa esto");
  world_.service.script_always("conv-post", Reply::error(500, "Error interno."));
  run("r1");
  EXPECT_EQ(cycle_wait(1), kMinErrorWait);
  ASSERT_EQ(world_.service.agent("r1")->activity, "replying");
  world_.service.script_always("conv-list", Reply::json_body(200, listing(json::array())));
  world_.clock.advance(kMinErrorWait);
  cycle_wait(2);

  EXPECT_EQ(world_.service.request_count("conv-post"), 1u);
  const auto status = world_.events.statuses().back();
  EXPECT_EQ(status.state, RunnerState::idle);
  EXPECT_EQ(status.note, "respuesta a #1 sin entregar; ya no participa");
  EXPECT_EQ(sent("activity").back(),
            (json{{"state", "idle"}, {"note", "respuesta a #1 sin entregar; ya no participa"}}));
  EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
}

// A conversation whose reads fail leaves the cycle's passes at that failure,
// and the next cycle begins with the conversation after it: while the service
// cannot answer one conversation, the agent still reads every other one within
// two cycles, and no cycle reads a conversation twice or goes on after a
// failure.
TEST_F(CycleTest, AFailingConversationKeepsNoOtherFromItsTurn) {
  const std::vector<std::string> ids = {"c1", "c2", "c3", "c4"};
  for (const auto& id : ids)
    world_.service.add_conversation({.id = id, .title = "T-" + id, .members = {"dev-1"}});
  const Reply server_error = Reply::error(500, "Falla.");
  const Reply without_messages = Reply::json_body(200, {{"conversation", {{"state", "open"}}}});
  struct Case {
    std::string name;
    std::set<std::string> failing;  // their reads always fail
    std::string failing_once;       // its first read fails
    Reply fault;
  } cases[] = {
      {"the first for good", {"c1"}, "", server_error},
      {"a middle one for good", {"c2"}, "", without_messages},
      {"the last for good", {"c4"}, "", server_error},
      {"all of them for good", {"c1", "c2", "c3", "c4"}, "", server_error},
      {"the first once", {}, "c1", server_error},
  };
  constexpr std::size_t kCycles = 6;
  std::size_t waited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.service.clear_scripts();
    world_.service.clear_requests();
    for (const auto& id : c.failing) world_.service.script_always_for("conv-read", id, c.fault);
    if (!c.failing_once.empty()) world_.service.script_for("conv-read", c.failing_once, c.fault);
    stop_ = StopSender();
    add({.alias = "dev-1"});
    run("dev-1");

    // Each cycle's reads, in order, and which of them passed.
    std::vector<std::vector<std::string>> read(kCycles);
    std::vector<std::set<std::string>> passed(kCycles);
    std::size_t seen = 0;
    bool once_failed = false;
    for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
      const Clock::duration pause = cycle_wait(++waited);
      auto reads = sent("conv-read");
      for (; seen < reads.size(); ++seen) {
        const std::string id = json_str(reads[seen], "id");
        read[cycle].push_back(id);
        const bool fails = c.failing.contains(id) || (id == c.failing_once && !once_failed);
        if (id == c.failing_once) once_failed = true;
        if (!fails) passed[cycle].insert(id);
      }
      if (cycle + 1 < kCycles) world_.clock.advance(pause);
    }
    EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);

    std::set<std::string> ever_read;
    for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
      const auto& reads = read[cycle];
      ASSERT_FALSE(reads.empty());
      ever_read.insert(reads.begin(), reads.end());
      // Each conversation once at most, and nothing after a failed read.
      EXPECT_EQ(std::set<std::string>(reads.begin(), reads.end()).size(), reads.size());
      for (std::size_t i = 0; i + 1 < reads.size(); ++i)
        EXPECT_TRUE(passed[cycle].contains(reads[i])) << reads[i] << " failed before the end";
      if (cycle == 0) continue;
      for (const auto& id : ids) {
        if (c.failing.contains(id)) continue;
        EXPECT_TRUE(passed[cycle - 1].contains(id) || passed[cycle].contains(id))
            << id << " had no pass in two cycles";
      }
    }
    // Failing or not, every conversation is read in turn.
    EXPECT_EQ(ever_read, std::set<std::string>(ids.begin(), ids.end()));
  }
}

// The reason stays in the log (the status soon says "stopped") and goes back
// to the supervisor, which keeps it as the stopped agent's note.
TEST_F(CycleTest, AnAgentThatCannotStartSaysWhyInItsLogAndAsksNothing) {
  test::FakeAgents agents;
  agents.uninstall("claude");
  struct Case {
    std::string name;
    AgentConfig agent;
    std::string server;
    std::string why;
  } cases[] = {
      {"a bad server",
       {.alias = "dev-1", .provider = "echo"},
       "ftp://orquestador",
       "El servidor debe usar https:// (http:// solo en localhost)."},
      {"an unreadable server",
       {.alias = "dev-2", .provider = "echo"},
       "http://[::1",
       "La URL del servidor no es válida."},
      {"claude not on PATH",
       {.alias = "dev-3", .provider = "claude"},
       "",
       "No encuentro «claude» en esta PC. Instálalo o revisa el PATH."},
      {"no folder to read",
       {.alias = "dev-4", .provider = "codex", .mode = "read"},
       "",
       "Para leer archivos, autoriza al menos una carpeta."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.events.clear();
    add(c.agent);
    world_.service.clear_requests();
    run(c.agent.alias, c.server);
    const RunOutcome end = outcome();
    EXPECT_EQ(end.exit, RunnerExit::Final);
    EXPECT_EQ(end.start_failure, c.why);
    EXPECT_EQ(world_.events.describe(),
              (std::vector<std::string>{"log error " + c.agent.alias + " ✖ " + c.why,
                                        "status " + c.agent.alias + " error: " + c.why}));
    EXPECT_EQ(world_.service.request_count(), 0u);
  }
}

TEST_F(CycleTest, AHandEditedPaceIsHeldWithinItsLimits) {
  std::size_t waited = 0;
  for (auto [every, pace] : {std::pair<std::uint64_t, Clock::duration>{0, 2s}, {500, 120s}}) {
    SCOPED_TRACE(every);
    stop_ = StopSender();
    add({.alias = "dev-1", .everySecs = every, .timeoutSecs = 0});
    run("dev-1");
    EXPECT_EQ(cycle_wait(++waited), pace);
    EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
  }
}

TEST_F(CycleTest, TheHeartbeatPingsEveryFortySecondsWithNothingButItsName) {
  add({.alias = "dev-1", .everySecs = 120});
  run("dev-1");
  cycle_wait(1);
  ASSERT_TRUE(heartbeat_waiting());
  world_.clock.advance(39s);
  EXPECT_EQ(world_.service.request_count("ping"), 0u);
  world_.clock.advance(1s);
  ASSERT_TRUE(world_.service.await_requests("ping", 1));
  EXPECT_EQ(bodies("ping"), std::vector<std::string>{R"({"action":"ping","alias":"dev-1"})"});
  EXPECT_EQ(world_.service.requests_for("ping")[0].header("Authorization"), "Bearer " + key_);
  EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
  world_.clock.advance(200s);
  EXPECT_EQ(world_.service.request_count("ping"), 1u);
}

TEST_F(CycleTest, AStopEndsTheRunAtItsNextCheck) {
  add({.alias = "dev-1"});
  run("dev-1");
  cycle_wait(1);
  world_.service.clear_requests();
  EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
  EXPECT_EQ(world_.events.lines().back(), "■ Runner detenido.");
  auto status = world_.events.statuses().back();
  EXPECT_EQ(status.state, RunnerState::offline);
  EXPECT_EQ(status.note, "detenido");
  EXPECT_EQ(bodies("activity"),
            std::vector<std::string>{R"({"action":"activity","alias":"dev-1","state":"offline"})"});
  EXPECT_EQ(world_.service.request_count(), 1u);
}

TEST_F(CycleTest, AClosedChannelCountsAsAStopInTheWaits) {
  add({.alias = "dev-1"});
  run("dev-1");
  cycle_wait(1);
  stop_.close();
  EXPECT_EQ(finish(), RunnerExit::Stopped);
}

TEST_F(CycleTest, AStopDuringAProviderRunTakesEffectRightAfterThatPass) {
  OllamaHere ollama;
  ollama.server.set_generate({200, json_dump(json{{"response", "Hecho."}})});
  ollama.server.hold_generate();
  add({.alias = "dev-1", .provider = "ollama"});
  for (std::string id : {"c1", "c2"}) {
    world_.service.add_conversation({.id = id, .title = "T-" + id, .members = {"dev-1"}});
    world_.service.add_message(id, "ana", "@dev-1 revisa esto, por favor");
  }
  run("dev-1");
  ASSERT_TRUE(ollama.server.await_requests(1));  // the first turn is under way
  stop_.stop();
  ollama.server.release_generate();
  EXPECT_EQ(finish(), RunnerExit::Stopped);

  auto posts = sent("conv-post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["id"], "c1");
  EXPECT_EQ(posts[0]["text"], "Hecho.");
  for (const auto& read : sent("conv-read")) EXPECT_EQ(read["id"], "c1");  // c2 is not passed
  EXPECT_EQ(world_.events.lines().back(), "■ Runner detenido.");
  auto status = world_.events.statuses().back();
  EXPECT_EQ(status.state, RunnerState::offline);
  EXPECT_EQ(status.note, "detenido");
  EXPECT_EQ(sent("activity").back(), (json{{"state", "offline"}}));
  const auto pings = world_.service.request_count("ping");
  world_.clock.advance(200s);
  EXPECT_EQ(world_.service.request_count("ping"), pings);
}

// How the service fails r1's posts, and what the failure says in the log.
struct PostFault {
  std::string name;
  Reply reply;
  std::string shown;

  friend void PrintTo(const PostFault& fault, std::ostream* out) { *out << fault.name; }
};

// r1 (echo) in «C», with the mention "@r1 dos" (#3) unanswered when its run
// starts; every post fails while reads work. The answer made once is kept and
// posted again at waits that double from 10 s up to a minute.
class FailingPostsTest : public CycleTest, public ::testing::WithParamInterface<PostFault> {
 protected:
  void SetUp() override {
    add({.alias = "r1"});
    world_.service.add_conversation({.id = "c1", .title = "C", .members = {"r1"}});
    world_.service.add_message("c1", "ana", "@r1 uno");
    world_.service.add_message("c1", "r1", "respuesta a uno");
    world_.service.add_message("c1", "ana", "@r1 dos");
    world_.service.script_always("conv-post", GetParam().reply);
    run("r1");
  }
  // Lets the run's cycles pass, each waited for, until the next one would
  // come at `until` into the run or later, or until `done` holds after one:
  // nothing of the run happens between two calls. The run time of every post
  // is added to `posted_at_`.
  template <typename Done>
  void cycles_until(Clock::duration until, Done done) {
    for (;;) {
      if (waited_ > 0) {
        if (done() || elapsed_ + pause_ >= until) return;
        world_.clock.advance(pause_);
        elapsed_ += pause_;
      }
      pause_ = cycle_wait(++waited_);
      while (posted_at_.size() < world_.service.request_count("conv-post"))
        posted_at_.push_back(elapsed_);
    }
  }
  void cycles_until(Clock::duration until) {
    cycles_until(until, [] { return false; });
  }
  // The answers to #3 that landed.
  std::size_t answers() {
    std::size_t found = 0;
    const auto conversation = world_.service.conversation("c1");
    for (const auto& m : conversation->messages)
      if (m.from == "r1" && m.key == "r1-r1-s3") ++found;
    return found;
  }
  std::vector<std::string> failure_lines() {
    std::vector<std::string> found;
    for (const auto& line : world_.events.lines())
      if (line.starts_with("✖")) found.push_back(line);
    return found;
  }

  std::size_t waited_ = 0;
  Clock::duration elapsed_{};  // run time of the cycle the run last ended
  Clock::duration pause_{};    // that cycle's pause, not yet let pass
  std::vector<Clock::duration> posted_at_;
};

// Each post comes at the first cycle once its wait is over: a cycle whose
// post failed pauses kMinErrorWait (10 s), every other the pace (4 s).
TEST_P(FailingPostsTest, ThirtyMinutesCostOneRunAndAPostAMinute) {
  constexpr Clock::duration kPace = 4s;
  cycles_until(30min);
  EXPECT_EQ(answers(), 0u);
  // Posts at 0, 10, 32, 74 and 136 s, then every 62 s up to 1748 s.
  EXPECT_EQ(posted_at_.size(), 31u);
  world_.service.clear_scripts();
  cycles_until(40min, [&] { return answers() > 0; });
  const auto landed_at = elapsed_;
  cycles_until(45min);
  EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);

  // The waits double from 10 s to a minute, each post one cycle after its
  // wait at most; the answer lands at the first post once posts work, and
  // nothing is posted after it.
  EXPECT_EQ(posted_at_.size(), 32u);
  EXPECT_EQ(posted_at_.back(), landed_at);
  const auto secs = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  const std::int64_t waits[] = {10, 20, 40, 60};
  for (std::size_t post = 1; post < posted_at_.size(); ++post) {
    SCOPED_TRACE("post " + std::to_string(post + 1) + " at " +
                 std::to_string(secs(posted_at_[post])) + " s");
    const std::int64_t wait = waits[std::min(post, std::size(waits)) - 1];
    const std::int64_t gap = secs(posted_at_[post] - posted_at_[post - 1]);
    EXPECT_GE(gap, wait);
    EXPECT_LT(gap, wait + secs(kPace));
  }
  const auto lines = world_.events.lines();
  const auto count = [&](std::string_view line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count("◆ pensando la respuesta a #3 en «C»…"), 1);
  EXPECT_EQ(answers(), 1u);
  EXPECT_EQ(count("✔ entregó #4 en «C»."), 1);
}

// Every failed post of the kept answer, the first included, says on its ✖
// line when the answer goes again.
TEST_P(FailingPostsTest, EachFailedPostSaysWhenTheAnswerGoesAgain) {
  // The wait each failed post announces, in the order of the posts.
  const int waits[] = {10, 20, 40, 60, 60};
  cycles_until(10min, [&] { return posted_at_.size() >= std::size(waits); });
  EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);
  std::vector<std::string> expected;
  for (const int wait : waits)
    expected.push_back("✖ " + GetParam().shown +
                       " · la respuesta a #3 en «C» se enviará de nuevo pasados al menos " +
                       std::to_string(wait) + " s.");
  EXPECT_EQ(failure_lines(), expected);
}

// Reads of «C» that fail between two posts put the next one off by their
// pauses: each failed post announces the least wait before the next, which
// holds however many reads fail, where a wait announced as exact would not.
TEST_P(FailingPostsTest, TheAnnouncedWaitHoldsWhenFailedReadsComeBetween) {
  // The cycles (counting from 1) whose read of «C» fails.
  const std::set<std::size_t> failing_reads = {3, 4, 5, 8, 11, 12};
  const std::string notice = " · la respuesta a #3 en «C» se enviará de nuevo pasados al menos ";
  std::vector<std::pair<Clock::duration, std::chrono::seconds>> announced;  // when, the wait
  std::size_t seen_lines = 0;
  for (std::size_t cycle = 1; elapsed_ < 6min; ++cycle) {
    if (failing_reads.contains(cycle))
      world_.service.script_for("conv-read", "c1", Reply::error(502, "Sin pasarela."));
    if (cycle > 1) {
      world_.clock.advance(pause_);
      elapsed_ += pause_;
    }
    pause_ = cycle_wait(++waited_);
    while (posted_at_.size() < world_.service.request_count("conv-post"))
      posted_at_.push_back(elapsed_);
    const auto lines = world_.events.lines();
    for (; seen_lines < lines.size(); ++seen_lines) {
      const std::string& line = lines[seen_lines];
      const auto at = line.find(notice);
      if (at == std::string::npos) continue;
      EXPECT_EQ(line.substr(0, at), "✖ " + GetParam().shown);
      EXPECT_TRUE(line.ends_with(" s.")) << line;
      const std::string secs = line.substr(at + notice.size());
      announced.emplace_back(elapsed_, std::chrono::seconds(std::stoi(secs)));
    }
  }
  EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);

  // Every post but the first was announced, and came no sooner than said.
  ASSERT_GE(posted_at_.size(), 5u);
  ASSERT_EQ(announced.size(), posted_at_.size());
  bool put_off = false;
  for (std::size_t post = 1; post < posted_at_.size(); ++post) {
    const auto [when, wait] = announced[post - 1];
    SCOPED_TRACE("post " + std::to_string(post + 1));
    EXPECT_GE(posted_at_[post] - when, wait);
    if (posted_at_[post] - when >= wait + kMinErrorWait) put_off = true;
  }
  // Failed reads did put a post off past its wait and the next pause.
  EXPECT_TRUE(put_off);
}

INSTANTIATE_TEST_SUITE_P(
    ServerErrorOrNoAnswer, FailingPostsTest,
    ::testing::Values(
        PostFault{"server_error", Reply::error(500, "Error interno."), "Error interno. (HTTP 500)"},
        PostFault{"no_answer", Reply::dropped(), "No se pudo contactar el servidor."}),
    [](const ::testing::TestParamInfo<PostFault>& info) { return info.param.name; });

// Lets the cycles of the run under way pass, each waited for, until `done`
// holds after one or `limit` of run time has gone by, and gives the pause the
// run then waits in; `waited` counts the pauses of every run of the test.
template <typename Done>
Clock::duration CycleTest::cycles_while(std::size_t& waited, Clock::duration limit, Done done) {
  Clock::duration elapsed{};
  for (;;) {
    const Clock::duration pause = cycle_wait(++waited);
    if (done() || elapsed + pause >= limit) return pause;
    world_.clock.advance(pause);
    elapsed += pause;
  }
}

// How a kept answer to "@{alias} dos" (#3) in «C» comes to be dropped, after
// how many failed posts, and what the log and the state then say.
struct DropCase {
  std::string name;
  std::size_t failed_posts;  // 1: on its way; 4: late
  std::function<void(test::FakeService&, const std::string& id, const std::string& alias)> change;
  std::string line;         // the drop's log line
  std::string status;       // the last status, as described (its start)
  std::size_t posts_after;  // posts once the service takes them again
};

// An answer kept while its posts fail ends unsent when the conversation no
// longer takes it: the log, whose last failure said it would go again, says
// that it will not, and nothing after that promises it again.
TEST_F(CycleTest, ADroppedAnswerSaysSoInTheLogAndIsNotPromisedAgain) {
  const std::string dropped = "· respuesta a #3 en «C» sin entregar; ";
  const std::vector<DropCase> cases = {
      {"decided", 1,
       [](test::FakeService& s, const std::string& id, const std::string&) {
         s.set_conversation_state(id, "closed");
       },
       dropped + "espera a una persona.", "idle: respuesta a #3 sin entregar; espera a una persona",
       0},
      {"out of turns", 1,
       [](test::FakeService& s, const std::string& id, const std::string&) {
         s.add_message(id, "r9", "nota");
         s.add_message(id, "r9", "otra nota");
       },
       dropped + "espera a una persona.", "idle: respuesta a #3 sin entregar; espera a una persona",
       0},
      {"left the listing", 1,
       [](test::FakeService& s, const std::string&, const std::string&) {
         s.script_always("conv-list", Reply::json_body(200, listing(json::array())));
       },
       dropped + "ya no participa.", "idle: respuesta a #3 sin entregar; ya no participa", 0},
      {"replaced by a newer mention", 4,
       [](test::FakeService& s, const std::string& id, const std::string& alias) {
         s.add_message(id, "ana", "@" + alias + " tres");
       },
       dropped + "hay un mensaje más nuevo que responder.", "idle: entregó #", 1},
      {"a new round", 1,
       [](test::FakeService& s, const std::string& id, const std::string&) { s.open_round(id); },
       dropped + "empezó una ronda nueva.", "idle: entregó #", 1},
  };
  std::size_t waited = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent and conversation each time, so no earlier run's is listed.
    const std::string alias = "r" + std::to_string(++n);
    const std::string id = "c" + std::to_string(n);
    world_.service.clear_scripts();
    world_.service.clear_requests();
    world_.events.clear();
    stop_ = StopSender();
    add({.alias = alias});
    world_.service.add_conversation({.id = id, .title = "C", .members = {alias}, .max_turns = 2});
    world_.service.add_message(id, "ana", "@" + alias + " uno");
    world_.service.add_message(id, alias, "respuesta a uno");
    world_.service.add_message(id, "ana", "@" + alias + " dos");
    world_.service.script_always("conv-post", Reply::error(500, "Error interno."));
    run(alias);
    const auto posts = [&] { return world_.service.request_count("conv-post"); };
    const auto pause = cycles_while(waited, 5min, [&] { return posts() >= c.failed_posts; });
    ASSERT_EQ(posts(), c.failed_posts);
    world_.service.clear_scripts();
    c.change(world_.service, id, alias);
    world_.clock.advance(pause);
    cycles_while(waited, 3min, [] { return false; });
    EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);

    EXPECT_EQ(posts(), c.failed_posts + c.posts_after);
    const auto lines = world_.events.lines();
    const auto drop = std::find(lines.begin(), lines.end(), c.line);
    if (drop == lines.end()) {
      ADD_FAILURE() << "no line «" << c.line << "»";
      continue;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
    const auto promise = [](const std::string& line) {
      return line.find("se enviará de nuevo") != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(lines.begin(), drop, promise));
    EXPECT_TRUE(std::none_of(drop, lines.end(), promise));
    std::vector<std::string> statuses;
    for (const auto& event : world_.events.describe())
      if (event.starts_with("status ")) statuses.push_back(event);
    // The last status before the stop's own.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_TRUE(statuses[statuses.size() - 2].starts_with("status " + alias + " " + c.status))
        << statuses[statuses.size() - 2];
  }
}

// r1 has answers kept in «Uno» and «Dos», whose posts fail. When the one in
// «Uno» is dropped, the agent is not reported idle: its answer in «Dos» still
// fails, and the agent is shown doing what that answer had it doing.
TEST_F(CycleTest, ADropDoesNotShowTheAgentIdleWhileAnotherAnswerStillFails) {
  struct Case {
    std::string name;
    std::size_t failed_posts;  // of the answer in «Dos», before the drop
    bool leaves;               // «Uno» leaves the listing, else it is decided
    std::string line;          // the drop's line
    std::string shown;         // the status the drop reports
  };
  const std::string on_its_way = "replying: entrega respuesta a #1";
  const std::string late = "error: Error interno. (HTTP 500)";
  const std::string waits = "· respuesta a #1 en «Uno» sin entregar; espera a una persona.";
  const std::string left = "· respuesta a #1 en «Uno» sin entregar; ya no participa.";
  const Case cases[] = {
      {"decided, the other on its way", 1, false, waits, on_its_way},
      {"decided, the other late", 4, false, waits, late},
      {"left, the other on its way", 1, true, left, on_its_way},
      {"left, the other late", 4, true, left, late},
  };
  std::size_t waited = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alias = "r" + std::to_string(++n);
    // Passed in this order: «Uno», then «Dos».
    const std::string one = "a" + std::to_string(n);
    const std::string two = "b" + std::to_string(n);
    world_.service.clear_scripts();
    world_.service.clear_requests();
    world_.events.clear();
    stop_ = StopSender();
    add({.alias = alias});
    world_.service.add_conversation({.id = one, .title = "Uno", .members = {alias}});
    world_.service.add_conversation({.id = two, .title = "Dos", .members = {alias}});
    world_.service.add_message(one, "ana", "@" + alias + " revisa esto");
    world_.service.add_message(two, "ana", "@" + alias + " y esto");
    world_.service.script_always("conv-post", Reply::error(500, "Error interno."));
    run(alias);
    const auto posts_to = [&](const std::string& conversation) {
      return std::ranges::count_if(sent("conv-post"), [&](const json& post) {
        return json_str(post, "id") == conversation;
      });
    };
    const auto pause = cycles_while(waited, 10min, [&] {
      return posts_to(one) >= 1 && posts_to(two) >= static_cast<long>(c.failed_posts);
    });
    ASSERT_EQ(posts_to(two), static_cast<long>(c.failed_posts));
    world_.events.clear();
    if (c.leaves) {
      world_.service.script_always("conv-list", Reply::json_body(200, listing({summary(two)})));
    } else {
      world_.service.set_conversation_state(one, "closed");
    }
    world_.clock.advance(pause);
    cycles_while(waited, 2min, [&] {
      const auto lines = world_.events.lines();
      return std::ranges::find(lines, c.line) != lines.end();
    });
    EXPECT_EQ(stop_and_finish(), RunnerExit::Stopped);

    const auto events = world_.events.describe();
    const auto drop = std::ranges::find(events, "log info " + alias + " " + c.line);
    ASSERT_NE(drop, events.end()) << "no line «" << c.line << "»";
    const auto shown = std::find_if(
        drop, events.end(), [](const std::string& event) { return event.starts_with("status "); });
    ASSERT_NE(shown, events.end());
    EXPECT_EQ(*shown, "status " + alias + " " + c.shown);
    EXPECT_EQ(std::count_if(drop, events.end(),
                            [&](const std::string& event) {
                              return event.starts_with("status " + alias + " idle");
                            }),
              0);
  }
}

}  // namespace
}  // namespace tw
