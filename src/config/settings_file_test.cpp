/*
 * Exercises the settings file end to end. parse_settings gets documents it must refuse whole and
 * documents it must accept, compared with the exact model each yields; load_config_file is checked
 * for falling back to the defaults and for flagging a file that existed but was unusable. The
 * SaveConfigTest cases build an AppState on a scratch folder and check save_config's exact text
 * and permissions, the one-time backup of a broken file, a failing write, overlapping saves, and
 * when and with which locks free the settings_changed callback runs.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/file_size_limit.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

// The smallest accepted document: `server` is the only required top-level key, as the "server
// missing" case shows.
constexpr const char* kMinimal = R"({"server":"https://example.test"})";

// Files the reader must refuse as a whole: each gives the defaults.
TEST(ParseSettings, RefusesBrokenDocuments) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Worth noting: a zero byte is refused even after a complete object; 4.0 and 1e3 are refused
  // though their values are whole; 18446744073709551616 is 2^64, one past the largest value
  // accepted in the next test; and repeats count only for record keys of the settings object, an
  // agent or the account, including a repeat in the second agent of the list.
  const Case cases[] = {
      {"empty file", ""},
      {"only white space", " \n\t\r "},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kMinimal)},
      {"text after the object", std::string(kMinimal) + " x"},
      {"a second value", std::string(kMinimal) + "{}"},
      {"a zero byte after the object", std::string(kMinimal) + std::string(1, '\0')},
      {"a zero byte, then more text", std::string(kMinimal) + std::string(1, '\0') + "x"},
      {"a comment", "/* note */" + std::string(kMinimal)},
      {"not an object", R"(["https://example.test"])"},
      {"server missing", R"({"codexBin":""})"},
      {"server null", R"({"server":null})"},
      {"codexBin null", R"({"server":"s","codexBin":null})"},
      {"agents not a list", R"({"server":"s","agents":{}})"},
      {"agents null", R"({"server":"s","agents":null})"},
      {"agent not an object", R"({"server":"s","agents":["a"]})"},
      {"agent lead null",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","lead":null}]})"},
      {"agent without alias", R"({"server":"s","agents":[{"provider":"echo"}]})"},
      {"agent without provider", R"({"server":"s","agents":[{"alias":"a"}]})"},
      {"agent model null",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","model":null}]})"},
      {"negative everySecs",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","everySecs":-1}]})"},
      {"fractional everySecs",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","everySecs":4.0}]})"},
      {"exponent timeoutSecs",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","timeoutSecs":1e3}]})"},
      {"overflowing timeoutSecs",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","timeoutSecs":18446744073709551616}]})"},
      {"account without deviceId", R"({"server":"s","account":{"alias":"u","server":"s"}})"},
      {"account without alias", R"({"server":"s","account":{"deviceId":"d","server":"s"}})"},
      {"account without server", R"({"server":"s","account":{"alias":"u","deviceId":"d"}})"},
      {"account not an object", R"({"server":"s","account":"u"})"},
      {"repeated top-level key", R"({"server":"s","server":"t"})"},
      {"repeated agents key", R"({"server":"s","agents":[],"agents":[]})"},
      {"repeated agent key",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","mode":"chat","mode":"read"}]})"},
      {"repeated key in a later agent",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo"},{"alias":"b","alias":"c","provider":"echo"}]})"},
      {"repeated account key",
       R"({"server":"s","account":{"alias":"u","deviceId":"d","server":"s","name":"x","name":"y"}})"},
      {"invalid UTF-8 in a text", "{\"server\":\"s\xFF\"}"},
      {"truncated", R"({"server":"s")"},
  };
  // Only the refusal is checked here; the wording of two errors is checked in the next test.
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    EXPECT_FALSE(parsed.has_value()) << c.name;
  }
}

