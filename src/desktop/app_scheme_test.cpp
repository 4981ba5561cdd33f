#include "desktop/app_scheme.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(AppRequestPath, KeepsPathAndQueryOfTheAppOriginOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"tamberlowick://localhost/index.html", "/index.html"},
      {"tamberlowick://localhost/orquestador.js?v=caida1", "/orquestador.js?v=caida1"},
      {"tamberlowick://localhost/a%20b/", "/a%20b/"},
      {"tamberlowick://localhost", "/"},
      {"tamberlowick://localhost?x=1", "/?x=1"},
      {"tamberlowick://localhost#top", "/#top"},
      {"tamberlowick://otro/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_request_path(c.uri), c.path) << c.uri;
  }
}

}  // namespace
}  // namespace tw
