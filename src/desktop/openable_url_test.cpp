#include "desktop/openable_url.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(OpenableUrl, OpensWebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/link?code=ABC", true},
      {"http://example.com", true},
      {"HTTPS://Example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+34600000000", true},
      // No host, or not an absolute web address.
      {"https://", false},
      {"https:example.com", false},
      {"http:///path", false},
      {"mailto:", false},
      // Schemes that could run or reveal something locally.
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"tamberlowick://localhost/index.html", false},
      {"smb://server/share", false},
      {"/relative/path", false},
      {"", false},
      // Spaces and control characters are never passed on.
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
  };
  for (const Case& c : cases) {
    const auto result = check_openable_url(c.url);
    EXPECT_EQ(result.has_value(), c.allowed) << c.url;
    if (!result) {
      EXPECT_EQ(result.error(), kUrlNotOpenable) << c.url;
    }
  }
}

}  // namespace
}  // namespace tw
