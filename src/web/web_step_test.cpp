/*
 * Drives gather_web_pages against a local test server. Its handler answers GETs from the pages map
 * by path and Notion page API POSTs from the notion map by the body's pageId, with 404 for
 * anything absent. Each test fills those maps and calls gather with the alias "revisor". It then
 * checks the returned notes and page blocks and, through paths() or the server's request count,
 * which requests went out. The request log accumulates within a test, so table-driven tests
 * compare only what each case added.
 */
#include "web/web_step.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/web_test_world.h"
#include "web/notion_reader.h"

namespace tw {
namespace {

using test::WebTestWorld;
using Texts = std::vector<std::string>;

json message(const std::string& from, const std::string& text, const std::string& kind = "agent") {
  return {{"from", from}, {"kind", kind}, {"text", text}};
}

const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kPageId = "01234567-89ab-cdef-0123-456789abcdef";

// Pages by path (GET, plain text) and Notion pages by id (the page API).
class WebStep : public ::testing::Test {
 protected:
  void SetUp() override {
    world.server.on_request([this](const httplib::Request& request, httplib::Response& response) {
      // The lock serialises the handler's reads of the maps.
      std::lock_guard lock(mutex);
      if (request.method == "POST" && request.path == NOTION_PAGE_API_PATH) {
        auto body = json_parse(request.body);
        // A body that does not parse, or names no stored id, gets 404.
        auto found = notion.find(body ? json_str(*body, "pageId") : "");
        if (found == notion.end()) {
          response.status = 404;
        } else {
          response.set_content(found->second.dump(), "application/json");
        }
        return;
      }
      auto found = pages.find(request.path);
      if (found == pages.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "text/plain; charset=utf-8");
    });
  }

