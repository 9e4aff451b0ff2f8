/*
 * Tests the env file parser and the configuration parser on literal text, then the whole chain on
 * temporary files. The later tests change the environment of the test process itself, so they set
 * what they need and unset the shared variables such as HOME and ORVEX_SECRETS_CONFIG afterwards;
 * a leftover value could change what another test sees.
 */
#include "config/src/secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/src/testing.h"

namespace config {
namespace {

std::vector<EnvPair> pairs(std::string_view text) {
  return parse_env_file(text);
}

// Covers the lenient side: indentation, blanks after export, an empty value and a key that starts
// with a digit are all accepted.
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

// The tab case fails because the export prefix must end in a space, so the tab stays inside the
// key. The accented key fails because only ASCII letters, digits and underscores pass.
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
  // The last line has no newline at all and must still be read.
  EXPECT_EQ(pairs("A=1\r\nB=2"), (std::vector<EnvPair>{{"A", "1"}, {"B", "2"}}));
}

TEST(ParseSecretsConfig, FindsTheEnvFile) {
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(parse(R"({"env_file": " /etc/fleet.env "})"), std::filesystem::path("/etc/fleet.env"));
  EXPECT_EQ(parse(R"({"env_file": "~/fleet.env", "other": 1})"),
            std::filesystem::path("/home/op/fleet.env"));
  // A relative path is returned as written, not resolved against the configuration's directory.
  EXPECT_EQ(parse(R"({"env_file": "rel/x.env"})"), std::filesystem::path("rel/x.env"));
  ::unsetenv("HOME");
  EXPECT_EQ(parse(R"({"env_file": "~/fleet.env"})"), std::filesystem::path("~/fleet.env"));
}

// Each text breaks a different check: invalid JSON, a top level that is no object, a missing
// member, a member that is no string, and a string that is blank once trimmed.
TEST(ParseSecretsConfig, AnyOtherShapeHasNoEnvFile) {
  for (const char* text :
       {"", "not json", "[\"a\"]", "\"x\"", "{}", R"({"env_file": 3})", R"({"env_file": "  "})"}) {
    EXPECT_EQ(parse(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// apply_to_process_env changes this test process's own environment; each
// case names variables of its own.
TEST(ApplyToProcessEnv, FillsOnlyMissingVariablesFirstLineWins) {
  base::testing::TempDir dir;
  // APPLY_NEW appears twice to show that the second line does not overwrite the first, and mixed
  // line endings must not leak a carriage return into a value.
  dir.write("fleet.env",
            "APPLY_NEW=from-file\r\n"
            "export APPLY_EXPORTED=yes\r\n"
            "APPLY_PRESENT=file\n"
            "APPLY_EMPTY=file\n"
            "APPLY_NEW=second\n"
            "APPLY_BAD-KEY=x\n");
  const auto config =
      dir.write("secrets.json", R"({"env_file": ")" + (dir / "fleet.env").string() + "\"}");
  ::setenv("ORVEX_SECRETS_CONFIG", config.c_str(), 1);
  ::setenv("APPLY_PRESENT", "env", 1);
  ::setenv("APPLY_EMPTY", "", 1);

  apply_to_process_env();

  EXPECT_STREQ(std::getenv("APPLY_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("APPLY_EXPORTED"), "yes");
  EXPECT_STREQ(std::getenv("APPLY_PRESENT"), "env");
  // Set but empty in the environment still beats the file.
  EXPECT_STREQ(std::getenv("APPLY_EMPTY"), "");
  ::unsetenv("ORVEX_SECRETS_CONFIG");
}

TEST(ApplyToProcessEnv, AValueWithANulIsSkippedAndTheRestApply) {
  base::testing::TempDir dir;
  // The explicit length 33 (14 bytes for the first line, 19 for the second) is needed because a
  // plain literal would end at the NUL.
  dir.write("fleet.env", std::string("APPLY_NUL=a\0b\nAPPLY_AFTER_NUL=ok\n", 33));
  const auto config =
      dir.write("secrets.json", R"({"env_file": ")" + (dir / "fleet.env").string() + "\"}");
  ::setenv("ORVEX_SECRETS_CONFIG", config.c_str(), 1);
  apply_to_process_env();
  EXPECT_EQ(std::getenv("APPLY_NUL"), nullptr);
  EXPECT_STREQ(std::getenv("APPLY_AFTER_NUL"), "ok");
  ::unsetenv("ORVEX_SECRETS_CONFIG");
}

// The order of the steps matters: an empty explicit setting falls through to ORVEX_HOME, then to
// HOME, and the explicit file wins again while HOME is still set.
TEST(ConfigPath, ExplicitFileThenHomeRule) {
  ::setenv("ORVEX_SECRETS_CONFIG", "", 1);
  ::setenv("ORVEX_HOME", "/fleet", 1);
  EXPECT_EQ(config_path(), std::filesystem::path("/fleet/config/secrets.json"));
  ::unsetenv("ORVEX_HOME");
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(config_path(), std::filesystem::path("/home/op/.orvex/config/secrets.json"));
  ::setenv("ORVEX_SECRETS_CONFIG", "/x/s.json", 1);
  EXPECT_EQ(config_path(), std::filesystem::path("/x/s.json"));
  ::unsetenv("ORVEX_SECRETS_CONFIG");
  ::unsetenv("HOME");
  EXPECT_EQ(config_path(), std::nullopt);
}

}  // namespace
}  // namespace config
