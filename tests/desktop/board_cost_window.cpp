// What the board costs in the real window: the program's WebKitGTK window
// (its dispatcher and core over the fake service, as the window tests run
// it) with the shell page and the board in its frame, measured by the CPU
// time of the web processes (utime + stime from /proc; the window's own
// thread beside it) against the same
// window on about:blank:
//   - at rest: a busy conversation (20 participants, none working, 14 events);
//   - 5 of them thinking in it;
//   - an instruction to all 20 cards: the messengers' frames per second, from
//     the page's own animation frames while a messenger walks;
//   - the first read of a conversation of 5,000 messages: the CPU seconds of
//     the web processes' main threads until the thread holds them all and
//     has been drawn, and until the older ones, which come in as plain
//     lines a few a frame after that, all hold their text.
// Prints one line per figure, then "figures " and the same as JSON for the
// script that runs it (tests/desktop/board_cost_bench.py). Needs a display
// and a session bus.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "page_window.h"
#include "support/linked_computer.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusy = "banco-de-pruebas";
constexpr const char* kLong = "hilo-largo";
constexpr int kParticipants = 20;
constexpr int kThinking = 5;
constexpr int kLongMessages = 5000;

const std::string kFrame = "document.getElementById('con-cuenta').contentWindow";
const std::string kBoard = kFrame + ".document";

// Clock ticks of a /proc stat line: utime + stime, in seconds; negative
// when it cannot be read. `command` receives the name between parentheses.
double stat_seconds(const std::filesystem::path& stat, std::string* command = nullptr,
                    pid_t* parent = nullptr) {
  // One line; a process that ends between the open and the read leaves it
  // empty (the stream's read takes the failure, where a buffer iterator's
  // would throw).
  std::ifstream file(stat);
  std::string text;
  std::getline(file, text);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return -1;
  if (command) *command = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 13) return -1;
  if (parent) *parent = std::stoi(fields[1]);
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The web processes this program started (a navigation may move the page to
// a new one; the old one is counted too).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> family{getpid()};
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  std::vector<pid_t> web;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string command;
    pid_t parent = 0;
    if (stat_seconds(entry.path() / "stat", &command, &parent) < 0) continue;
    const pid_t pid = std::stoi(name);
    links.emplace_back(pid, parent);
    // comm is cut to 15 characters: "WebKitWebProces".
    if (command.rfind("WebKitWebProc", 0) == 0) web.push_back(pid);
  }
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& [pid, parent] : links)
      if (parent == family[i]) family.push_back(pid);
  }
  std::erase_if(
      web, [&](pid_t pid) { return std::find(family.begin(), family.end(), pid) == family.end(); });
  return web;
}

// CPU seconds of the web processes, every thread (painting and compositing
// included).
double web_process_seconds() {
  double total = 0;
  for (pid_t pid : web_processes())
    total += std::max(0.0, stat_seconds("/proc/" + std::to_string(pid) + "/stat"));
  return total;
}

// CPU seconds of the web processes' main threads: the pages' scripts, style
// and layout.
double web_main_thread_seconds() {
  double total = 0;
  for (pid_t pid : web_processes()) {
    const std::string id = std::to_string(pid);
    total += std::max(0.0, stat_seconds("/proc/" + id + "/task/" + id + "/stat"));
  }
  return total;
}

// CPU seconds of this program's main thread: the window's own side of the
// drawing (GTK and WebKit's user-interface part: what the web process hands
// over is put on the screen there).
double window_thread_seconds() {
  const std::string id = std::to_string(getpid());
  return std::max(0.0, stat_seconds("/proc/" + id + "/task/" + id + "/stat"));
}

std::string alias_of(int i) {
  return (i + 1 < 10 ? "agente-0" : "agente-") + std::to_string(i + 1);
}

struct Family {
  const char* provider;
  const char* model;
};
constexpr Family kFamilies[] = {{"claude", "haiku"},
                                {"codex", "gpt-5-codex"},
                                {"gemini", "gemini-2.5-pro"},
                                {"ollama", "llama3.1:8b"},
                                {"opencode", "deepseek-chat"}};

class BoardBench {
 public:
  explicit BoardBench(std::chrono::seconds window) : span_(window) {}

