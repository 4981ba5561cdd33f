#include "app/openable_url.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(OpenableUrl, OpensWebMailAndTelephoneAddressesOnly) {
  struct Case {
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/vincular?code=1", true},
      {"http://localhost:8080/", true},
      {"HTTPS://Example.com/", true},
      {"mailto:ana@example.com", true},
      {"MAILTO:ana@example.com", true},
      {"tel:+34600000000", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"tamberlowick://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"https://", false},
      {"http://", false},
      {"https://:443/", false},
      {"example.com", false},
      {"", false},
      {"mailto:ana@example.com\nbcc:x@example.com", false},
      {"https://example.com/\r\nx", false},
      {" https://example.com/", false},
  };
  for (const auto& c : cases) {
    auto result = openable_url(c.url);
    EXPECT_EQ(result.has_value(), c.opens) << c.url;
    if (!c.opens && !result) {
      EXPECT_EQ(result.error(), "Solo se abren direcciones http, https, mailto o tel.");
    }
  }
}

TEST(OpenableUrl, OpensWebAddressesInTheirNormalisedForm) {
  EXPECT_EQ(openable_url("HTTPS://Example.COM/a b"), "https://example.com/a%20b");
  EXPECT_EQ(openable_url("tel:+34 600"), "tel:+34 600");
}

}  // namespace
}  // namespace tw
