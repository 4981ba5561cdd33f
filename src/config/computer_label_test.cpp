#include "config/computer_label.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ComputerLabel, KeepsOnlySafeAsciiAndFallsBackToThePlatform) {
  struct Case {
    std::optional<std::string> name;
    std::string label;
  };
  const Case cases[] = {
      {"Sala 3 #B", "PC Sala3B"},
      {"Ñandú-01", "PC and-01"},
      {"build.host_01-a", "PC build.host_01-a"},
      {std::string(40, 'x'), "PC " + std::string(30, 'x')},
      {"a b c " + std::string(30, 'y'), "PC abc" + std::string(27, 'y')},
      {"ÑÁÉ", "PC Linux"},
      {"", "PC Linux"},
      {"!!!", "PC Linux"},
      {std::nullopt, "PC Linux"},
      {"host\xFF", "PC Linux"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    EXPECT_EQ(computer_label_from(name), c.label) << c.name.value_or("(none)");
  }
}

TEST(ComputerLabel, ThisComputerAlwaysHasOne) {
  std::string label = computer_label();
  EXPECT_TRUE(label.starts_with("PC "));
  EXPECT_GT(label.size(), 3u);
  EXPECT_LE(label.size(), 33u);
}

}  // namespace
}  // namespace tw
