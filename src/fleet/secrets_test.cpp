/*
 * Checks the secrets configuration and the env file from the text parsers up to the finished
 * Settings. The parser tests pass strings straight in; the WithEnvFile tests write both files to a
 * temporary directory and point ORVEX_SECRETS_CONFIG at the JSON, so they run the whole path
 * through load(), parse() and parse_env_file(). Settings are built from literal values throughout,
 * so the process environment plays no part in the results.
 */
#include "fleet/secrets.h"

#include <gtest/gtest.h>

#include "testkit/testing.h"

namespace fleet {
namespace {

std::vector<EnvPair> pairs(std::string_view text) {
  return parse_env_file(text);
}

// The less obvious cases: blanks around a key go but the one after '=' stays, only the first '='
// splits (F gives "x=y"), and a key may begin with a digit.
TEST(ParseEnvFile, ReadsSettingsLineByLine) {
  const auto got = pairs(
      "# comment\n"
      "A=1\n"
      "  export   B=two words \n"
      "C = spaced\n"
      "D=\"quoted\" # not a comment\n"
      "E=\n"
      "F=x=y\n"
      "9LIVES=ok\n");
  const std::vector<EnvPair> want{
      {"A", "1"}, {"B", "two words"}, {"C", " spaced"}, {"D", "\"quoted\" # not a comment"},
      {"E", ""},  {"F", "x=y"},       {"9LIVES", "ok"}};
  EXPECT_EQ(got, want);
}

// "export" followed by a tab is not taken as the prefix, so the key becomes "export\tTAB" and its
// tab makes it invalid. The accented letter fails because keys are limited to ASCII letters,
// digits and '_'.
TEST(ParseEnvFile, SkipsBadLines) {
  const char* skipped[] = {
      "no equals sign", "=empty key", "BAD-KEY=x", "export\tTAB=x",
      "  # HIDDEN=1",   "K\u00C9Y=x", "",          "   ",
  };
  for (const char* line : skipped)
    EXPECT_TRUE(pairs(line).empty()) << line;
}

TEST(ParseEnvFile, CarriageReturnLineFeedsReadLikeLineFeeds) {
  EXPECT_EQ(pairs("A=1\r\nB=2\r\n"), pairs("A=1\nB=2\n"));
  // The last line has no line ending at all and must still be read.
  EXPECT_EQ(pairs("A=1\r\nB=2"), (std::vector<EnvPair>{{"A", "1"}, {"B", "2"}}));
}

TEST(ParseSecretsConfig, FindsTheEnvFile) {
  const std::optional<std::string> home = "/home/op";
  EXPECT_EQ(parse(R"({"env_file": " /etc/fleet.env "})", home),
            std::filesystem::path("/etc/fleet.env"));
  EXPECT_EQ(parse(R"({"env_file": "~/fleet.env", "other": 1})", home),
            std::filesystem::path("/home/op/fleet.env"));
  EXPECT_EQ(parse(R"({"env_file": "rel/x.env"})", home), std::filesystem::path("rel/x.env"));
  // With no home to put in its place, the "~/" is kept literally rather than the setting being
  // refused.
  EXPECT_EQ(parse(R"({"env_file": "~/fleet.env"})", std::nullopt),
            std::filesystem::path("~/fleet.env"));
}

TEST(ParseSecretsConfig, AnyOtherShapeHasNoEnvFile) {
  // The inputs stop at different checks: the first two do not parse, the next two are not objects,
  // then the member is missing, is not a string, or is blank once trimmed.
  for (const char* text :
       {"", "not json", "[\"a\"]", "\"x\"", "{}", R"({"env_file": 3})", R"({"env_file": "  "})"}) {
    EXPECT_EQ(parse(text, "/home/op"), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace fleet

namespace fleet {
namespace {

using Values = Settings::Values;

// NEW appears twice in the file and keeps "from-file", because emplace leaves an existing key
// alone. The same rule protects PRESENT and EMPTY: a variable set to an empty string still counts
// as set.
TEST(WithEnvFile, FillsOnlyMissingSettingsFirstLineWins) {
  testkit::TempDir dir;
  dir.write("fleet.env",
            "NEW=from-file\r\n"
            "export EXPORTED=yes\r\n"
            "PRESENT=file\n"
            "EMPTY=file\n"
            "NEW=second\n"
            "BAD-KEY=x\n");
  // The raw string ends at its )" so the pieces join to {"env_file": "<dir>/fleet.env"}.
  const auto config =
      dir.write("secrets.json", R"({"env_file": ")" + (dir / "fleet.env").string() + "\"}");
  const Settings env(
      Values{{"ORVEX_SECRETS_CONFIG", config.string()}, {"PRESENT", "env"}, {"EMPTY", ""}});

  const Settings settings = env.with_env_file();

  EXPECT_EQ(settings.get("NEW"), "from-file");
  EXPECT_EQ(settings.get("EXPORTED"), "yes");
  EXPECT_EQ(settings.get("PRESENT"), "env");
  EXPECT_EQ(settings.get("EMPTY"), "");
  EXPECT_EQ(settings.get("BAD-KEY"), std::nullopt);
  EXPECT_EQ(env.get("NEW"), std::nullopt);  // the settings it was made from are unchanged
}

TEST(WithEnvFile, AValueWithANulIsSkippedAndTheRestApply) {
  testkit::TempDir dir;
  // The length is given because a plain C string would end at the NUL: 8 bytes for the first line
  // and 13 for the second make 21.
  dir.write("fleet.env", std::string("NUL=a\0b\nAFTER_NUL=ok\n", 21));
  const auto config =
      dir.write("secrets.json", R"({"env_file": ")" + (dir / "fleet.env").string() + "\"}");
  const auto settings = Settings(Values{{"ORVEX_SECRETS_CONFIG", config.string()}}).with_env_file();
  EXPECT_EQ(settings.get("NUL"), std::nullopt);
  EXPECT_EQ(settings.get("AFTER_NUL"), "ok");
}

TEST(WithEnvFile, TheEnvironmentOfAChildHoldsBoth) {
  testkit::TempDir dir;
  dir.write("fleet.env", "FROM_FILE=1\n");
  const auto config =
      dir.write("secrets.json", R"({"env_file": ")" + (dir / "fleet.env").string() + "\"}");
  const auto settings = Settings(Values{{"ORVEX_SECRETS_CONFIG", config.string()}}).with_env_file();
  // Entries come out in key order, since the values live in a std::map, so the comparison can be
  // exact.
  EXPECT_EQ(settings.environment(),
            (std::vector<std::string>{"FROM_FILE=1", "ORVEX_SECRETS_CONFIG=" + config.string()}));
}

TEST(FromEnvironment, SplitsAtTheFirstEqualsSign) {
  const char* const environment[] = {"A=1", "B=x=y", "EMPTY=", "NO_EQUALS", nullptr};
  const auto settings = Settings::from_environment(environment);
  EXPECT_EQ(settings.get("A"), "1");
  EXPECT_EQ(settings.get("B"), "x=y");
  EXPECT_EQ(settings.get("EMPTY"), "");
  EXPECT_EQ(settings.get("NO_EQUALS"), std::nullopt);
}

TEST(ConfigPath, ExplicitFileThenHomeRule) {
  // An empty explicit path falls through to the home rule, as if it were unset.
  EXPECT_EQ(config_path(Settings(Values{{"ORVEX_SECRETS_CONFIG", ""}, {"ORVEX_HOME", "/fleet"}})),
            std::filesystem::path("/fleet/config/secrets.json"));
  EXPECT_EQ(config_path(Settings(Values{{"HOME", "/home/op"}})),
            std::filesystem::path("/home/op/.orvex/config/secrets.json"));
  EXPECT_EQ(
      config_path(Settings(Values{{"HOME", "/home/op"}, {"ORVEX_SECRETS_CONFIG", "/x/s.json"}})),
      std::filesystem::path("/x/s.json"));
  EXPECT_EQ(config_path(Settings()), std::nullopt);
}

}  // namespace
}  // namespace fleet
