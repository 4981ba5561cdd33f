#include "app/save_settings.h"

#include <filesystem>

#include "app/command_test_fixture.h"
#include "config/config_view.h"
#include "config/settings_file.h"

namespace tw {
namespace {

using test::CommandTest;

class SaveSettingsTest : public CommandTest {
 protected:
  AppConfig config() {
    std::lock_guard lock(state_.config_mutex);
    return state_.config;
  }
  CommandOutcome save(const std::string& server, const std::string& codex = "") {
    return call("save_settings", {{"server", server}, {"codexBin", codex}});
  }
};

TEST_F(SaveSettingsTest, StoresTheServerTrimmedAndWithoutTrailingSlashes) {
  auto outcome = save("  https://orq.example.com///  ", " /opt/codex/bin/codex\t");
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(config().server, "https://orq.example.com");
  EXPECT_EQ(config().codexBin, "/opt/codex/bin/codex");
  EXPECT_EQ(json::parse(outcome.text)["server"], "https://orq.example.com");
  EXPECT_EQ(load_config(state_.config_path), config());
}

TEST_F(SaveSettingsTest, CodexPathOfBlanksIsUnset) {
  {
    std::lock_guard lock(state_.config_mutex);
    state_.config.codexBin = "/usr/bin/codex";
  }
  ASSERT_TRUE(save(service_.base_url(), "   ").ok);
  EXPECT_EQ(config().codexBin, "");
}

TEST_F(SaveSettingsTest, AnAddressTheBusClientRefusesChangesNothing) {
  const AppConfig before = config();
  struct Case {
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {"http://example.com", "El servidor debe usar https:// (http:// solo en localhost)."},
      {"http://192.168.1.2:8080/", "El servidor debe usar https:// (http:// solo en localhost)."},
      {"no es una url", "La URL del servidor no es válida."},
      {"", "La URL del servidor no es válida."},
      // A query or fragment would swallow the bus's path; a user name and
      // password would sit in the settings file and the pages in the clear.
      {"https://orq.example.com/ruta?x=1#y", "La URL del servidor no es válida."},
      {"https://orq.example.com/?", "La URL del servidor no es válida."},
      {"https://orq.example.com/#", "La URL del servidor no es válida."},
      {"https://ana:secreto@orq.example.com", "La URL del servidor no es válida."},
  };
  for (const auto& c : cases) {
    auto outcome = save(c.server, "/x");
    EXPECT_FALSE(outcome.ok) << c.server;
    EXPECT_EQ(outcome.text, c.error) << c.server;
  }
  EXPECT_EQ(config(), before);
  EXPECT_FALSE(std::filesystem::exists(state_.config_path));
  EXPECT_TRUE(save("http://localhost:9/", "").ok);
  EXPECT_EQ(config().server, "http://localhost:9");
}

TEST_F(SaveSettingsTest, TheSameServerWithATrailingSlashKeepsTheLink) {
  const std::string token = link_here();
  auto outcome = save(service_.base_url() + "/", "");
  ASSERT_TRUE(outcome.ok);
  EXPECT_TRUE(config().account);
  EXPECT_EQ(store_.stored("#cuenta"), token);
  EXPECT_EQ(json::parse(outcome.text)["account"]["alias"], "ana");
}

TEST_F(SaveSettingsTest, AnotherServerWhileLinkedForgetsTheAccountAndItsToken) {
  link_here();
  auto outcome = save("https://otro.example.com", "");
  ASSERT_TRUE(outcome.ok);
  EXPECT_FALSE(config().account);
  EXPECT_EQ(store_.stored("#cuenta"), std::nullopt);
  EXPECT_TRUE(json::parse(outcome.text)["account"].is_null());
}

TEST_F(SaveSettingsTest, AnotherServerWhileUnlinkedTouchesNoCredential) {
  ASSERT_TRUE(store_.store("#cuenta", "tmd_token-sin-cuenta").has_value());
  ASSERT_TRUE(save("https://otro.example.com", "").ok);
  EXPECT_EQ(store_.stored("#cuenta"), "tmd_token-sin-cuenta");
}

TEST_F(SaveSettingsTest, AFailedWriteIsTheAnswerWithMemoryAlreadyChanged) {
  // The settings folder cannot be made: a file stands where it should be.
  test::write_test_file(scratch_ / "ocupado", "x");
  AppConfig linked;
  linked.server = "https://orq.example.com";
  linked.account = Account{.alias = "ana", .deviceId = "d", .server = "https://orq.example.com"};
  AppState state(scratch_ / "ocupado" / "tamberlowick.json", linked, store_);
  ASSERT_TRUE(store_.store("#cuenta", "tmd_token").has_value());

  auto saved = save_settings(state, "https://otro.example.com", "");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(state.config.server, "https://otro.example.com");
  EXPECT_FALSE(state.config.account);
  EXPECT_EQ(store_.stored("#cuenta"), std::nullopt);
}

}  // namespace
}  // namespace tw
