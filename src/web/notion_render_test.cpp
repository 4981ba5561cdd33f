/*
 * Checks the Notion renderer through its free functions, using records built in the page API's
 * shape. The Records helper adds blocks and collections by id, text wraps a string as one plain
 * rich-text run, and render draws a block at depth 0 into a fresh list of lines. Each test
 * compares whole outputs, so the expected vectors fix line order, prefixes and which blocks give
 * no line. The later tests feed in cycles, repeated children, long mention chains and huge
 * mentioned titles, and check that each limit in the header ends the rendering.
 */
#include "web/notion_render.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Builds records the way the page API returns them.
struct Records {
  NotionRecords records;

  // The record starts as a copy of extra and then gets id and type, so extra cannot override them.
  // A title merges into extra's properties, which is how the to_do blocks keep their checked
  // value. Content is set only when non-empty, so leaf blocks carry no content key.
  Records& block(const std::string& id, const std::string& type, json title,
                 std::vector<std::string> content = {}, json extra = json::object()) {
    json value = extra;
    value["id"] = id;
    value["type"] = type;
    if (!title.is_null()) value["properties"]["title"] = std::move(title);
    if (!content.empty()) value["content"] = content;
    records.blocks[id] = value;
    return *this;
  }
  Records& collection(const std::string& id, const std::string& name, json schema) {
    // The name is stored in the rich-text form [[name]], the form the database heading in
    // InlineDatabase reads back.
    records.collections[id] = {
        {"id", id}, {"name", json::array({json::array({name})})}, {"schema", std::move(schema)}};
    return *this;
  }
};

json text(const std::string& value) {
  return json::array({json::array({value})});
}

