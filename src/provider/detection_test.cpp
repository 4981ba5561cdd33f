/*
 * Tests provider detection against fake agent executables and a fake Ollama server, with PATH and
 * OLLAMA_HOST pointed at them for each test. The fixture decides what counts as installed, and
 * each test reads the list that detect_installed or detect_providers returns, either as JSON or
 * field by field. DetectProvidersTest adds an AppState whose settings file lives in the scratch
 * folder, so that storing and saving a Codex path from the store probe can be checked on disk.
 */
#include "provider/detection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings_file.h"
#include "support/fake_agents.h"
#include "support/fake_ollama.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class DetectionTest : public ::testing::Test {
 protected:
  DetectionTest() {
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    // Only the fake agents are on PATH, so a real install cannot leak in.
    ::setenv("PATH", test::FakeAgents::bin_dir().c_str(), 1);
    ::setenv("OLLAMA_HOST", ollama_.base().c_str(), 1);
    // Of these two names only llama3 counts, since names containing "embed" are left out, so the
    // Ollama entry reports 1 model.
    ollama_.set_tags({200, R"({"models":[{"name":"llama3"},{"name":"nomic-embed-text"}]})"});
  }

  // Only PATH is put back, and only when it was set when the test began.
  ~DetectionTest() override {
    // Later tests in this process start the fake agents through PATH.
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }

  std::string bin(const char* name) const { return (test::FakeAgents::bin_dir() / name).string(); }

  std::optional<std::string> old_path_;
  test::FakeOllama ollama_;
  test::ScratchFolder scratch_;
};

TEST_F(DetectionTest, ListsEverythingFoundInOrderAsJson) {
  auto found = detect_installed("");
  const std::string base = ollama_.base();
  const std::string expected =
      R"j([{"provider":"claude","label":"Claude Code","detail":")j" + bin("claude") +
      R"j(","models":["haiku","sonnet","opus"]},)j"
      R"j({"provider":"codex","label":"Codex","detail":")j" +
      bin("codex") +
      R"j(","models":[]},)j"
      R"j({"provider":"opencode","label":"OpenCode","detail":")j" +
      bin("opencode") +
      R"j(","models":[]},)j"
      R"j({"provider":"ollama","label":"Ollama (local)","detail":"1 modelo(s) en )j" +
      base + R"j(","models":["llama3"]}])j";
  // Only Claude Code carries a model list; the other command-line agents list none, and each
  // detail is the executable's path on PATH.
  EXPECT_EQ(json_dump(detected_providers_json(found)), expected);
}

TEST_F(DetectionTest, NothingInstalledGivesAnEmptyList) {
  ::setenv("PATH", scratch_.path().c_str(), 1);
  // With PATH an empty folder and only an embedding model served, nothing is found; unsetting PATH
  // must not bring anything back either.
  ollama_.set_tags({200, R"({"models":[{"name":"all-embed"}]})"});
  EXPECT_TRUE(detect_installed("").empty());
  ::unsetenv("PATH");
  EXPECT_TRUE(detect_installed("").empty());
}

TEST_F(DetectionTest, OllamaEntry) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> detail_count;
  };
  // A status of 500 still counts when the body lists models, and "b-Embed" is kept because the
  // filter matches lowercase "embed" only. An empty list, a body without "models" or one that is
  // not JSON gives no entry.
  const Case cases[] = {
      {200, R"({"models":[{"name":"a"},{"name":"b-Embed"},{"name":"c"}]})", "3"},
      {500, R"({"models":[{"name":"a"}]})", "1"},
      {200, R"({"models":[{"name":"x-embed"}]})", std::nullopt},
      {200, R"({"models":[]})", std::nullopt},
      {200, R"({"error":"no"})", std::nullopt},
      {200, "<html>", std::nullopt},
  };
  ::setenv("PATH", scratch_.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ollama_.set_tags({c.status, c.body});
    auto found = detect_installed("");
    if (!c.detail_count) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].detail, *c.detail_count + " modelo(s) en " + ollama_.base());
  }
  // Detection takes the variable as it stands: no scheme, no entry.
  ollama_.set_tags({200, R"({"models":[{"name":"a"}]})"});
  ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(ollama_.port())).c_str(), 1);
  EXPECT_TRUE(detect_installed("").empty());
}

TEST_F(DetectionTest, CodexAtItsConfiguredPath) {
  fs::path configured = scratch_ / "Codex App" / "codex";
  fs::create_directories(configured.parent_path());
  test::write_test_file(configured, "");
  ::chmod(configured.c_str(), 0644);  // only its existence counts
  auto codex_detail = [](const std::vector<DetectedProvider>& found) -> std::optional<std::string> {
    for (const auto& p : found) {
      if (p.provider == "codex") return p.detail;
    }
    return std::nullopt;
  };
  // A regular file at the configured path counts even though it is not executable; a missing path
  // or a folder falls back to the codex on PATH, and with neither there is no Codex entry.
  EXPECT_EQ(codex_detail(detect_installed(configured.string())), configured.string());
  EXPECT_EQ(codex_detail(detect_installed((scratch_ / "nope").string())), bin("codex"));
  EXPECT_EQ(codex_detail(detect_installed(scratch_.path().string())), bin("codex"));
  ::setenv("PATH", scratch_.path().c_str(), 1);
  EXPECT_EQ(codex_detail(detect_installed((scratch_ / "nope").string())), std::nullopt);
}

class DetectProvidersTest : public DetectionTest {
 protected:
  // state_ is given store_, which is declared first and so is built before it; scratch_ from the
  // base fixture already exists by then.
  DetectProvidersTest() : state_(scratch_ / "config" / "tamberlowick.json", AppConfig{}, store_) {}

  test::MemoryCredentialStore store_;
  AppState state_;
};

TEST_F(DetectProvidersTest, StorePathFoundIsStoredAndSaved) {
  fs::path store_codex = scratch_ / "store" / "codex";
  fs::create_directories(store_codex.parent_path());
  test::write_test_file(store_codex, "");
  int probes = 0;
  auto found = detect_providers(state_, [&]() -> std::optional<std::string> {
    ++probes;
    return store_codex.string();
  });
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(state_.config.codexBin, store_codex.string());
  EXPECT_EQ(load_config(state_.config_path).codexBin, store_codex.string());
  // Index 1 is Codex because the fake claude on PATH comes first in the fixed order.
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[1].provider, "codex");
  EXPECT_EQ(found[1].detail, store_codex.string());

  // Once set, the probe is not asked again.
  detect_providers(state_, [&]() -> std::optional<std::string> {
    ++probes;
    return std::nullopt;
  });
  EXPECT_EQ(probes, 1);
}

TEST_F(DetectProvidersTest, NothingFoundChangesNothing) {
  // With no store install the empty codexBin is left as it is and no settings file is written,
  // while all four fake providers are still listed.
  auto found = detect_providers(state_);  // the real probe: no store install on Linux
  EXPECT_EQ(state_.config.codexBin, "");
  EXPECT_FALSE(fs::exists(state_.config_path));
  EXPECT_EQ(found.size(), 4u);
  EXPECT_EQ(find_store_codex(), std::nullopt);
}

}  // namespace
}  // namespace tw
