/*
 * Pins down how `Arguments::parse` sorts words into positionals and flags, and what the lookups
 * then report. Tests whose input must be accepted go through `parsed`, which supplies one shared
 * set of flags and turns a refusal into a test failure. The refusal test calls `parse` directly
 * with its own flags, because it compares the error texts. Table cases print their input words
 * when they fail.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using Words = std::vector<std::string>;

// Entries with only a name keep `takes_value` at false. Having both kinds lets the cases put
// either kind of flag right after one that wants a value.
const Flag kFlags[] = {
    {"--json"}, {"--markdown"}, {"--role", true}, {"--name", true}, {"--out", true}};

Arguments parsed(const Words& words) {
  auto result = Arguments::parse("v", kFlags, words);
  // The streamed message is evaluated only when the expectation fails, so `error()` is read only
  // when there is an error. The test then goes on with empty arguments.
  EXPECT_TRUE(result.ok()) << ::testing::PrintToString(words) << ": " << result.error();
  return result.ok() ? std::move(result).value() : Arguments();
}

TEST(Arguments, PositionalsDropFlagsAndTheValuesTheyTake) {
  struct Case {
    Words in, want;
  };
  // `--name --x c` keeps only c: `--x` is no flag of the verb, so `--name` uses it up. `--json 20`
  // keeps 20, because `--json` takes no value.
  const Case cases[] = {
      {{"a", "--role", "owner", "b"}, {"a", "b"}},
      {{"--name", "--x", "c"}, {"c"}},
      {{"x", "--", "--json", "-y"}, {"x", "--json", "-y"}},
      {{"--json", "20"}, {"20"}},
      {{"-", "-x", "--"}, {"-", "-x"}},
      {{"--role"}, {}},
      {{"b", "--", "--", "a"}, {"b", "--", "a"}},
      {{"om_1", "--out", "x.png", "k"}, {"om_1", "k"}},
      {{"--role", "--", "a"}, {"a"}},  // a value, not the end of the flags
      {{"--role", "--name", "x", "y"}, {"y"}},  // a flag is never a value
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed(c.in).positionals(), c.want) << ::testing::PrintToString(c.in);
}

TEST(Arguments, AValueIsTheWordAfterTheFirstOccurrenceUnlessItIsAFlag) {
  EXPECT_EQ(parsed({"--role"}).value("--role"), std::nullopt);
  EXPECT_EQ(parsed({"--role", "--name", "x"}).value("--role"), std::nullopt);
  EXPECT_EQ(parsed({"--role", "owner", "--role", "trusted"}).value("--role"), "owner");
  // The first `--role` is followed by a flag and gets no value; the later `trusted` is not
  // consulted.
  EXPECT_EQ(parsed({"--role", "--name", "--role", "trusted"}).value("--role"), std::nullopt);
  // An empty word is a value, distinct from none.
  EXPECT_EQ(parsed({"x", "--name", ""}).value("--name"), "");
  EXPECT_EQ(parsed({"x"}).value("--name"), std::nullopt);
  EXPECT_EQ(parsed({"--", "--role", "owner"}).value("--role"), std::nullopt);
  EXPECT_EQ(parsed({"--role", "--name", "x"}).value("--name"), "x");
  EXPECT_EQ(parsed({"--role", "--json"}).value("--role"), std::nullopt);
  // A flag that follows `--role` is not used up but read in its own right.
  EXPECT_TRUE(parsed({"--role", "--json"}).has("--json"));

  // Present without a value: a verb can tell that from absent.
  const auto bare = parsed({"--out"});
  EXPECT_TRUE(bare.has("--out"));
  EXPECT_EQ(bare.value("--out"), std::nullopt);
}

TEST(Arguments, AFlagIsOnlyAWholeWordBeforeABareDoubleDashAndNeverAValue) {
  struct Case {
    Words in;
    bool json, markdown;
  };
  // `--jsonx` alone would be refused as unknown; after `--name` it is swallowed without being kept
  // as a value. `-json` has a single dash and is positional.
  const Case cases[] = {
      {{"a", "--json", "--json"}, true, false},
      {{"ou_x", "--", "--markdown"}, false, false},
      {{"ou_x", "--markdown", "--", "--json"}, false, true},
      {{"--name", "--json"}, true, false},  // a flag, never a value
      {{"--name", "--jsonx"}, false, false},  // taken as the value it lacks
      {{"-", "json", "-json"}, false, false},
  };
  for (const auto& c : cases) {
    const auto args = parsed(c.in);
    EXPECT_EQ(args.has("--json"), c.json) << ::testing::PrintToString(c.in);
    EXPECT_EQ(args.has("--markdown"), c.markdown) << ::testing::PrintToString(c.in);
  }
  // `--help` is recognised although kFlags does not list it.
  EXPECT_TRUE(parsed({"x", "--help"}).has(kHelpFlag));
  EXPECT_FALSE(parsed({"x", "--", "--help"}).has(kHelpFlag));
}

TEST(Arguments, RefusesOnlyUnknownFlagsBeforeABareDoubleDash) {
  // A shorter list than kFlags; the errors below name these flags in this order.
  const Flag flags[] = {{"--json"}, {"--role", true}};
  struct Case {
    Words in;
    std::string error;  // empty: accepted
  };
  // Names are case-sensitive, so `--Json` is unknown. In the last case parsing stops at `--jsonx`,
  // before the valid `--json` is reached.
  const Case cases[] = {
      {{"a", "--json", "-x", "--"}, ""},
      {{"--role", "--weird", "b"}, ""},  // a value, not a flag
      {{"x", "--", "--weird"}, ""},
      {{"--help"}, ""},  // every verb's, though none lists it
      {{"--jsn"}, "unknown flag --jsn for v (its flags: --json, --role)"},
      {{"--json=1"}, "unknown flag --json=1 for v (its flags: --json, --role)"},
      {{"--role=owner"}, "unknown flag --role=owner for v (its flags: --json, --role)"},
      {{"--role", "r", "--Json"}, "unknown flag --Json for v (its flags: --json, --role)"},
      {{"--jsonx", "--json"}, "unknown flag --jsonx for v (its flags: --json, --role)"},
  };
  for (const auto& c : cases) {
    const auto checked = Arguments::parse("v", flags, c.in);
    // An accepted parse is compared as an empty string, so one expectation serves both outcomes.
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error) << ::testing::PrintToString(c.in);
  }
  const auto none = Arguments::parse("send", {}, {"--x"});
  EXPECT_EQ(none.ok() ? "" : none.error(), "unknown flag --x for send (it has no flags)");
}

}  // namespace
}  // namespace cli
