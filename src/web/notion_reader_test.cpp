/*
 * Tests read_notion_page against a fake page API served by WebTestWorld. The fixture maps page ids
 * to canned chunk answers. Its handler picks an answer by the chunkNumber in the posted body, so
 * tests can check the request format, the chunk cap, the error messages and how case sections are
 * assembled. bodies() parses back what the client sent, turning unreadable bodies into null.
 */
#include "web/notion_reader.h"

#include <gtest/gtest.h>

#include <map>

#include "support/web_test_world.h"

namespace tw {
namespace {

using test::WebTestWorld;

// Builds the shape rich_text reads: a list of segments, each an array whose first element is the
// text.
json text(const std::string& value) {
  return json::array({json::array({value})});
}

// Wraps the block in a "value" member, which record_value unwraps. `content` lists child ids and
// `extra` supplies fields such as parent_table.
json block(const std::string& id, const std::string& type, const std::string& title,
           std::vector<std::string> content = {}, json extra = json::object()) {
  json value = extra;
  value["id"] = id;
  value["type"] = type;
  value["properties"]["title"] = text(title);
  if (!content.empty()) value["content"] = content;
  return {{"value", value}};
}

// A fake page API: each page id answers with its list of chunks in turn (the
// last one again when asked for more); unknown pages answer 404.
class NotionReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on server threads, so `chunks` is guarded by the mutex that page() also
    // takes.
    world.server.on_request([this](const httplib::Request& request, httplib::Response& response) {
      auto body = json_parse(request.body);
      std::string page = body ? json_str(*body, "pageId") : "";
      std::lock_guard lock(mutex);
      auto found = chunks.find(page);
      if (request.path != NOTION_PAGE_API_PATH || found == chunks.end()) {
        response.status = 404;
        return;
      }
      std::size_t n = body->value("chunkNumber", 0);
      const auto& list = found->second;
      response.set_content(list[std::min(n, list.size() - 1)], "application/json");
    });
  }
  // Replaces any answers already set for the id.
  void page(const std::string& id, std::vector<std::string> answers) {
    std::lock_guard lock(mutex);
    chunks[id] = std::move(answers);
  }
  std::expected<std::string, std::string> read(const std::string& id,
                                               const std::set<std::string>& case_ids = {},
                                               bool small_budget = false,
                                               const std::string& host = "acme.notion.site") {
    // The path only has to parse. The origin picks the endpoint, and `host` chooses which test
    // host that is.
    auto url = parse_page_url(world.url(host, "/Plan-" + std::string(32, 'a')));
    return read_notion_page(world.access(), *url, id, case_ids, small_budget);
  }
  std::vector<json> bodies() {
    std::vector<json> out;
    for (const auto& r : world.server.requests())
      out.push_back(json_parse(r.body).value_or(json()));
    return out;
  }

  WebTestWorld world;
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> chunks;
};

// A single answer with an empty stack ends the load after one request. The test checks the method,
// target, content type, user agent and the exact serialized body of that request.
TEST_F(NotionReader, OneChunkWhenTheCursorStackIsEmpty) {
  json answer = {
      {"recordMap",
       {{"block",
         {{"p", block("p", "page", "Inicio", {"t"})}, {"t", block("t", "text", "Hola")}}}}},
      {"cursor", {{"stack", json::array()}}}};
  page("p", {answer.dump()});
  auto result = read("p");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Inicio\nHola");
  auto requests = world.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v3/loadPageChunk");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].user_agent, PAGE_USER_AGENT);
  EXPECT_EQ(
      requests[0].body,
      R"({"chunkNumber":0,"cursor":{"stack":[]},"limit":100,"pageId":"p","verticalColumns":false})");
}

// Every one of the twelve answers has a non-empty stack, so only the chunk cap stops the requests.
TEST_F(NotionReader, AtMostEightChunks) {
  std::vector<std::string> answers;
  for (int i = 0; i < 12; ++i) {
    std::string id = "b" + std::to_string(i);
    json answer = {
        {"recordMap", {{"block", {{id, block(id, "text", "trozo " + std::to_string(i))}}}}},
        {"cursor", {{"stack", json::array({json::array({{{"index", i}}})})}}}};
    // The root page in chunk 0 lists b0, b7 and b8. b8 arrives only in the ninth chunk, so its
    // line is missing.
    if (i == 0) answer["recordMap"]["block"]["p"] = block("p", "page", "P", {"b0", "b7", "b8"});
    answers.push_back(answer.dump());
  }
  page("p", answers);
  auto result = read("p");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "P\ntrozo 0\ntrozo 7");  // the ninth chunk was never asked for
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["chunkNumber"], i);
  // Each request carries the cursor from the previous answer: request 1 has chunk 0's index 0 and
  // request 7 has index 6.
  EXPECT_EQ(sent[1]["cursor"], json({{"stack", json::array({json::array({{{"index", 0}}})})}}));
  EXPECT_EQ(sent[7]["cursor"], json({{"stack", json::array({json::array({{{"index", 6}}})})}}));
}

