/*
 * Drives WebProcessRecovery through scripted runs of process ends at set offsets from one start
 * time. Each run checks the step every end returns and whether the object gave up. It then checks
 * restarted_page_uri on pairs of shown and start addresses. Every case gets a fresh recovery
 * object, so no count carries over between cases.
 */
#include "desktop/web_process_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using Step = WebProcessStep;
using End = WebProcessEnd;

// One scripted run: the ends go to ended() in order, and each must return the step at the same
// index.
struct Case {
  const char* name;
  // Each end: seconds after the first, and why.
  std::vector<std::pair<int, End>> ends;
  std::vector<Step> steps;
};

// Traced for "an old end falls out of the minute". At 61 s the end at 0 s is dropped, because 61 −
// 0 ≥ 60, which leaves 50 and 61: a count of two, so it reloads. At 100 s nothing is dropped (100
// − 50 = 50), the count reaches three and it gives up.
TEST(WebProcessRecovery, ReloadsUntilThePageEndsThreeTimesInAMinute) {
  const Case cases[] = {
      {"one crash", {{0, End::crashed}}, {Step::reload}},
      {"out of memory counts as an end",
       {{0, End::out_of_memory}, {5, End::out_of_memory}, {9, End::crashed}},
       {Step::reload, Step::reload, Step::give_up}},
      {"three within the minute, the fourth is left alone",
       {{0, End::crashed}, {1, End::crashed}, {59, End::crashed}, {300, End::crashed}},
       {Step::reload, Step::reload, Step::give_up, Step::nothing}},
      {"ends spread over more than a minute reload each time",
       {{0, End::crashed},
        {30, End::crashed},
        {60, End::crashed},
        {95, End::crashed},
        {200, End::crashed}},
       {Step::reload, Step::reload, Step::reload, Step::reload, Step::reload}},
      {"an old end falls out of the minute",
       {{0, End::crashed}, {50, End::crashed}, {61, End::crashed}, {100, End::crashed}},
       {Step::reload, Step::reload, Step::reload, Step::give_up}},
      {"the program's own ends neither reload nor count",
       {{0, End::by_program}, {1, End::crashed}, {2, End::by_program}, {3, End::crashed}},
       {Step::nothing, Step::reload, Step::nothing, Step::reload}},
  };
  // A fixed base: ended() only compares the differences between ends, so the offsets in each case
  // are all that matter.
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessRecovery recovery;
    std::vector<Step> steps;
    for (const auto& [at, why] : c.ends)
      steps.push_back(recovery.ended(why, start + std::chrono::seconds(at)));
    EXPECT_EQ(steps, c.steps);
    // gave_up() must be true exactly when some step was give_up, and a later nothing must leave it
    // set.
    EXPECT_EQ(recovery.gave_up(),
              std::find(c.steps.begin(), c.steps.end(), Step::give_up) != c.steps.end());
  }
}

// The query, whatever it held, is replaced by the one mark, and the fragment is kept as it was.
TEST(WebProcessRecovery, ThePageComesBackMarkedAsRestarted) {
  const struct {
    const char* shown;
    const char* start;
    const char* back;
  } cases[] = {
      {"tamberlowick://localhost/index.html", "tamberlowick://localhost/index.html",
       "tamberlowick://localhost/index.html?reiniciada"},
      // Restarted again: one mark, whatever query the page's address held,
      // and the fragment where the page keeps the person's place.
      {"tamberlowick://localhost/index.html?reiniciada&otra=1#vista=agentes&agente=dos",
       "tamberlowick://localhost/index.html",
       "tamberlowick://localhost/index.html?reiniciada#vista=agentes&agente=dos"},
      {"tamberlowick://localhost/index.html#vista=chat", "tamberlowick://localhost/index.html",
       "tamberlowick://localhost/index.html?reiniciada#vista=chat"},
      {"tamberlowick://localhost/index.html#?x", "tamberlowick://localhost/index.html",
       "tamberlowick://localhost/index.html?reiniciada#?x"},
      {"tamberlowick://localhost/prueba.html", "about:blank",
       "tamberlowick://localhost/prueba.html?reiniciada"},
      // Nothing of the app's shown (the blank page, no address yet): the first page.
      {"about:blank", "tamberlowick://localhost/index.html",
       "tamberlowick://localhost/index.html?reiniciada"},
      {"", "tamberlowick://localhost/index.html", "tamberlowick://localhost/index.html?reiniciada"},
      {"https://ejemplo.org/?reiniciada", "about:blank", "about:blank"},
  };
  // Traced for "#?x": the '#' comes before the '?', so the path is cut at the '#' and the '?'
  // stays inside the kept fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // When neither address is an app page, the start comes back as it is, unmarked, as the last
    // case shows with about:blank.
    EXPECT_EQ(restarted_page_uri(c.shown, c.start), c.back);
  }
}

}  // namespace
}  // namespace tw
