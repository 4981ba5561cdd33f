#include "app/embedded_files.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/ui_packing.h"

namespace tw {
namespace {

// A small table packed the way the build packs ui/.
class FixtureTable {
 public:
  FixtureTable() {
    add("/index.html", "<!doctype html><title>shell</title>");
    add("/orquestador.html", "<!doctype html><title>board</title>");
    add("/app.js", "let a = 1;\r\nlet b = 2;\r\n");
    add("/pixel.js", "export const pixel = 1;\n");
    add("/tokens.css", ":root { --x: 1px; }\n");
    add("/docs/index.html", "<!doctype html><title>docs</title>");
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      files_.push_back(
          {paths_[i],
           std::span(reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size()),
           contents_[i].size()});
    }
    hashes_ = {script_hash_source(contents_[2]), script_hash_source(contents_[3])};
    for (const auto& hash : hashes_) hash_views_.push_back(hash);
  }
  EmbeddedTable table() const { return {files_, hash_views_}; }
  const std::string& content(std::size_t i) const { return contents_[i]; }

 private:
  void add(std::string path, std::string content) {
    paths_.push_back(std::move(path));
    stored_.push_back(brotli_compress(content).value());
    contents_.push_back(std::move(content));
  }
  std::vector<std::string> paths_, contents_, stored_, hashes_;
  std::vector<EmbeddedFile> files_;
  std::vector<std::string_view> hash_views_;
};

TEST(EmbeddedFiles, RequestPathsFindTheirFiles) {
  FixtureTable fixture;
  const struct {
    std::string request;
    std::string file;
  } cases[] = {
      {"/pixel.js", "/pixel.js"},
      {"/pixel.js?v=diseno1", "/pixel.js"},
      {"/pixel.js#top", "/pixel.js"},
      {"/orquestador.js?v=caida1#x", "/index.html"},  // misspelt or missing: the shell page
      {"/orquestador", "/orquestador.html"},
      {"/orquestador/", "/orquestador.html"},
      {"/orquestador.html/", "/orquestador.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"//", "/index.html"},
      {"?x=1", "/index.html"},
      {"/pixel%2Ejs", "/pixel.js"},
      {"/%70ixel.js?v=1", "/pixel.js"},
      {"/pixel.js%3Fv=1", "/index.html"},  // an escaped "?" is part of the name
      {"/%zz", "/index.html"},
      {"/pixel.js%", "/index.html"},
      {"pixel.js", "/pixel.js"},
      {"/PIXEL.JS", "/index.html"},
      {"/../pixel.js", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile* file = find_embedded_file(fixture.table(), c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.file) << c.request;
  }
}

TEST(EmbeddedFiles, PagesCarryOnePolicyWithEveryScriptHash) {
  FixtureTable fixture;
  const auto table = fixture.table();
  const std::string policy = "default-src 'self'; script-src 'self' " +
                             std::string(table.script_hashes[0]) + " " +
                             std::string(table.script_hashes[1]) +
                             "; style-src 'self'; img-src 'self' data:; connect-src 'none'";
  EXPECT_EQ(page_policy(table), policy);

  const struct {
    std::string request;
    std::string type;
    bool page;
  } cases[] = {{"/", "text/html", true},
               {"/orquestador", "text/html", true},
               {"/app.js", "text/javascript", false},
               {"/tokens.css", "text/css", false}};
  for (const auto& c : cases) {
    auto served = serve_embedded(table, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->policy.has_value(), c.page) << c.request;
    if (c.page) {
      EXPECT_EQ(served->policy, policy);
    }
  }
}

TEST(EmbeddedFiles, ServedFilesAreTheOriginalBytes) {
  FixtureTable fixture;
  auto served = serve_embedded(fixture.table(), "/app.js?v=1");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/app.js");
  EXPECT_EQ(served->body, fixture.content(2));  // CR LF kept as stored
}

TEST(EmbeddedFiles, AStreamThatDoesNotMatchItsSizeIsRefused) {
  const std::string stored = brotli_compress("hola").value();
  const auto bytes =
      std::span(reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
  EXPECT_TRUE(decompress_embedded({"/a.js", bytes, 4}));
  EXPECT_FALSE(decompress_embedded({"/a.js", bytes, 3}));
  EXPECT_FALSE(decompress_embedded({"/a.js", bytes, 5}));
  EXPECT_FALSE(decompress_embedded({"/a.js", bytes.first(bytes.size() - 1), 4}));
  const unsigned char garbage[] = {0xff, 0xff, 0xff};
  EXPECT_FALSE(decompress_embedded({"/a.js", garbage, 4}));
}

TEST(ScriptHash, IsTheBase64SourceOfTheLfForm) {
  // SHA-256 of the empty text.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("a\r\nb\r\n").size(), 53u);
  EXPECT_EQ(script_hash_source("a\r\nb\r\n"), script_hash_source("a\nb\n"));
  EXPECT_NE(script_hash_source("a\rb"), script_hash_source("a\nb"));  // a lone CR stays
  EXPECT_EQ(lf_line_ends("a\r\r\nb\r"), "a\r\nb\r");
}

TEST(EmbeddedUi, TheBuiltTableServesTheShellPage) {
  const auto table = embedded_ui();
  ASSERT_FALSE(table.files.empty());
  for (const auto& file : table.files) {
    auto content = decompress_embedded(file);
    ASSERT_TRUE(content) << file.path;
    EXPECT_EQ(content->size(), file.size);
    EXPECT_TRUE(file.path.starts_with("/")) << file.path;
  }
  auto served = serve_embedded(table, "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_NE(served->body.find("<html"), std::string::npos);
  EXPECT_EQ(served->policy, page_policy(table));
}

}  // namespace
}  // namespace tw