TEST_F(NotionReader, Errors) {
  // This handler replaces the fixture's. The page id written into the body chooses the failure.
  world.server.on_request([](const httplib::Request& request, httplib::Response& response) {
    if (request.body.find("html") != std::string::npos) {
      response.set_content("<html><body>no</body></html>", "text/html");
    } else if (request.body.find("moved") != std::string::npos) {
      response.status = 302;
      response.set_header("Location", "/otra");
    } else {
      response.status = 404;
    }
  });
  // A 200 answer with an HTML body fails JSON parsing.
  EXPECT_EQ(read("html").error(), "respuesta de Notion inválida");
  EXPECT_EQ(read("moved").error(), "Notion respondió HTTP 302");
  EXPECT_EQ(read("falta").error(), "Notion respondió HTTP 404");
  // The local host is refused before any request is sent, so only the three earlier reads reach
  // the server.
  EXPECT_EQ(read("p", {}, false, "local.web.test").error(), "el host apunta a la red local");
  EXPECT_EQ(world.server.requests().size(), 3u);

  // This access is built with an empty third argument. Its request to the same site gets no
  // answer, and the reader reports the no-answer error.
  WebAccess untrusting(world.network.resolver, world.network.dialer.dialer(), "");
  auto url = parse_page_url(world.url("acme.notion.site", "/x"));
  EXPECT_EQ(read_notion_page(untrusting, *url, "p", {}, false).error(), "Notion no respondió");
}

TEST_F(NotionReader, CaseSectionsComeFirst) {
  // parent_table "collection" is what makes ticket_rows treat a page block as a database row.
  json row = {{"parent_id", "coll"}, {"parent_table", "collection"}};
  json blocks = {{"p", block("p", "page", "Casos", {"intro"})},
                 {"intro", block("intro", "text", "Lista de casos")}};
  for (int i = 0; i < 7; ++i) {
    std::string id = "row" + std::to_string(i);
    // Seven rows share the ABC-12 prefix. Each row page has one bulleted child, which renders as
    // "- paso i".
    blocks[id] = block(id, "page", "ABC-12 Fallo " + std::to_string(i), {}, row);
    json row_page = {
        {"recordMap",
         {{"block",
           {{id, block(id, "page", "ABC-12 Fallo " + std::to_string(i), {"d" + id}, row)},
            {"d" + id, block("d" + id, "bulleted_list", "paso " + std::to_string(i))}}}}}};
    if (i != 2) page(id, {row_page.dump()});  // row2 cannot be loaded: it loses its section
  }
  // XYZ-01 is not asked for, so it gets neither a request nor a section.
  blocks["other"] = block("other", "page", "XYZ-01 otro", {}, row);
  page("p", {json({{"recordMap", {{"block", blocks}}}}).dump()});

  auto result = read("p", {"ABC-12"});
  ASSERT_TRUE(result) << result.error();
  std::string expected;
  // Row 2 fails to load and row 6 falls past the cap on case rows, so five sections remain. Each
  // ends in a blank line.
  for (int i : {0, 1, 3, 4, 5})
    expected += "## Detalle del caso ABC-12 Fallo " + std::to_string(i) + "\n- paso " +
                std::to_string(i) + "\n\n";
  EXPECT_EQ(*result, expected + "Casos\nLista de casos");
  EXPECT_EQ(world.server.requests().size(), 1u + 6u);  // six rows, never the seventh

  auto small = read("p", {"ABC-12"}, true);
  ASSERT_TRUE(small);
  // Without the page lines, the join adds no separator after the last section, so one newline
  // less.
  EXPECT_EQ(*small, expected.substr(0, expected.size() - 1));
  // Without a section the page lines stay, even with a small budget.
  EXPECT_EQ(read("p", {"QQQ-99"}, true).value(), "Casos\nLista de casos");
}

}  // namespace
}  // namespace tw
