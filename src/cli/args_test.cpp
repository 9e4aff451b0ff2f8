#include "cli/args.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using Words = std::vector<std::string>;

TEST(Positionals, DropsOptionsAndTheValuesOfRoleNameAndOut) {
  struct Case {
    Words in, want;
  };
  const Case cases[] = {
      {{"a", "--role", "owner", "b"}, {"a", "b"}},
      {{"--name", "--x", "c"}, {"c"}},
      {{"x", "--", "--json", "-y"}, {"x", "--json", "-y"}},
      {{"--json", "20"}, {"20"}},
      {{"-", "-x", "--"}, {"-", "-x"}},
      {{"--role"}, {}},
      {{"b", "--", "--", "a"}, {"b", "--", "a"}},
      {{"om_1", "--out", "x.png", "k"}, {"om_1", "k"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(positionals(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(FlagValue, TakesTheWordAfterTheFirstOccurrence) {
  EXPECT_EQ(flag_value({"--role"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"--role", "--name", "x"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"--role", "owner", "--role", "trusted"}, "--role"), "owner");
  EXPECT_EQ(flag_value({"--role", "--name", "--role", "trusted"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"--role=owner"}, "--role"), std::nullopt);
  EXPECT_EQ(flag_value({"x", "--name", ""}, "--name"), "");
}

TEST(HasFlag, MatchesWholeWordsAnywhere) {
  EXPECT_TRUE(has_flag({"a", "--json", "--json"}, "--json"));
  EXPECT_FALSE(has_flag({"--jsonx", "json"}, "--json"));
}

TEST(CheckFlags, RefusesOnlyUnknownFlagsBeforeABareDoubleDash) {
  const Flag flags[] = {{"--json"}, {"--role", true}};
  struct Case {
    Words in;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"a", "--json", "-x", "--"}, ""},
      {{"--role", "--weird", "b"}, ""},  // a value, not a flag
      {{"x", "--", "--weird"}, ""},
      {{"--jsn"}, "unknown flag --jsn for v (its flags: --json, --role)"},
      {{"--json=1"}, "unknown flag --json=1 for v (its flags: --json, --role)"},
      {{"--role", "r", "--Json"}, "unknown flag --Json for v (its flags: --json, --role)"},
  };
  for (const auto& c : cases) {
    const auto checked = check_flags("v", flags, c.in);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error) << ::testing::PrintToString(c.in);
  }
  const auto none = check_flags("send", {}, {"--x"});
  EXPECT_EQ(none.ok() ? "" : none.error(), "unknown flag --x for send (it has no flags)");
}

}  // namespace
}  // namespace cli