  void run() {
    seed();
    blank_ = rest_on("about:blank", false);
    report("about:blank", blank_);

    open_board_on(kBusy);
    const double rest = rest_on("", true);
    report("board at rest", rest);

    for (int i = 0; i < kThinking; ++i)
      service().set_activity(alias_of(i), "thinking", kBusy, 0, "revisando el plan");
    wait_for_cards("pensando", kThinking);
    const double thinking = rest_on("", true);
    report("5 agents thinking", thinking);
    for (int i = 0; i < kThinking; ++i) service().set_activity(alias_of(i), "idle", "", 0);
    wait_for_cards("pensando", 0);

    trips();
    first_read();

    std::printf(
        "figures {\"blank\":%.2f,\"rest\":%.2f,\"thinking\":%.2f,\"fps\":%.1f,"
        "\"tripsCpu\":%.2f,\"firstRead\":%.3f,\"textFilled\":%.3f,\"faults\":%zu}\n",
        blank_, rest, thinking, fps_, trips_cpu_, first_read_, filled_,
        window_.faults().faults().size());
    for (const auto& fault : window_.faults().faults())
      std::printf("page fault: %s: %s (%s)\n", fault.kind.c_str(), fault.text.c_str(),
                  fault.page.c_str());
  }

 private:
  FakeService& service() { return window_.service(); }

  // The page reads presence and ages with the real clock: the model clock
  // follows it, and everyone was seen just now.
  void catch_up() {
    const auto real_now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (real_now.count() > service().now())
      service().advance(std::chrono::seconds(real_now.count() - service().now()));
    for (int i = 0; i < kParticipants; ++i) service().set_seen(alias_of(i), 2);
  }

  void seed() {
    link_computer(service(), window_.state(), window_.credentials());
    catch_up();
    std::vector<std::string> members;
    for (int i = 0; i < kParticipants; ++i) {
      const Family& f = kFamilies[i % std::size(kFamilies)];
      service().add_agent(alias_of(i), f.provider, f.model);
      members.push_back(alias_of(i));
    }
    catch_up();
    service().add_conversation({.id = kBusy,
                                .title = "Banco de pruebas del mapa",
                                .kind = "debate",
                                .members = members,
                                .leader = alias_of(0),
                                .max_turns = 8});
    service().add_message(kBusy, "ana", "Revisad el plan de lanzamiento, por favor.");
    const char* types[] = {"message.created", "agent.thinking", "reply.delivered", "agent.idle"};
    for (int i = 0; i < 14; ++i) {
      const bool person = i % 4 == 0;
      service().add_event(kBusy, person ? "ana" : alias_of(i % kParticipants), types[i % 4],
                          i % 4 == 2 ? "proposal" : "", 600 - i * 10);
    }

    service().add_conversation({.id = kLong,
                                .title = "Hilo largo",
                                .kind = "group",
                                .members = {alias_of(0), alias_of(1), alias_of(2), alias_of(3)}});
    const char* kinds[] = {"message", "proposal", "message", "objection", "message"};
    for (int i = 0; i < kLongMessages; ++i) {
      std::string text = "Mensaje " + std::to_string(i + 1) +
                         ": revisamos el **plan** y la `configuración` del despliegue.";
      if (i % 25 == 0)
        text += "\n| paso | estado |\n|---|---|\n| carga | listo |\n| red | pendiente |";
      if (i % 40 == 0) text = "## Resumen " + std::to_string(i) + "\n" + text;
      service().add_message(kLong, i % 7 == 0 ? std::string("ana") : alias_of(i % 4), text,
                            kinds[i % 5]);
    }
  }

  // CPU use of the web processes, in percent of one core, over the span,
  // after the page has settled; an empty path stays on the page shown. A
  // conversation just drawn keeps WebKit busy for a few seconds more (about
  // two seconds at two cores under Xvfb, once), which is not its rest.
  double rest_on(const std::string& path, bool board) {
    if (!path.empty() && !window_.load(path)) fail("the page did not load: " + path);
    if (board) catch_up();
    pause(8s);
    const double before = web_process_seconds();
    const double window_before = window_thread_seconds();
    const auto start = Clock::now();
    pause(span_);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    window_share_ = 100.0 * (window_thread_seconds() - window_before) / seconds;
    return 100.0 * (web_process_seconds() - before) / seconds;
  }

  void open_board_on(const std::string& conversation) {
    if (!window_.load(kAppStartUri)) fail("the shell page did not load");
    const std::string select = kBoard + ".getElementById('conv')";
    if (!window_.wait_for("Array.from(" + select +
                          ".options).some(function (o) { return o.value === '" + conversation +
                          "'; })"))
      fail("the board did not list " + conversation);
    window_.evaluate("(function (select) { select.value = '" + conversation +
                     "'; select.dispatchEvent(new Event('change')); })(" + select + ")");
    wait_for_cards("tarjeta", kParticipants);
  }

  void wait_for_cards(const std::string& state, int count) {
    if (!window_.wait_for(kBoard + ".querySelectorAll('#tarjetas .tarjeta." + state +
                          "').length === " + std::to_string(count)))
      fail("the cards did not reach " + std::to_string(count) + " " + state);
  }

