#include "app/event_hub.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "control/logs.h"
#include "support/fake_clock.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tw {
namespace {

// Keeps what reached the page, in one list shared with the listeners so the
// order across both sides shows.
class RecordingPage final : public PageEvents {
 public:
  explicit RecordingPage(std::vector<std::string>& order) : order_(order) {}
  void emit(std::string_view event, std::string payload) noexcept override {
    order_.push_back("page " + std::string(event));
    payloads.push_back(std::move(payload));
  }
  std::vector<std::string> payloads;

 private:
  std::vector<std::string>& order_;
};

// 2026-12-13 07:03:09 UTC, and a little more.
std::chrono::system_clock::time_point said_at() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 13} + hours(7) + minutes(3) + seconds(9) + milliseconds(640);
}

TEST(EventHub, LogLinesReachTheListenersFirstAndStatusesOnlyThePage) {
  std::vector<std::string> order;
  std::vector<std::string> heard;
  test::FakeClock clock;
  clock.set_wall(said_at());
  EventHub hub(clock, {[&](std::string_view payload) {
                 order.push_back("listener");
                 heard.emplace_back(payload);
               }});
  RecordingPage page(order);

  hub.runner_log({"dev-1", "antes de la ventana", LogLevel::info});
  hub.attach_page(&page);
  hub.runner_log({"dev-1", "▶ hola", LogLevel::ok});
  hub.runner_status({"dev-1", RunnerState::thinking, "pensando"});
  hub.attach_page(nullptr);
  hub.runner_status({"dev-1", RunnerState::offline, "detenido"});

  EXPECT_EQ(order, (std::vector<std::string>{"listener", "listener", "page runner-log",
                                             "page runner-status"}));
  // Each line carries the time it was said.
  const std::string said =
      R"({"alias":"dev-1","line":"▶ hola","level":"ok","at":"2026-12-13T07:03:09Z"})";
  EXPECT_EQ(heard[1], said);
  EXPECT_EQ(page.payloads, (std::vector<std::string>{
                               said, R"({"alias":"dev-1","state":"thinking","note":"pensando"})"}));
}

// The word that the settings changed carries nothing: the page reads what
// changed through the configuration view, so no setting or key travels.
TEST(EventHub, SettingsChangesReachOnlyThePageAsAnEmptyObjectInTurn) {
  std::vector<std::string> order;
  test::FakeClock clock;
  EventHub hub(clock, {[&](std::string_view) { order.push_back("listener"); }});
  RecordingPage page(order);

  hub.config_changed();
  hub.attach_page(&page);
  hub.runner_status({"dev-1", RunnerState::offline, "detenido"});
  hub.config_changed();
  hub.runner_log({"dev-1", "▶ hola", LogLevel::info});

  EXPECT_EQ(order, (std::vector<std::string>{"page runner-status", "page config-changed",
                                             "listener", "page runner-log"}));
  EXPECT_EQ(page.payloads[1], "{}");
}

TEST(EventHub, PagePayloadsAreInertDataWhateverTheLineHolds) {
  const std::string lines[] = {
      "dijo \"hola\" y 'adiós'", "</script><script>alert(1)</script>",
      "uno\u2028dos\u2029tres",  "roto \xff\xfe fin",
      "\\\"); alert(1); (\"",    "<!-- a & b -->",
  };
  for (const auto& line : lines) {
    std::vector<std::string> order;
    RecordingPage page(order);
    test::FakeClock clock;
    EventHub hub(clock);
    hub.attach_page(&page);
    hub.runner_log({"dev-1", line, LogLevel::msg});
    ASSERT_EQ(page.payloads.size(), 1u);
    const std::string& payload = page.payloads[0];
    EXPECT_TRUE(is_valid_utf8(payload)) << line;
    for (std::string_view bad : {"<", ">", "&", "\u2028", "\u2029"})
      EXPECT_EQ(payload.find(bad), std::string::npos) << payload;
    auto parsed = json_parse(payload);
    ASSERT_TRUE(parsed) << payload;
    EXPECT_EQ((*parsed)["line"], utf8_lossy(line));
    EXPECT_EQ((*parsed)["alias"], "dev-1");
  }
}

// The store keeps the line with the time the page is told, whatever its own
// clock reads when it stores it.
TEST(EventHub, FeedsTheLogStoreOnTheEmittingThreadWithTheLinesTime) {
  test::FakeClock hub_clock;
  hub_clock.set_wall(said_at());
  test::FakeClock store_clock;
  store_clock.set_wall(said_at() + std::chrono::seconds(1));
  Logs logs(store_clock);
  EventHub hub(hub_clock, {[&logs](std::string_view payload) { logs.record(payload); }});
  hub.runner_log({"dev-1", "una </b> línea", LogLevel::info});
  hub.runner_status({"dev-1", RunnerState::idle, ""});
  EXPECT_EQ(logs.tail("dev-1", 10), std::vector<std::string>{"07:03:09Z una </b> línea"});
}

TEST(ScriptSafeJson, EscapesOnlyWhatScriptsOrMarkupCouldTakeForCode) {
  EXPECT_EQ(script_safe_json(R"({"a":"<b>&</b>"})"),
            R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e"})");
  EXPECT_EQ(script_safe_json("[\"\u2028\u2029\u2027\"]"), "[\"\\u2028\\u2029\u2027\"]");
  EXPECT_EQ(script_safe_json("{\"n\":1}"), "{\"n\":1}");
}

}  // namespace
}  // namespace tw
