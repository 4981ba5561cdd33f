#include "desktop/navigation_rules.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(NavigationRules, AllowsOnlyTheAppOriginAndAnEmptyFrame) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"tamberlowick://localhost/index.html", true},
      {"tamberlowick://localhost/", true},
      {"tamberlowick://localhost", true},
      {"tamberlowick://localhost/orquestador.js?v=caida1#x", true},
      {"TAMBERLOWICK://LOCALHOST/index.html", true},
      {"about:blank", true},
      // Other hosts of the scheme, look-alikes and credentials in the authority.
      {"tamberlowick://localhost.evil.example/", false},
      {"tamberlowick://localhost:8080/", false},
      {"tamberlowick://user@localhost/", false},
      {"tamberlowick://evil/localhost", false},
      {"tamberlowick:localhost/index.html", false},
      {"tamberlowicks://localhost/", false},
      // Everything outside the app.
      {"https://example.com/", false},
      {"http://localhost/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>x</p>", false},
      {"about:srcdoc", false},
      {"about:blank#x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
  }
}

}  // namespace
}  // namespace tw
