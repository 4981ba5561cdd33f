#include "config/agent_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/scratch_folder.h"
#include "support/turkish_locale.h"

namespace tw {
namespace {

constexpr const char* kAliasMessage = "El alias admite de 1 a 40 minúsculas, números o guiones.";
constexpr const char* kProviderMessage = "Proveedor no soportado.";
constexpr const char* kModeMessage = "Modo inválido.";
constexpr const char* kNoFolderMessage = "Para leer archivos, autoriza al menos una carpeta.";
constexpr const char* kConversationMessage =
    "El ID de conversación admite minúsculas, números o guiones.";

AgentConfig valid_agent() {
  return AgentConfig{.alias = "ana", .provider = "echo"};
}

class ValidateAgentTest : public ::testing::Test {
 protected:
  ValidateAgentTest() {
    std::filesystem::create_directory(scratch_ / "dir");
    std::filesystem::create_directory(scratch_ / "dir ");
    test::write_test_file(scratch_ / "file", "x");
    std::filesystem::create_directory_symlink(scratch_ / "dir", scratch_ / "link-to-dir");
    std::filesystem::create_directory_symlink(scratch_ / "gone", scratch_ / "dangling");
  }
  std::string at(std::string_view name) const { return (scratch_ / name).string(); }

  test::ScratchFolder scratch_;
};

TEST_F(ValidateAgentTest, ChecksInOrderAndGivesTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> change;
    std::string error;  // empty: passes
  };
  const std::string dir = at("dir");
  const Case cases[] = {
      {"a valid agent", [](AgentConfig&) {}, ""},
      {"alias spaces and capitals", [](AgentConfig& a) { a.alias = "  Ana-7 \n"; }, ""},
      {"alias starting with a hyphen", [](AgentConfig& a) { a.alias = "-ana"; }, kAliasMessage},
      {"empty alias", [](AgentConfig& a) { a.alias = ""; }, kAliasMessage},
      {"alias of only spaces", [](AgentConfig& a) { a.alias = "   "; }, kAliasMessage},
      {"41-character alias", [](AgentConfig& a) { a.alias = std::string(41, 'a'); }, kAliasMessage},
      {"40-character alias", [](AgentConfig& a) { a.alias = std::string(40, 'a'); }, ""},
      {"two characters ending with a hyphen", [](AgentConfig& a) { a.alias = "a-"; }, ""},
      {"accented alias", [](AgentConfig& a) { a.alias = "anà"; }, kAliasMessage},
      {"alias before provider",
       [](AgentConfig& a) {
         a.alias = "bad alias";
         a.provider = "nope";
       },
       kAliasMessage},
      {"provider with a capital", [](AgentConfig& a) { a.provider = "Claude"; }, kProviderMessage},
      {"provider with a space", [](AgentConfig& a) { a.provider = "echo "; }, kProviderMessage},
      {"every provider: claude", [](AgentConfig& a) { a.provider = "claude"; }, ""},
      {"every provider: codex", [](AgentConfig& a) { a.provider = "codex"; }, ""},
      {"every provider: opencode", [](AgentConfig& a) { a.provider = "opencode"; }, ""},
      {"every provider: ollama", [](AgentConfig& a) { a.provider = "ollama"; }, ""},
      {"provider before mode",
       [](AgentConfig& a) {
         a.provider = "x";
         a.mode = "x";
       },
       kProviderMessage},
      {"unknown mode", [](AgentConfig& a) { a.mode = "write"; }, kModeMessage},
      {"mode before folders",
       [](AgentConfig& a) {
         a.mode = "Read";
         a.folders = {};
       },
       kModeMessage},
      {"read without folders", [](AgentConfig& a) { a.mode = "read"; }, kNoFolderMessage},
      {"attach without folders", [](AgentConfig& a) { a.mode = "attach"; }, kNoFolderMessage},
      {"read with a folder",
       [dir](AgentConfig& a) {
         a.mode = "read";
         a.folders = {dir};
       },
       ""},
      {"chat with a missing folder", [this](AgentConfig& a) { a.folders = {at("missing")}; },
       "La carpeta no existe: " + at("missing")},
      {"a file is not a folder", [this](AgentConfig& a) { a.folders = {at("file")}; },
       "La carpeta no existe: " + at("file")},
      {"the first failing folder is named",
       [this](AgentConfig& a) {
         a.folders = {at("dir"), at("x"), at("y")};
       },
       "La carpeta no existe: " + at("x")},
      {"a trailing space is part of the name",
       [this](AgentConfig& a) { a.folders = {at("file") + " "}; },
       "La carpeta no existe: " + at("file") + " "},
      {"a folder whose name ends with a space",
       [this](AgentConfig& a) { a.folders = {at("dir ")}; }, ""},
      {"a link to a folder", [this](AgentConfig& a) { a.folders = {at("link-to-dir")}; }, ""},
      {"a dangling link", [this](AgentConfig& a) { a.folders = {at("dangling")}; },
       "La carpeta no existe: " + at("dangling")},
      {"an empty folder entry", [](AgentConfig& a) { a.folders = {""}; }, "La carpeta no existe: "},
      {"folders before conversation",
       [this](AgentConfig& a) {
         a.folders = {at("missing")};
         a.conversation = "bad id";
       },
       "La carpeta no existe: " + at("missing")},
      {"conversation spaces and capitals", [](AgentConfig& a) { a.conversation = " Plan-1 "; }, ""},
      {"conversation with a space inside", [](AgentConfig& a) { a.conversation = "plan 1"; },
       kConversationMessage},
      {"conversation of only spaces", [](AgentConfig& a) { a.conversation = "  "; }, ""},
  };
  for (const auto& c : cases) {
    AgentConfig agent = valid_agent();
    c.change(agent);
    auto result = validate_agent(agent);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ValidateAgent, NormalisesAliasAndConversationAndNothingElse) {
  AgentConfig agent{.alias = " \tANA-Bot ",
                    .provider = "echo",
                    .model = " Model ",
                    .conversation = "  Plan-X\n",
                    .mode = "chat",
                    .role = " Role "};
  ASSERT_TRUE(validate_agent(agent).has_value());
  EXPECT_EQ(agent.alias, "ana-bot");
  EXPECT_EQ(agent.conversation, "plan-x");
  EXPECT_EQ(agent.model, " Model ");
  EXPECT_EQ(agent.role, " Role ");
}

TEST(ValidateAgent, CapitalIUnderATurkishLocaleIsStillAnAlias) {
  test::TurkishLocale turkish;
  ASSERT_TRUE(turkish.active());
  AgentConfig agent{.alias = "Revisor-IA", .provider = "echo", .conversation = "PLAN-IA"};
  ASSERT_TRUE(validate_agent(agent).has_value());
  EXPECT_EQ(agent.alias, "revisor-ia");
  EXPECT_EQ(agent.conversation, "plan-ia");
}

TEST(ValidateAgent, WhatWasNormalisedBeforeAFailureStays) {
  AgentConfig agent{.alias = " ANA ", .provider = "nope", .conversation = " PLAN "};
  ASSERT_FALSE(validate_agent(agent).has_value());
  EXPECT_EQ(agent.alias, "ana");
  EXPECT_EQ(agent.conversation, " PLAN ");  // its check was never reached

  AgentConfig late{.alias = "ana", .provider = "echo", .conversation = " BAD ID ", .everySecs = 0};
  ASSERT_FALSE(validate_agent(late).has_value());
  EXPECT_EQ(late.conversation, "bad id");
  EXPECT_EQ(late.everySecs, 0u);  // clamping comes last
}

TEST(ValidateAgent, ClampsTheTimings) {
  struct Case {
    std::uint64_t every, timeout, every_after, timeout_after;
  };
  const Case cases[] = {
      {0, 5, 2, 10}, {500, 5000, 120, 900}, {2, 10, 2, 10},     {120, 900, 120, 900},
      {1, 9, 2, 10}, {121, 901, 120, 900},  {30, 300, 30, 300}, {UINT64_MAX, UINT64_MAX, 120, 900},
  };
  for (const auto& c : cases) {
    AgentConfig agent = valid_agent();
    agent.everySecs = c.every;
    agent.timeoutSecs = c.timeout;
    ASSERT_TRUE(validate_agent(agent).has_value());
    EXPECT_EQ(agent.everySecs, c.every_after) << c.every;
    EXPECT_EQ(agent.timeoutSecs, c.timeout_after) << c.timeout;
  }
}

}  // namespace
}  // namespace tw
