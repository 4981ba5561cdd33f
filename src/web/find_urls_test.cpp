/*
 * Checks find_urls against a table of texts and the links each should give, and checks that a link
 * after an invalid UTF-8 byte is still found.
 */
#include "web/find_urls.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Urls = std::vector<std::string>;

TEST(FindUrls, FindsLowerCaseHttpsLinksAndTrimsPunctuation) {
  struct Case {
    std::string text;
    Urls urls;
  };
  const Case cases[] = {
      {"ver https://a.example/x. y (https://a.example/x)",
       {"https://a.example/x", "https://a.example/x"}},
      {"en `https://a.example/b` ya", {"https://a.example/b`"}},
      {"http://a.example HTTPS://a.example Https://a.example", {}},
      {"¿viste https://a.example/q?x=1?!.", {"https://a.example/q?x=1"}},
      {"<https://a.example/y>\"https://b.example\"'https://c.example'",
       {"https://a.example/y", "https://b.example", "https://c.example"}},
      {"[enlace](https://a.example/z)", {"https://a.example/z"}},
      {"https://a.example/ñ…", {"https://a.example/ñ…"}},
      {"https://a.example/x\u00A0y", {"https://a.example/x"}},
      {"https://", {}},
      {"https://.", {"https://"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_urls(c.text), c.urls) << c.text;
}

TEST(FindUrls, InvalidUtf8DoesNotHideLinks) {
  // 0xFF alone is invalid UTF-8, so the lossy path runs, and the link must come back unchanged.
  EXPECT_EQ(find_urls("\xFF https://a.example/x"), Urls{"https://a.example/x"});
}

}  // namespace
}  // namespace tw
