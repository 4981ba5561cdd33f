#include "config/alias.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(IsValidAlias, AcceptsOnlyTheAliasRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"0", true},
      {"agent-7", true},
      {"a-", true},  // a hyphen at the end is allowed
      {std::string(40, 'x'), true},
      {std::string(41, 'x'), false},
      {"", false},
      {"-agent", false},
      {"Agent", false},
      {"agent_7", false},
      {"agent 7", false},
      {"agent\n", false},  // a trailing line break is not the end of the text
      {"agént", false},
      {"#cuenta", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_alias(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tw
