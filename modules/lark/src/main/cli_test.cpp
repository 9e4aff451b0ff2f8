/*
 * Checks the three argument readers on short word lists, mainly where they differ over words that
 * begin with dashes.
 */
#include "modules/lark/src/main/cli.h"

#include <gtest/gtest.h>

namespace front {
namespace {

using Words = std::vector<std::string>;

TEST(Positionals, DropsOptionsAndTheValuesOfRoleAndName) {
  struct Case {
    Words in, want;
  };
  // In the second case --name swallows "--x" although flag_value would refuse that word as a
  // value. Only the first "--" is a marker; a later one is an ordinary positional.
  const Case cases[] = {
      {{"a", "--role", "owner", "b"}, {"a", "b"}},
      {{"--name", "--x", "c"}, {"c"}},
      {{"x", "--", "--json", "-y"}, {"x", "--json", "-y"}},
      {{"--json", "20"}, {"20"}},
      {{"-", "-x", "--"}, {"-", "-x"}},
      {{"--role"}, {}},
      {{"b", "--", "--", "a"}, {"b", "--", "a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(positionals(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(FlagValue, TakesTheWordAfterTheFirstOccurrence) {
  EXPECT_EQ(flag_value({"--role"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"--role", "--name", "x"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"--role", "owner", "--role", "trusted"}, "--role"), "owner");
  // A first occurrence without a usable value ends the search; the later "--role trusted" is not
  // tried.
  EXPECT_EQ(flag_value({"--role", "--name", "--role", "trusted"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"--role=owner"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"x", "--name", ""}, "--name"), "");
}

TEST(HasFlag, MatchesWholeWordsAnywhere) {
  EXPECT_TRUE(has_flag({"a", "--json", "--json"}, "--json"));
  EXPECT_FALSE(has_flag({"--jsonx", "json"}, "--json"));
}

}  // namespace
}  // namespace front
