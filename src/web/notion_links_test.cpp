/*
 * Table-driven tests for the Notion link helpers. They check that the site base comes from the
 * first public-site URL with its host lower-cased. They check that page ids must be 32 lower-case
 * hex digits ending the path. They also check that rewriting touches only direct page links on
 * Notion hosts, and that case ids must be whole words.
 */
#include "web/notion_links.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(NotionLinks, SiteBase) {
  std::vector<std::string> urls = {"nada", "https://www.notion.so/x",
                                   "https://Acme.Notion.Site/P-1", "https://otra.notion.site/"};
  EXPECT_EQ(notion_site_base(urls), "https://acme.notion.site");
  // notion.site alone lacks the leading dot of the suffix.
  EXPECT_EQ(notion_site_base(std::vector<std::string>{"https://notion.site/x"}), std::nullopt);
  EXPECT_EQ(notion_site_base(std::vector<std::string>{}), std::nullopt);
}

TEST(NotionLinks, PageId) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  // The id is read from the path's last 32 characters, so a letter glued before it still counts.
  // Query text is not part of the path, and 31 digits fall short.
  const Case cases[] = {
      {"https://acme.notion.site/Plan-" + hex, id},
      {"https://acme.notion.site/" + hex + "/", id},
      {"https://acme.notion.site/" + hex + "//?v=1#x", id},
      {"https://acme.notion.site/x" + hex, id},
      {"https://acme.notion.site/0123456789ABCDEF0123456789ABCDEF", std::nullopt},
      {"https://acme.notion.site/" + hex.substr(1), std::nullopt},
      {"https://acme.notion.site/p?id=" + hex, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_page_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(notion_page_id(*url), c.id) << c.url;
  }
}

TEST(NotionLinks, RewritesLinksToNotionHosts) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string base = "https://acme.notion.site";
  struct Case {
    std::string text;
    std::string result;
  };
  // A link is rewritten only when the id segment follows the host directly, after an optional "p/"
  // and a title prefix. A workspace segment, upper-case hex, or a Notion host inside another
  // site's path leaves the text unchanged.
  const Case cases[] = {
      {"ver https://www.notion.so/Plan-de-pruebas-" + hex + "?pvs=4 ya",
       "ver https://acme.notion.site/" + hex + " ya"},
      // A workspace segment before the page is not a page link.
      {"https://www.notion.so/acme/Plan-" + hex, "https://www.notion.so/acme/Plan-" + hex},
      {"https://notion.so/p/" + hex, base + "/" + hex},
      {"(https://app.notion.com/" + hex + ")", "(" + base + "/" + hex + ")"},
      {"[x](https://www.notion.so/" + hex + "#abc]", "[x](" + base + "/" + hex + "]"},
      {"https://www.notion.so/ABCDEF" + hex.substr(6),
       "https://www.notion.so/ABCDEF" + hex.substr(6)},
      {"https://evil.example/www.notion.so/" + hex, "https://evil.example/www.notion.so/" + hex},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite_notion_page_links(c.text, base), c.result) << c.text;
}

TEST(NotionLinks, CaseIds) {
  // ABC-12 appears twice but is kept once. Two or four capitals, lower case, three digits and a
  // glued leading letter all fail the word-bounded pattern.
  EXPECT_EQ(
      find_case_ids("ABC-12 y XYZ-01, otra vez ABC-12; no: AB-12 ABCD-12 abc-12 ABC-123 XABC-12"),
      (std::set<std::string>{"ABC-12", "XYZ-01"}));
  // Parentheses count as word boundaries.
  EXPECT_EQ(find_case_ids("(QAS-07)"), (std::set<std::string>{"QAS-07"}));
}

}  // namespace
}  // namespace tw