TEST(ParseSettings, ErrorsNameTheProblem) {
  // A repeated key is named in backticks; the missing-field text is produced only after the
  // duplicate scan has passed.
  EXPECT_EQ(parse_settings(R"({"server":"s","server":"t"})").error(), "duplicate field `server`");
  EXPECT_EQ(parse_settings(R"({"agents":[]})").error(), "falta el campo `server`");
}

// Files the reader must accept, with what they hold.
TEST(ParseSettings, KeepsWhatItAccepts) {
  struct Case {
    const char* name;
    std::string text;
    AppConfig expected;
  };
  // Values the reader keeps without judging them: everySecs 0 and an unknown mode come back as
  // stored.
  AgentConfig zero_every{.alias = "a", .provider = "echo", .mode = "weird", .everySecs = 0};
  AgentConfig plain{.alias = "a", .provider = "echo"};
  // UINT64_MAX is 18446744073709551615, the number written in the matching case.
  AgentConfig largest{.alias = "a", .provider = "echo", .timeoutSecs = UINT64_MAX};
  // Only alias, deviceId and server are given; the other account fields stay empty.
  Account account{.alias = "u", .deviceId = "d", .server = "s"};
  // The unknown-key cases pass because repeats are tracked only for known keys in known places:
  // keys inside "extra" sit in an unrecognised object even when they share names with record keys,
  // and each agent object gets its own set of seen keys, so the same alias in two agents is not a
  // repeat.
  const Case cases[] = {
      {"only a server", kMinimal, AppConfig{.server = "https://example.test"}},
      {"white space around", std::string(" \r\n\t") + kMinimal + "\n\n",
       AppConfig{.server = "https://example.test"}},
      {"unknown keys at every level, repeated ones too",
       R"({"server":"s","x":1,"x":[{"y":2,"y":3}],"agents":[{"alias":"a","provider":"echo","z":null,"z":{}}],
           "account":{"alias":"u","deviceId":"d","server":"s","w":true,"w":false}})",
       AppConfig{.server = "s", .agents = {plain}, .account = account}},
      {"record keys repeated inside an unknown value",
       R"({"server":"s","extra":{"server":1,"server":2,"agents":[{"alias":1,"alias":2}]}})",
       AppConfig{.server = "s"}},
      {"the same key in two agents",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo"},{"alias":"a","provider":"echo"}]})",
       AppConfig{.server = "s", .agents = {plain, plain}}},
      {"everySecs 0 and an unknown mode kept as stored",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","mode":"weird","everySecs":0}]})",
       AppConfig{.server = "s", .agents = {zero_every}}},
      {"the largest unsigned number",
       R"({"server":"s","agents":[{"alias":"a","provider":"echo","timeoutSecs":18446744073709551615}]})",
       AppConfig{.server = "s", .agents = {largest}}},
      {"account null", R"({"server":"s","account":null})", AppConfig{.server = "s"}},
      {"codexBin kept", R"({"server":"s","codexBin":"/opt/codex"})",
       AppConfig{.server = "s", .codexBin = "/opt/codex"}},
  };
  // ASSERT keeps *parsed from being read when the document was refused.
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(LoadConfig, GivesTheDefaultsAndSaysWhetherAFileWasLost) {
  test::ScratchFolder scratch;
  auto path = scratch / "tamberlowick.json";

  // No file at all is the normal first run: defaults, and not flagged as broken.
  auto missing = load_config_file(path);
  EXPECT_EQ(missing.config, AppConfig{});
  EXPECT_EQ(missing.config.server, default_server);
  EXPECT_FALSE(missing.broken_file);

  // Valid JSON with the wrong type for codexBin: the whole file is refused, the defaults are used
  // and the file is flagged.
  test::write_test_file(path, R"({"server":"s", "codexBin": 3})");
  auto broken = load_config_file(path);
  EXPECT_EQ(broken.config, AppConfig{});
  EXPECT_TRUE(broken.broken_file);
  EXPECT_EQ(test::read_test_file(path), R"({"server":"s", "codexBin": 3})");  // left untouched

  test::write_test_file(path, kMinimal);
  auto good = load_config(path);
  EXPECT_EQ(good.server, "https://example.test");

  // Reading a folder fails with an error other than "no such file", so it counts as a broken file,
  // not a missing one.
  auto folder = load_config_file(scratch.path());
  EXPECT_EQ(folder.config, AppConfig{});
  EXPECT_TRUE(folder.broken_file);
}