  // Defaults to the large budget, no humans and no assignment.
  WebContext gather(const std::vector<json>& messages, std::size_t budget = PAGE_BUDGET,
                    const Texts& humans = {},
                    const std::optional<std::string>& assignment = std::nullopt) {
    return gather_web_pages(world.access(), "revisor", messages, humans, budget, assignment,
                            StopSignal{});
  }
  // Every request logged so far as "METHOD target", the target keeping any query string.
  Texts paths() const {
    Texts out;
    for (const auto& r : world.server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  WebTestWorld world;
  std::mutex mutex;
  std::map<std::string, std::string> pages;
  std::map<std::string, json> notion;
};

// No URL in any message means no notes and no request at all.
TEST_F(WebStep, NothingCitedNothingRead) {
  auto context = gather({message("ana", "hola @revisor"), message("bot", "sin enlaces")});
  EXPECT_TRUE(context.pages.empty());
  EXPECT_TRUE(context.notes.empty());
  EXPECT_TRUE(world.server.requests().empty());
}

TEST_F(WebStep, ChoosesCandidateMessages) {
  for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/old", "/own", "/sys", "/m", "/n"})
    pages[p] = std::string("página ") + p;
  const std::string site = "https://pages.web.test";
  struct Case {
    std::string name;
    std::vector<json> messages;
    Texts humans;
    Texts requests;
  };
  // In the last case the mention is x's message (/a) and the person is ana's (/b). The latest
  // foreign message is y's, which has no link, and the cited one is the agent's own (/own), giving
  // /a, /b, /own.
  const Case cases[] = {
      {"a link in the mention and in the person's message is read once",
       {message("ana", "mira " + site + "/a", "human"),
        message("bot", "@revisor lee " + site + "/a y " + site + "/b")},
       {"ana"},
       {"GET /a", "GET /b"}},
      {"four distinct links give three requests",
       {message("bot", site + "/a " + site + "/b " + site + "/a " + site + "/c " + site + "/d")},
       {},
       {"GET /a", "GET /b", "GET /c"}},
      {"an older citing message contributes nothing",
       {message("x", site + "/old"), message("y", "ver " + site + "/n")},
       {},
       {"GET /n"}},
      {"the agent's own message counts as the newest citing message",
       {message("revisor", site + "/own"), message("x", "de acuerdo")},
       {},
       {"GET /own"}},
      {"...but not when a newer message cites a link",
       {message("revisor", site + "/own"), message("x", site + "/n")},
       {},
       {"GET /n"}},
      {"system messages never contribute",
       {message("orquestador", site + "/sys", "system"), message("x", "hola")},
       {},
       {}},
      {"a longer alias counts as a mention",
       {message("x", "@revisor-2 " + site + "/m"), message("y", site + "/n")},
       {},
       {"GET /m", "GET /n"}},
      {"mention, person, latest and cited, in that order",
       {message("ana", site + "/b", "human"), message("x", "@revisor " + site + "/a"),
        message("y", "nada"), message("revisor", site + "/own")},
       {"ana"},
       {"GET /a", "GET /b", "GET /own"}},
  };
  for (const auto& c : cases) {
    // Only the requests added by this case are compared, since the log spans all cases.
    std::size_t before = world.server.requests().size();
    auto context = gather(c.messages, PAGE_BUDGET, c.humans);
    Texts sent = paths();
    EXPECT_EQ(Texts(sent.begin() + static_cast<long>(before), sent.end()), c.requests) << c.name;
    // One note per expected request shows that every chosen link was read and none skipped.
    EXPECT_EQ(context.notes.size(), c.requests.size()) << c.name;
  }
}

TEST_F(WebStep, BudgetRules) {
  pages["/a7600"] = std::string(7600, 'a');
  pages["/a70000"] = std::string(70000, 'a');
  pages["/wide"];
  // Five thousand "ñ" are 5000 characters but 10000 bytes.
  for (int i = 0; i < 5000; ++i) pages["/wide"] += "ñ";
  pages["/b"] = std::string(1000, 'b');
  pages["/c"] = "c";
  pages["/empty"] = "";
  const std::string site = "https://pages.web.test";
  struct Case {
    std::string links;
    std::size_t budget;
    Texts notes;
    std::size_t requests;
  };
  // Case one: 7600 of 8000 leaves 400, under MIN_PAGE_ROOM's 500, so /b is requested but noted as
  // without room and /c never is. Case two cuts 70000 to 60000 and leaves nothing. Case three
  // keeps all 5000 characters of /wide, but their 10000 bytes use up the budget. Case four shows
  // that neither an empty page nor a 404 stops the loop.
  const Case cases[] = {
      {"/a7600 /b /c",
       OLLAMA_PAGE_BUDGET,
       {site + "/a7600: 7600 caracteres", site + "/b: sin espacio en el prompt"},
       2},
      {"/a70000 /b /c",
       PAGE_BUDGET,
       {site + "/a70000: 60000 caracteres (recortada)", site + "/b: sin espacio en el prompt"},
       2},
      {"/wide /c",
       OLLAMA_PAGE_BUDGET,
       {site + "/wide: 5000 caracteres", site + "/c: sin espacio en el prompt"},
       2},
      {"/empty /missing /c",
       OLLAMA_PAGE_BUDGET,
       {site + "/empty: 0 caracteres", site + "/missing: no se pudo leer (respondió HTTP 404)",
        site + "/c: 1 caracteres"},
       3},
  };
  for (const auto& c : cases) {
    std::string text;
    // Splits the space-separated paths and prefixes each with the site.
    for (std::size_t at = 0, next; at < c.links.size(); at = next + 1) {
      next = c.links.find(' ', at);
      if (next == std::string::npos) next = c.links.size();
      text += site + c.links.substr(at, next - at) + " ";
    }
    std::size_t before = world.server.requests().size();
    auto context = gather({message("x", text)}, c.budget);
    EXPECT_EQ(context.notes, c.notes) << c.links;
    EXPECT_EQ(world.server.requests().size() - before, c.requests) << c.links;
  }

  // The cut marker appears in the block's header line as well as in the note.
  auto cut = gather({message("x", site + "/a70000")});
  ASSERT_EQ(cut.pages.size(), 1u);
  EXPECT_EQ(cut.pages[0], "── " + site + "/a70000 (recortada)\n" + std::string(60000, 'a'));
  // An empty page still yields its header line.
  auto empty = gather({message("x", site + "/empty")});
  EXPECT_EQ(empty.pages, Texts{"── " + site + "/empty\n"});
}

// A host on the local network and a URL without a host each get a note with their reason, and the
// link after them is still read.
TEST_F(WebStep, ReadErrorsAreNotesAndTheNextLinkIsRead) {
  pages["/ok"] = "bien";
  auto context = gather(
      {message("x", "https://local.web.test/x https://:443/sin-host https://pages.web.test/ok")});
  EXPECT_EQ(context.notes,
            (Texts{"https://local.web.test/x: no se pudo leer (el host apunta a la red local)",
                   "https://:443/sin-host: no se pudo leer (URL inválida)",
                   "https://pages.web.test/ok: 4 caracteres"}));
  EXPECT_EQ(context.pages, Texts{"── https://pages.web.test/ok\nbien"});
}

// Builds a page-API response: a page block with the given title whose content is one text block
// "l" holding line, with extra_blocks in the same block map.
json notion_page(const std::string& id, const std::string& title, const std::string& line,
                 json extra_blocks = json::object()) {
  json blocks = extra_blocks;
  blocks[id] = {{"value",
                 {{"id", id},
                  {"type", "page"},
                  {"properties", {{"title", json::array({json::array({title})})}}},
                  {"content", {"l"}}}}};
  blocks["l"] = {{"value",
                  {{"id", "l"},
                   {"type", "text"},
                   {"properties", {{"title", json::array({json::array({line})})}}}}}};
  return {{"recordMap", {{"block", blocks}}}};
}

TEST_F(WebStep, NotionLinksAreReadThroughThePublicSite) {
  notion[kPageId] = notion_page(kPageId, "Plan", "contenido");
  pages["/Plan-" + kHex] = "la página de notion.so";
  pages["/Inicio"] = "portada";
  const std::string link = "https://www.notion.so/Plan-" + kHex + "?pvs=4";

  // A public site cited anywhere (here by a system message) rewrites the link.
  auto context = gather({message("orquestador", "sitio: https://acme.notion.site/Inicio", "system"),
                         message("ana", "@revisor lee " + link)});
  const std::string rewritten = "https://acme.notion.site/" + kHex;
  EXPECT_EQ(context.notes, Texts{rewritten + ": 14 caracteres"});
  EXPECT_EQ(context.pages, Texts{"── " + rewritten + "\nPlan\ncontenido"});
  // Only the page API is called; the text served under /Plan- is never fetched.
  EXPECT_EQ(paths(), Texts{"POST /api/v3/loadPageChunk"});

  // Without one, the same link is an ordinary page.
  auto plain = gather({message("ana", "@revisor lee " + link)});
  // The query string stays in the link, and "la página de notion.so" counts 22 characters, not its
  // byte length.
  EXPECT_EQ(plain.notes, Texts{link + ": 22 caracteres"});
  EXPECT_EQ(paths().back(), "GET /Plan-" + kHex + "?pvs=4");

  // A page of a public site without a page id is an ordinary page too.
  auto no_id = gather({message("ana", "https://acme.notion.site/Inicio")});
  EXPECT_EQ(no_id.notes, Texts{"https://acme.notion.site/Inicio: 7 caracteres"});
}

TEST_F(WebStep, CaseIdsComeFromTheAssignment) {
  // A collection row whose title carries the case id XYZ-01.
  json row = {{"value",
               {{"id", "row"},
                {"type", "page"},
                {"parent_id", "c"},
                {"parent_table", "collection"},
                {"properties", {{"title", json::array({json::array({"XYZ-01 Caída"})})}}}}}};
  notion[kPageId] = notion_page(kPageId, "Casos", "lista", {{"row", row}});
  notion["row"] = notion_page("row", "XYZ-01 Caída", "detalle");
  const std::string link = "https://acme.notion.site/Casos-" + kHex;
  std::vector<json> messages = {message("ana", "@revisor mira ABC-12 en " + link)};

  // From the mention's text: ABC-12 names no row.
  EXPECT_EQ(gather(messages).pages, Texts{"── " + link + "\nCasos\nlista"});
  // From the assignment: XYZ-01 does; a small budget keeps only the section.
  EXPECT_EQ(gather(messages, PAGE_BUDGET, {}, "@revisor XYZ-01").pages,
            Texts{"── " + link + "\n## Detalle del caso XYZ-01 Caída\ndetalle\n\nCasos\nlista"});
  // Under 8000, below kSmallBudgetLimit, the detail section replaces the page.
  EXPECT_EQ(gather(messages, OLLAMA_PAGE_BUDGET, {}, "@revisor XYZ-01").pages,
            Texts{"── " + link + "\n## Detalle del caso XYZ-01 Caída\ndetalle\n"});
}

}  // namespace
}  // namespace tw
