#include "prompt/cited_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_beneath.h"
#include "prompt/test_tree.h"

namespace tw {
namespace {

using test::TestTree;

TEST(FindCitations, AcceptsRelativeSourcePathsWithOptionalLines) {
  const struct {
    std::string text;
    std::vector<std::string> paths;
    std::vector<std::string> ranges;  // "path:start-end"
  } cases[] = {
      {"mira src/app.ts", {"src/app.ts"}, {}},
      {"en web\\ui\\main.css:12.", {"web/ui/main.css"}, {"web/ui/main.css:12-12"}},
      {"db/schema.prisma:40-75", {"db/schema.prisma"}, {"db/schema.prisma:40-75"}},
      {"app.ts y src/app.txt y src/a.tsv", {}, {}},
      {"C:/x/y.ts", {"x/y.ts"}, {}},
      {"src/a.tsx:7", {"src/a.tsx"}, {"src/a.tsx:7-7"}},
      {"src/a.ts:40-30", {"src/a.ts"}, {"src/a.ts:40-40"}},
      {"src/a.ts:99999999999999999999", {"src/a.ts"}, {}},
      {"src/a.ts:5-99999999999999999999", {"src/a.ts"}, {"src/a.ts:5-5"}},
      {"src/a.ts:٣", {"src/a.ts"}, {}},
      {"src\\a.ts:3 y src/a.ts luego b/c.md:1",
       {"src/a.ts", "b/c.md"},
       {"src/a.ts:3-3", "b/c.md:1-1"}},
      {"../proyecto/x.ts y año/módulo_ñ/@scope/x-y.d.ts",
       {"../proyecto/x.ts", "año/módulo_ñ/@scope/x-y.d.ts"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Citations got = find_citations(c.text);
    EXPECT_EQ(got.paths, c.paths);
    std::vector<std::string> ranges;
    for (const auto& r : got.ranges)
      ranges.push_back(r.path + ":" + std::to_string(r.start) + "-" + std::to_string(r.end));
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST(SecretNames, FilesAndFolders) {
  for (std::string_view name :
       {".env", ".env.local.json", "prod.env", "app.env.json", "server.pem", "a.KEY", "id_rsa.json",
        "id_ed25519", "credentials.json", "MySecret.yaml", ".npmrc", ".netrc", ".pgpass",
        "store.kdbx", "\xff.ts"})
    EXPECT_TRUE(is_secret_file_name(name)) << name;
  for (std::string_view name : {"app.ts", "environment.ts", "keys.ts", "id.ts", "npmrc.md"})
    EXPECT_FALSE(is_secret_file_name(name)) << name;
  for (std::string_view name : {".git", ".ssh", ".AWS", ".azure", ".gnupg", ".accesos", "secret",
                                "Secrets", "credential", "Credentials", "\xfe"})
    EXPECT_TRUE(is_secret_component(name)) << name;
  for (std::string_view name : {"src", ".github", "secretos", "my-secrets", "git"})
    EXPECT_FALSE(is_secret_component(name)) << name;
}

// Resolves and returns "label=content" for each file found.
std::vector<std::string> resolve(const std::vector<std::string>& paths,
                                 const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  resolve_cited_files(paths, folders, [&](ResolvedFile file) {
    found.push_back(file.label + "=" + file.content);
    return true;
  });
  return found;
}

TEST(ResolveCitedFiles, RefusesSecretFilesAndFolders) {
  TestTree tree;
  const std::vector<std::string> secret = {
      "config/.env.local.json", "keys/id_rsa.json", "cfg/MySecret.yaml", "a/credentials.json",
      "a/.git/x.json",          "secrets/a.md",     "Credentials/b.md",  "x/.SSH/y/z.md"};
  for (const auto& p : secret) tree.write("p/" + p, "secreto");
  tree.write("p/src/ok.ts", "bien");
  std::vector<std::string> paths = secret;
  paths.push_back("src/ok.ts");
  EXPECT_EQ(resolve(paths, {tree.path("p")}), std::vector<std::string>{"src/ok.ts=bien"});

  // A folder named like a secret store above the authorised folder refuses everything.
  tree.write("secrets/p/src/ok.ts", "bien");
  EXPECT_TRUE(resolve({"src/ok.ts"}, {tree.path("secrets/p")}).empty());
}

TEST(ResolveCitedFiles, StaysInsideTheFolderAfterEveryLink) {
  TestTree tree;
  tree.write("otro/x.ts", "fuera");
  tree.write("proyecto/x.ts", "vecino");
  tree.write("proy/src/real.ts", "dentro");
  tree.write("proy/.env", "CLAVE=1");
  tree.link("proy/src/out.ts", tree.path("otro/x.ts"));
  tree.link("proy/lib", "../otro");
  tree.link("proy/src/near.ts", "../../proyecto/x.ts");
  tree.link("proy/src/alias.ts", "real.ts");
  tree.link("proy/src/abs.ts", tree.path("proy/src/real.ts"));
  tree.link("proy/src/conf.ts", "../.env");
  tree.link("proy/src/loop.ts", "loop.ts");

  const std::string folder = tree.path("proy");
  const struct {
    std::string cited;
    bool found;
  } cases[] = {
      {"src/../../otro/x.ts", false},  // climbs out with ".."
      {"../proyecto/x.ts", false},     // a sibling sharing the prefix "proy"
      {"src/out.ts", false},           // a link to a file outside
      {"lib/x.ts", false},             // a link to a folder outside
      {"src/near.ts", false},          // a link into the sibling folder
      {"src/conf.ts", false},          // a harmless name that leads to a secret file
      {"src/loop.ts", false},          // a link that never resolves
      {"src/missing.ts", false},
      {"src/alias.ts", true},  // links that stay inside are followed
      {"src/abs.ts", true},
      {"src/../src/real.ts", true},
  };
  for (const auto& c : cases) {
    auto got = resolve({c.cited}, {folder});
    EXPECT_EQ(got.size(), c.found ? 1u : 0u) << c.cited;
    if (c.found && !got.empty()) {
      EXPECT_EQ(got[0], c.cited + "=dentro");
    }
  }
  // Outside the first folder (whose name is a prefix of the file's folder) but
  // inside the second: the inside test compares whole components and moves on.
  tree.write("w/sub/x.ts", "segunda");
  tree.mkdir("w/su");
  EXPECT_EQ(resolve({"../sub/x.ts"}, {tree.path("w/su"), tree.path("w/sub")}),
            std::vector<std::string>{"../sub/x.ts=segunda"});

  // The authorised folder given through a link is canonicalised first.
  tree.link("enlace", "proy");
  EXPECT_EQ(resolve({"src/real.ts"}, {tree.path("enlace")}),
            std::vector<std::string>{"src/real.ts=dentro"});
}

TEST(ResolveCitedFiles, TriesFoldersInOrder) {
  TestTree tree;
  tree.write("uno/src/a.ts", "uno");
  tree.write("dos/src/a.ts", "dos-a");
  tree.write("dos/src/b.ts", "dos-b");
  tree.write("uno/src/bad.ts", "\xff\xfe no es texto");
  tree.write("dos/src/bad.ts", "legible");
  tree.mkdir("uno/src/dir.ts");
  tree.write("dos/src/dir.ts", "archivo");
  tree.fifo("uno/src/pipe.ts");
  tree.write("dos/src/pipe.ts", "tubo");
  // A name that is not UTF-8, reached through a link, counts as secret: next folder.
  tree.write("uno/src/\xff.ts", "raro");
  tree.link("uno/src/odd.ts", "\xff.ts");
  tree.write("dos/src/odd.ts", "normal");
  tree.write("uno/\xfe/c.ts", "raro");
  tree.link("uno/odd", "\xfe");
  tree.write("dos/odd/c.ts", "normal");

  std::vector<std::string> folders = {tree.path("nada"), tree.path("uno"), tree.path("dos")};
  EXPECT_EQ(resolve({"src/a.ts", "src/b.ts", "src/bad.ts", "src/dir.ts", "src/pipe.ts",
                     "src/odd.ts", "odd/c.ts"},
                    folders),
            (std::vector<std::string>{"src/a.ts=uno", "src/b.ts=dos-b", "src/dir.ts=archivo",
                                      "src/pipe.ts=tubo", "src/odd.ts=normal", "odd/c.ts=normal"}));
}

TEST(ResolveCitedFiles, StopsWhenTheCallerStops) {
  TestTree tree;
  tree.write("p/a/1.ts", "1");
  tree.write("p/a/2.ts", "2");
  int calls = 0;
  resolve_cited_files({"a/1.ts", "a/2.ts"}, {tree.path("p")}, [&](ResolvedFile) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(ResolveCitedFiles, LeavesOutFilesAboveTheCeilingWhole) {
  TestTree tree;
  tree.sized("p/a/big.ts", kMaxCitedFileBytes + 1);
  tree.sized("p/a/edge.ts", kMaxCitedFileBytes);
  tree.write("q/a/big.ts", "pequeño");
  std::vector<std::string> found;
  resolve_cited_files({"a/big.ts", "a/edge.ts"}, {tree.path("p"), tree.path("q")},
                      [&](ResolvedFile file) {
                        found.push_back(file.label + ":" + std::to_string(file.content.size()));
                        return true;
                      });
  EXPECT_EQ(found, std::vector<std::string>{"a/edge.ts:" + std::to_string(kMaxCitedFileBytes)});
}

TEST(ReadFileBeneath, RefusesLinksAndChecksWhatItOpened) {
  TestTree tree;
  tree.write("p/src/a.ts", "hola");
  tree.write("fuera/a.ts", "fuera");
  tree.link("p/lnk", "../fuera");
  tree.link("p/src/l.ts", "a.ts");
  tree.fifo("p/src/pipe.ts");
  tree.mkdir("p/src/dir.ts");

  const std::filesystem::path folder = tree.path("p");
  FileBeneath read = read_file_beneath(folder, "src/a.ts", 100);
  EXPECT_EQ(read.status, FileBeneathStatus::kRead);
  EXPECT_EQ(read.bytes, "hola");
  // As if a folder or the file had been swapped for a link after the path was checked.
  EXPECT_EQ(read_file_beneath(folder, "lnk/a.ts", 100).status, FileBeneathStatus::kFailed);
  EXPECT_EQ(read_file_beneath(folder, "src/l.ts", 100).status, FileBeneathStatus::kFailed);
  // A pipe is reported without blocking on it.
  EXPECT_EQ(read_file_beneath(folder, "src/pipe.ts", 100).status, FileBeneathStatus::kNotRegular);
  EXPECT_EQ(read_file_beneath(folder, "src/dir.ts", 100).status, FileBeneathStatus::kNotRegular);
  EXPECT_EQ(read_file_beneath(folder, "src/../src/a.ts", 100).status, FileBeneathStatus::kFailed);
  EXPECT_EQ(read_file_beneath(folder, "src/a.ts", 3).status, FileBeneathStatus::kFailed);
  EXPECT_EQ(read_file_beneath(folder, "src/a.ts", 4).status, FileBeneathStatus::kRead);
  EXPECT_EQ(read_file_beneath(tree.path("p/lnk"), "a.ts", 100).status, FileBeneathStatus::kFailed);
}

}  // namespace
}  // namespace tw