  // An instruction of the owner walks to every agent's card: frames are
  // counted by the page's own animation frames while a messenger is shown.
  void trips() {
    catch_up();
    pause(3s);
    window_.evaluate(
        "(function (w) { w.benchFrames = []; function tick(t) {"
        " if (w.document.querySelector('.mensajero:not([hidden])')) w.benchFrames.push(t);"
        " if (!w.benchStop) w.requestAnimationFrame(tick); } w.requestAnimationFrame(tick); })(" +
        kFrame + ")");
    const double before = web_process_seconds();
    const auto start = Clock::now();
    service().add_event(kBusy, "ana", "message.created", "message", 0);
    if (!window_.wait_for(kBoard + ".querySelector('.mensajero')", 10s))
      fail("no messenger walked");
    if (!window_.wait_for("!" + kBoard + ".querySelector('.mensajero')", 30s))
      fail("the messengers did not arrive");
    trips_cpu_ = 100.0 * (web_process_seconds() - before) /
                 std::chrono::duration<double>(Clock::now() - start).count();
    const json frames = window_.evaluate(
        "(function (w) { w.benchStop = true; return w.benchFrames; })(" + kFrame + ")");
    if (frames.is_array() && frames.size() > 1) {
      const double first = frames.front().get<double>();
      const double last = frames.back().get<double>();
      fps_ = last > first ? 1000.0 * static_cast<double>(frames.size() - 1) / (last - first) : 0;
    }
    std::printf("%-28s %6.1f frames/s   (web process %5.1f %% of a core while they walk)\n",
                "trips to 20 cards", fps_, trips_cpu_);
  }

  void first_read() {
    catch_up();
    pause(3s);
    const double before = web_main_thread_seconds();
    const double all_before = web_process_seconds();
    const auto start = Clock::now();
    window_.evaluate("(function (select) { select.value = '" + std::string(kLong) +
                     "'; select.dispatchEvent(new Event('change')); })(" + kBoard +
                     ".getElementById('conv'))");
    if (!window_.wait_for(kBoard + ".querySelectorAll('#hilo li.msg').length === " +
                              std::to_string(kLongMessages),
                          60s))
      fail("the long thread did not show");
    // Its layout and paint belong to the first read too.
    window_.evaluate(
        "(function (w) { w.benchDrawn = false; w.requestAnimationFrame(function () {"
        " w.requestAnimationFrame(function () { w.benchDrawn = true; }); }); })(" +
        kFrame + ")");
    window_.wait_for(kFrame + ".benchDrawn");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    first_read_ = web_main_thread_seconds() - before;
    std::printf(
        "%-28s %6.2f s of the web process's main thread (%.2f s wall, %.2f s of all its threads)\n",
        "first read of 5,000", first_read_, wall, web_process_seconds() - all_before);
    // The older messages' plain lines come in a few a frame once the read
    // has shown: until the last one has, and has been laid out.
    if (!window_.wait_for(kBoard + ".querySelectorAll('#hilo li.lejos:empty').length === 0 && (" +
                              kBoard + ".body.offsetHeight, true)",
                          60s))
      fail("the older messages did not get their text");
    const double filled_wall = std::chrono::duration<double>(Clock::now() - start).count();
    filled_ = web_main_thread_seconds() - before;
    std::printf("%-28s %6.2f s of the web process's main thread (%.2f s wall)\n",
                "  ... every message's text", filled_, filled_wall);
  }

  void report(const char* what, double percent) {
    std::printf("%-28s %6.1f %% of a core", what, percent);
    if (what != std::string("about:blank"))
      std::printf("   (%+.1f over about:blank)", percent - blank_);
    std::printf("   window's thread %.1f %%", window_share_);
    std::printf("\n");
    std::fflush(stdout);
  }

  void pause(std::chrono::milliseconds span) {
    window_.wait_until([] { return false; }, span);
  }

  [[noreturn]] void fail(const std::string& why) {
    std::printf("board bench: %s\n", why.c_str());
    std::fflush(stdout);
    _exit(1);
  }

  PageWindow window_;
  std::chrono::seconds span_;
  double blank_ = 0;
  double window_share_ = 0;  // of the last span
  double fps_ = 0;
  double trips_cpu_ = 0;
  double first_read_ = 0;
  double filled_ = 0;
};

}  // namespace
}  // namespace tw::test

int main(int argc, char** argv) {
  long seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(1L, std::atol(arg.c_str() + 10));
  }
  {
    tw::test::BoardBench bench{std::chrono::seconds(seconds)};
    bench.run();
  }
  std::fflush(stdout);
  // GTK and WebKit keep process-wide state to the end, as in the window tests.
  _exit(0);
}