// The first agent sets every field away from its default, and its role holds a quote, line break,
// backslash, tab and the control byte 0x01 to exercise escaping; the second agent keeps the
// defaults so they are seen written out.
AppConfig sample_config() {
  AppConfig config;
  config.server = "https://orq.example";
  config.codexBin = "/usr/local/bin/codex";
  config.agents.push_back(AgentConfig{.alias = "ana",
                                      .provider = "claude",
                                      .model = "opus",
                                      .conversation = "plan-1",
                                      .folders = {"/home/u/src", "/tmp/ñandú"},
                                      .mode = "attach",
                                      .role = "Revisa \"todo\"\ncon cuidado \\ y\ttab \x01",
                                      .lead = true,
                                      .autostart = false,
                                      .web = true,
                                      .everySecs = 7,
                                      .timeoutSecs = 900});
  config.agents.push_back(AgentConfig{.alias = "bo", .provider = "echo"});
  config.account = Account{.alias = "user",
                           .name = "Zoë",
                           .email = "z@example.test",
                           .role = "admin",
                           .deviceId = "dev-1",
                           .server = "https://orq.example"};
  return config;
}

constexpr const char* kSampleFile = R"({
  "server": "https://orq.example",
  "codexBin": "/usr/local/bin/codex",
  "agents": [
    {
      "alias": "ana",
      "provider": "claude",
      "model": "opus",
      "conversation": "plan-1",
      "folders": [
        "/home/u/src",
        "/tmp/ñandú"
      ],
      "mode": "attach",
      "role": "Revisa \"todo\"\ncon cuidado \\ y\ttab \u0001",
      "lead": true,
      "autostart": false,
      "web": true,
      "everySecs": 7,
      "timeoutSecs": 900
    },
    {
      "alias": "bo",
      "provider": "echo",
      "model": "",
      "conversation": "",
      "folders": [],
      "mode": "chat",
      "role": "",
      "lead": false,
      "autostart": true,
      "web": false,
      "everySecs": 4,
      "timeoutSecs": 600
    }
  ],
  "account": {
    "alias": "user",
    "name": "Zoë",
    "email": "z@example.test",
    "role": "admin",
    "deviceId": "dev-1",
    "server": "https://orq.example"
  }
})";

// The mask keeps the permission bits (with the set-id and sticky bits) and drops the file-type
// bits, so the result compares directly with 0600 or 0700.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Files go into an "app" subfolder that does not exist yet, so each test's first save must create
// it.
class SaveConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return scratch_ / "app" / "tamberlowick.json"; }
  std::filesystem::path backup() const { return scratch_ / "app" / "tamberlowick.json.bak"; }

  test::ScratchFolder scratch_;
  test::MemoryCredentialStore credentials_;
};