// Each call goes through notion_to_text, so every rendering starts with its own limits, path and
// mention state.
std::vector<std::string> render(const NotionRecords& records, const std::string& id) {
  std::vector<std::string> lines;
  notion_to_text(records, id, 0, lines);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(NotionRender, BlocksByType) {
  Records r;
  r.block("p", "page", text("Proyecto"),
          {"h", "t", "b1", "b2", "empty", "empty-bullet", "n1", "n2", "todo-yes", "todo-no", "q",
           "c", "code", "div", "h2", "h3", "unknown", "missing"})
      .block("h", "header", text("Plan"))
      .block("t", "text", text("Texto"))
      .block("b1", "bulleted_list", text("a"))
      .block("b2", "bulleted_list", text("b"))
      .block("empty", "text", text(" "))
      .block("empty-bullet", "bulleted_list", json())
      .block("n1", "numbered_list", text("uno"))
      .block("n2", "numbered_list", text("dos"))
      .block("todo-yes", "to_do", text("hecho"), {}, {{"properties", {{"checked", text("Yes")}}}})
      .block("todo-no", "to_do", text("pendiente"), {}, {{"properties", {{"checked", text("No")}}}})
      .block("q", "quote", text("cita"))
      .block("c", "callout", text("aviso"))
      .block("code", "code", text("int x;"))
      .block("div", "divider", json())
      .block("h2", "sub_header", json())
      .block("h3", "sub_sub_header", text("Tres"))
      .block("unknown", "embed", text("otro"));
  // Of the 18 children, "empty" (a blank title) and "missing" (no record) give no line, while the
  // untitled bullet and the untitled sub_header still give their prefixes. Every numbered item
  // reads "1.", and the unknown embed type shows its bare title.
  EXPECT_EQ(render(r.records, "p"),
            (Lines{"Proyecto", "\n# Plan", "Texto", "- a", "- b", "- ", "1. uno", "1. dos",
                   "- [x] hecho", "- [ ] pendiente", "> cita", "> aviso", "```\nint x;\n```", "---",
                   "\n## ", "\n### Tres", "otro"}));
}

TEST(NotionRender, ChildrenFollowTheDepthRule) {
  Records r;
  r.block("p", "page", text("P"), {"toggle", "para", "sub"})
      .block("toggle", "toggle", text("t1"), {"b2"})
      .block("b2", "bulleted_list", text("b2"), {"b3"})
      .block("b3", "bulleted_list", text("b3"), {"b4"})
      .block("b4", "bulleted_list", text("b4"), {"b5"})
      .block("b5", "bulleted_list", text("b5"))
      .block("para", "text", text("párrafo"), {"hidden"})
      .block("hidden", "text", text("oculto"))
      .block("sub", "page", text("Anexo"), {"sub-content"})
      .block("sub-content", "text", text("contenido del anexo"));
  // With the page drawn at depth 0, the toggle's chain of lists shows down to b4 but not b5. The
  // text block's child stays hidden, and the subpage gives one line without its content.
  EXPECT_EQ(render(r.records, "p"),
            (Lines{"P", "- t1", "- b2", "- b3", "- b4", "párrafo", "* Subpágina: Anexo"}));
}

TEST(NotionRender, InlineDatabase) {
  json schema = {{"title", {{"name", "Nombre"}, {"type", "title"}}},
                 {"e", {{"name", "Estado"}, {"type", "select"}}},
                 {"n", {{"name", "Notas"}, {"type", "text"}}},
                 {"o", {{"name", "Dueño"}, {"type", "person"}}},
                 {"f", {{"name", "Fecha"}, {"type", "date"}}},
                 {"r", {{"name", "Relación"}, {"type", "relation"}}},
                 {"l", {{"name", "Largo"}, {"type", "text"}}}};
  // Rows are tied to the collection only through parent_id and parent_table; the collection_view
  // block lists no content of its own.
  json row_extra = {{"parent_id", "coll"}, {"parent_table", "collection"}};
  auto row = [&](json properties) {
    json extra = row_extra;
    extra["properties"] = std::move(properties);
    return extra;
  };
  Records r;
  r.collection("coll", "Tareas", schema)
      .block("p", "page", text("P"), {"db"})
      .block("db", "collection_view", json(), {}, {{"collection_id", "coll"}})
      .block(
          "r1", "page", text("alpha"), {},
          row({{"e", text("Hecho")},
               {"n", text("")},
               {"o", json::array({json::array({"‣", json::array({json::array({"u", "x"})})})})}}))
      .block("r2", "page", text("Beta"), {},
             row({{"f", json::array({json::array(
                            {"‣", json::array({json::array({"d",
                                                            {{"start_date", "2024-05-01"},
                                                             {"end_date", "2024-05-09"}}})})})})},
                  {"r", json::array({json::array(
                            {"‣", json::array({json::array({"p", "no-cargada"})})})})}}))
      .block("r3", "page", text("gamma"), {},
             row({{"l", text(std::string(401, 'x'))}, {"n", text(std::string(400, 'y'))}}));
  // Rows come out in byte order of their titles, so "Beta" precedes "alpha". Empty text and person
  // columns are dropped, a date shows only its start, and a relation to an unloaded page reads
  // (página). A 401-character value is cut to 400 plus "…", while one of exactly 400 stays whole.
  EXPECT_EQ(
      render(r.records, "p"),
      (Lines{"P", "\n## Base de datos «Tareas» (3 filas)",
             "* Beta | Fecha: 2024-05-01 | Relación: (página)", "* alpha | Estado: Hecho",
             "* gamma | Largo: " + std::string(400, 'x') + "… | Notas: " + std::string(400, 'y')}));
}

TEST(NotionRender, RowTextLeavesOutEmptyAndPersonColumns) {
  Records r;
  r.collection("c", "Casos",
               {{"title", {{"name", "Nombre"}, {"type", "title"}}},
                {"a", {{"name", "Estado"}, {"type", "select"}}},
                {"b", {{"name", "Notas"}, {"type", "text"}}},
                {"z", {{"name", "Persona"}, {"type", "person"}}}});
  json row = {
      {"type", "page"},
      {"parent_id", "c"},
      {"parent_table", "collection"},
      {"properties",
       {{"title", text("Alta")}, {"a", text("Hecho")}, {"b", text("")}, {"z", text("Ana")}}}};
  EXPECT_EQ(notion_rows_text(r.records, row), "Alta | Estado: Hecho");
  // "otra" names no loaded collection, so the row has no schema to name its columns and only its
  // title remains.
  row["parent_id"] = "otra";
  EXPECT_EQ(notion_rows_text(r.records, row), "Alta");
}

TEST(NotionRender, RichText) {
  Records r;
  r.block("m", "page", text("Mencionada"));
  struct Case {
    json value;
    std::string text;
  };
  // An annotation such as "b" leaves the text as it is, and an unknown annotation keeps the text
  // too. A person annotation replaces the text with @persona even beside a link. A date mention
  // without data gives nothing, and values that are not arrays of string runs give an empty
  // string.
  const Case cases[] = {
      {json::array(
           {json::array({"Hola "}), json::array({"mundo", json::array({json::array({"b"})})})}),
       "Hola mundo"},
      {json::array({json::array({"‣", json::array({json::array({"p", "m"})})})}), "Mencionada"},
      {json::array({json::array({"‣", json::array({json::array({"p", "otra"})})})}), "(página)"},
      {json::array({json::array({"‣", json::array({json::array({"u", "id"})})})}), "@persona"},
      {json::array({json::array({"‣", json::array({json::array({"d"})})})}), ""},
      {json::array({json::array(
           {"x", json::array({json::array({"a", "https://a"}), json::array({"u", "id"})})})}),
       "@persona"},
      {json::array({json::array({"x", json::array({json::array({"zz", "?"})})})}), "x"},
      {json::array({42, json::array({7})}), ""},
      {"texto", ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notion_rich_text(r.records, c.value), c.text) << c.value;
}

TEST(NotionRender, RecordValueAcceptsBothForms) {
  json plain = {{"value", {{"id", "a"}, {"type", "text"}}}};
  json wrapped = {{"value", {{"value", {{"id", "a"}, {"type", "text"}}}, {"role", "reader"}}}};
  EXPECT_EQ(record_value(plain), plain["value"]);
  EXPECT_EQ(record_value(wrapped), wrapped["value"]["value"]);
  // An entry without "value" gives null rather than failing.
  EXPECT_TRUE(record_value(json::object()).is_null());
}

TEST(NotionRender, ReferenceCyclesEnd) {
  auto mention = [](const std::string& id) {
    return json::array({json::array({"‣", json::array({json::array({"p", id})})})});
  };
  Records r;
  // The page holds a toggle that holds a toggle that holds the first toggle
  // and the page again; two pages mention each other in their titles.
  r.block("p", "page", text("Raíz"), {"t1", "p", "a"})
      .block("t1", "toggle", text("uno"), {"t2"})
      .block("t2", "toggle", text("dos"), {"t1", "p"})
      .block("a", "text", mention("b"))
      .block("b", "page", mention("a"));
  // t2's children t1 and p are already on the path, so they are skipped, as is p inside itself.
  // Rendering a expands b, b's title expands a, and a's title reaches b again while b is still
  // being expanded, so that line reads (página).
  EXPECT_EQ(render(r.records, "p"), (Lines{"Raíz", "- uno", "- dos", "(página)"}));
}

TEST(NotionRender, RepeatedChildrenCannotExplode) {
  // 300 x 300 x 300 references would make 27 million lines.
  Records r;
  r.block("p", "page", text("P"), {"t"})
      .block("t", "toggle", text("t"), std::vector<std::string>(300, "u"))
      .block("u", "toggle", text("u"), std::vector<std::string>(300, "v"))
      .block("v", "toggle", text("v"), std::vector<std::string>(300, "w"))
      .block("w", "bulleted_list", text("w"));
  auto lines = render(r.records, "p");
  // Rendering stops at exactly MAX_NOTION_LINES lines, with no overshoot.
  EXPECT_EQ(lines.size(), MAX_NOTION_LINES);

  // A title that mentions a page with a huge title many times.
  json many = json::array();
  for (int i = 0; i < 200; ++i)
    many.push_back(json::array({"‣", json::array({json::array({"p", "big"})})}));
  Records huge;
  huge.block("big", "page", text(std::string(100000, 'x')))
      .block("p", "page", text("P"), {"m1", "m2"})
      .block("m1", "text", many)
      .block("m2", "text", many);
  // Each of m1 and m2 mentions a 100000-byte title 200 times, about twenty million bytes of text
  // apiece.
  auto huge_lines = render(huge.records, "p");
  std::size_t bytes = 0;
  for (const auto& line : huge_lines) bytes += line.size();
  // The assertions require the rendering to reach MAX_NOTION_TEXT_BYTES and to stay within twice
  // that limit.
  EXPECT_LE(bytes, 2 * MAX_NOTION_TEXT_BYTES);
  EXPECT_GE(bytes, MAX_NOTION_TEXT_BYTES);
}

json mention_of(const std::string& id) {
  return json::array({json::array({"‣", json::array({json::array({"p", id})})})});
}

TEST(NotionRender, MentionChainsEnd) {
  // Each title mentions the next page; the last one has a title of its own.
  auto chain = [](int length) {
    Records r;
    for (int i = 0; i < length; ++i)
      r.block("m" + std::to_string(i), "page", mention_of("m" + std::to_string(i + 1)));
    r.block("m" + std::to_string(length), "page", text("fin"));
    r.block("p", "page", text("P"), {"t"}).block("t", "text", mention_of("m0"));
    return r;
  };
  // chain(15) has t's title mention m0 and each page mention the next, up to m15, so 16 pages are
  // expanded in a row and "fin" still shows. chain(16) needs a 17th expansion and gives (página)
  // instead.
  EXPECT_EQ(render(chain(MAX_NOTION_MENTION_DEPTH - 1).records, "p"), (Lines{"P", "fin"}));
  EXPECT_EQ(render(chain(MAX_NOTION_MENTION_DEPTH).records, "p"), (Lines{"P", "(página)"}));
  // A chain as long as a page load can hold must not exhaust the stack.
  EXPECT_EQ(render(chain(30000).records, "p"), (Lines{"P", "(página)"}));
}

TEST(NotionRender, MentionedTextIsBoundedAcrossTheRendering) {
  // Each divider's title (never shown) mentions a page with a 1 MiB title: a
  // few bytes of records would otherwise make a mebibyte of text each.
  Records r;
  r.block("big", "page", text(std::string(1 << 20, 'x')));
  std::vector<std::string> content;
  // 16 MiB shifted right by 20 gives 16 dividers, each pulling in one 1 MiB title.
  const int dividers = static_cast<int>(MAX_NOTION_RICH_TEXT_BYTES >> 20);
  for (int i = 0; i < dividers; ++i) {
    std::string id = "d" + std::to_string(i);
    r.block(id, "divider", mention_of("big"));
    content.push_back(id);
  }
  r.block("fin", "text", text("fin"));
  content.push_back("fin");
  r.block("p", "page", text("P"), content);
  auto lines = render(r.records, "p");
  // Dividers show "---" whatever their title, but their mentions are still made and counted. The
  // rich-text budget therefore runs out before "fin", and the lines number fewer than the page's
  // 17 children.
  EXPECT_LT(lines.size(), content.size());
  EXPECT_NE(lines.back(), "fin");
}

TEST(NotionRender, TicketRows) {
  json row = {{"parent_id", "c"}, {"parent_table", "collection"}};
  Records r;
  for (int i = 0; i < 7; ++i)
    r.block("row" + std::to_string(i), "page", text("ABC-12 caso " + std::to_string(i)), {}, row);
  r.block("other", "page", text("XYZ-99 otro"), {}, row)
      .block("lower", "page", text("abc-12 minúsculas"), {}, row)
      .block("not-row", "page", text("ABC-12 página suelta"))
      .block("text", "text", text("ABC-12 texto"), {}, row);
  // Seven rows match ABC-12, but only MAX_CASE_ROWS come back. The lower-case title, the page with
  // no collection parent and the text block that has one are all left out, because matching is
  // case-sensitive and needs a page row.
  auto rows = ticket_rows(r.records, {"ABC-12", "XYZ-99"});
  EXPECT_EQ(rows.size(), MAX_CASE_ROWS);
  for (const auto& [id, title] : rows)
    EXPECT_TRUE(title.starts_with("ABC-12") || title.starts_with("XYZ-99"));
  EXPECT_TRUE(ticket_rows(r.records, {}).empty());
  // With XYZ-99 alone, only the row whose title begins with it is returned, paired with its block
  // id.
  auto only_other = ticket_rows(r.records, {"XYZ-99"});
  ASSERT_EQ(only_other.size(), 1u);
  EXPECT_EQ(only_other[0], (std::pair<std::string, std::string>{"other", "XYZ-99 otro"}));
}

}  // namespace
}  // namespace tw