TEST_F(SaveConfigTest, WritesTheExactFileInAPrivateFolder) {
  // Built from a plain AppConfig, so no backup is owed and none may appear.
  AppState state(path(), sample_config(), credentials_);
  auto saved = save_config(state, SaveOrigin::elsewhere);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(test::read_test_file(path()), kSampleFile);
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(path().parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

// Even empty values are written: the empty agent list as [] and the absent account as null.
TEST_F(SaveConfigTest, TheDefaultsWriteEveryKey) {
  AppState state(path(), AppConfig{}, credentials_);
  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  EXPECT_EQ(test::read_test_file(path()),
            "{\n  \"server\": \"https://orquestador.tamberlowick.app\",\n  \"codexBin\": \"\",\n"
            "  \"agents\": [],\n  \"account\": null\n}");
}

// Saving then loading must give back an equal model, so the writer and the reader agree on every
// field.
TEST_F(SaveConfigTest, WhatIsSavedLoadsBackTheSame) {
  AppState state(path(), sample_config(), credentials_);
  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  auto loaded = load_config_file(path());
  EXPECT_FALSE(loaded.broken_file);
  EXPECT_EQ(loaded.config, sample_config());
}

TEST_F(SaveConfigTest, UnknownKeysAreDroppedByTheNextSave) {
  std::filesystem::create_directories(path().parent_path());
  test::write_test_file(
      path(), R"({"server":"s","old":1,"agents":[{"alias":"a","provider":"echo","x":2}]})");
  // Built from the LoadedConfig, so backup_owed follows its broken_file flag; this file is valid,
  // so none is owed, and the unknown keys, having no place in the model, vanish on save.
  AppState state(path(), load_config_file(path()), credentials_);
  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  std::string text = test::read_test_file(path());
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(SaveConfigTest, ABrokenFileIsBackedUpOnceBeforeTheFirstSave) {
  std::filesystem::create_directories(path().parent_path());
  // The comma before the closing brace makes this invalid JSON.
  const std::string broken = R"({"server":"s","agents":[{"alias":"a","provider":"echo",}]})";
  test::write_test_file(path(), broken);
  AppState state(path(), load_config_file(path()), credentials_);
  EXPECT_TRUE(state.backup_owed);
  EXPECT_EQ(state.config, AppConfig{});

  {
    // The live configuration is changed under config_mutex, the lock save_config takes to copy it.
    std::lock_guard lock(state.config_mutex);
    state.config.codexBin = "/bin/codex";
  }
  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  // The backup holds the original bytes and gets the same private mode as the settings file.
  EXPECT_EQ(test::read_test_file(backup()), broken);
  EXPECT_EQ(mode_of(backup()), 0600u);
  EXPECT_EQ(load_config(path()).codexBin, "/bin/codex");  // the defaults plus the change

  // Later saves leave the copy alone.
  test::write_test_file(path(), "edited again");
  // The first save cleared backup_owed, so this unusable text is overwritten without touching the
  // copy.
  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  EXPECT_EQ(test::read_test_file(backup()), broken);
}

TEST_F(SaveConfigTest, AValidOrMissingFileIsNotBackedUp) {
  // A missing file leaves nothing to back up; this save creates the file that the second state
  // then loads as valid.
  AppState missing(path(), load_config_file(path()), credentials_);
  EXPECT_FALSE(missing.backup_owed);
  ASSERT_TRUE(save_config(missing, SaveOrigin::elsewhere).has_value());
  AppState valid(path(), load_config_file(path()), credentials_);
  EXPECT_FALSE(valid.backup_owed);
  ASSERT_TRUE(save_config(valid, SaveOrigin::elsewhere).has_value());
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(SaveConfigTest, AFailedWriteLeavesTheOldFileAndKeepsTheChangeInMemory) {
  AppState state(path(), AppConfig{.server = "s"}, credentials_);
  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  const std::string before = test::read_test_file(path());
  {
    std::lock_guard lock(state.config_mutex);
    state.config.agents.push_back(AgentConfig{.alias = "a", .provider = "echo"});
  }
  std::expected<void, std::string> saved;
  {
    // Caps the size a file may reach at the current file's size; the new text is longer by one
    // agent, so the write fails.
    test::FileSizeLimit limit(before.size());
    saved = save_config(state, SaveOrigin::elsewhere);
  }
  ASSERT_FALSE(saved.has_value());
  // The error is the system's text for an over-large file.
  EXPECT_EQ(saved.error(), "File too large");
  EXPECT_EQ(test::read_test_file(path()), before);
  EXPECT_EQ(state.config.agents.size(), 1u);
  // One entry in the folder: the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SaveConfigTest, FailsWithTheSystemTextWhenTheFolderCannotBeMade) {
  // A plain file where the folder belongs makes folder creation fail with the system's "Not a
  // directory" text.
  test::write_test_file(scratch_ / "app", "a file where the folder should be");
  AppState state(path(), AppConfig{}, credentials_);
  auto saved = save_config(state, SaveOrigin::elsewhere);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory");
}

TEST_F(SaveConfigTest, OverlappingSavesEndWithTheNewestSettings) {
  AppState state(path(), AppConfig{}, credentials_);
  // Eight threads each add and save five agents, 40 in all. save_config copies the configuration
  // only once it holds the save lock, so the last save to get that lock copies after every add,
  // and the file ends equal to memory.
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&state, i] {
      for (int round = 0; round < 5; ++round) {
        {
          std::lock_guard lock(state.config_mutex);
          state.config.agents.push_back(AgentConfig{
              .alias = "a" + std::to_string(i) + "-" + std::to_string(round), .provider = "echo"});
        }
        EXPECT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
      }
    });
  }
  // Clearing the vector joins every thread before the checks.
  savers.clear();
  EXPECT_EQ(load_config(path()), state.config);
  EXPECT_EQ(state.config.agents.size(), 40u);
}

// Whoever shows the settings is told after each save from elsewhere than
// the window's own commands, written or not, and may read them back at once:
// the file already holds them and no lock of the state is held (tried from
// another thread: a lock held by the saving thread would make the try fail).
// The window's own saves come back in its commands' answers: no word.
TEST_F(SaveConfigTest, TellsOfEachSaveFromElsewhereAfterTheWriteWithNoLockHeld) {
  AppState state(path(), AppConfig{.server = "s"}, credentials_);
  struct Heard {
    std::string file;
    bool unlocked = false;
  };
  std::vector<Heard> heard;
  // Records what the file holds at the moment of the call and whether all three state locks are
  // free.
  state.settings_changed = [&] {
    Heard now;
    std::error_code missing;
    if (std::filesystem::exists(path(), missing)) now.file = test::read_test_file(path());
    // Joined at once, so the references to now and state stay valid while the thread runs.
    std::jthread([&] {
      std::unique_lock config(state.config_mutex, std::try_to_lock);
      std::unique_lock save(state.save_mutex, std::try_to_lock);
      std::unique_lock runners(state.runners_mutex, std::try_to_lock);
      now.unlocked = config.owns_lock() && save.owns_lock() && runners.owns_lock();
    }).join();
    heard.push_back(now);
  };

  ASSERT_TRUE(save_config(state, SaveOrigin::elsewhere).has_value());
  {
    std::lock_guard lock(state.config_mutex);
    state.config.codexBin = "/bin/codex";
  }
  // A save from the page is written but must not call the callback, so still only one call is
  // recorded.
  ASSERT_TRUE(save_config(state, SaveOrigin::page).has_value());
  EXPECT_EQ(heard.size(), 1u);
  {
    std::lock_guard lock(state.config_mutex);
    state.config.codexBin = "/bin/codex-2";
  }
  std::expected<void, std::string> failed;
  {
    // The write fails; the change lives on in memory, which the view shows.
    test::FileSizeLimit limit(test::read_test_file(path()).size());
    // The cap is the size of the file holding "/bin/codex"; the new text is two bytes longer, so
    // this write fails, yet the callback still runs.
    failed = save_config(state, SaveOrigin::elsewhere);
  }
  ASSERT_FALSE(failed.has_value());

  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].file, settings_text(AppConfig{.server = "s"}));
  EXPECT_TRUE(heard[0].unlocked);
  // The second call came after the failed write, so the file still held the page's save of
  // "/bin/codex", not "/bin/codex-2".
  EXPECT_EQ(heard[1].file, settings_text(AppConfig{.server = "s", .codexBin = "/bin/codex"}));
  EXPECT_TRUE(heard[1].unlocked);
}

}  // namespace
}  // namespace tw
