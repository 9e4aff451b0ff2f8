// The real binary: usage, description, unknown verbs, exit statuses, and
// what start-up takes from the environment and the env file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/verb_table.h"
#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::Env;
using testkit::run_orvex;
using testkit::TempDir;

// Starts the built binary as a child process with a prepared environment and compares its exit
// status, standard output and standard error with exact text. The first fixture sets nothing but
// HOME, at a temporary directory, so its tests reach argument handling and stop before credentials
// are found. Expected help is taken from usage_text() in the test process, which ties the binary
// to the same table. The second fixture writes a secrets config that points to an env file, then
// uses `allow` as the probe: where the allowlist lands shows which fleet home won, and a broken
// allowlist shows which log level is in force.
class Entry : public ::testing::Test {
 protected:
  TempDir home_;
  // Must stay below home_: members are initialized in declaration order, and this initializer
  // reads the path of home_.
  Env env_ = Env().set("HOME", home_.path().string());
};

TEST_F(Entry, UsageWordsPrintTheUsageText) {
  const std::string usage = usage_text() + "\n";
  // No arguments at all counts as a request for help, and words after `help` that name no verb are
  // ignored instead of being reported as unknown.
  for (const auto& args : std::vector<Args>{{}, {"help", "extra", "words"}, {"-h"}, {"--help"}}) {
    const auto r = run_orvex(args, env_);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  // The match spans a line break, so rewrapping this paragraph of the usage text fails here even
  // when the words stay the same.
  EXPECT_NE(usage.find("`feishu` (open.feishu.cn, the default) or\n`lark` (open.larksuite.com)"),
            std::string::npos);
}

TEST_F(Entry, DescribePrintsOneLine) {
  const auto r = run_orvex({"--describe"}, env_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "lark — send and receive as the fleet's Lark/Feishu app; allowlisted senders can "
            "command it\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Entry, VersionPrintsTheProjectsVersion) {
  const auto r = run_orvex({"--version"}, env_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "orvex-lark " ORVEX_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

// A verb's lines of the usage text: the lines that begin with the verb
// and the indented lines under each.
std::string usage_lines_of(std::string_view verb) {
  std::string out;
  bool in_block = false;
  std::istringstream lines(usage_text());
  for (std::string line; std::getline(lines, line);) {
    // The trailing space makes the whole verb match, not just a prefix of a longer one. A verb
    // with several entries, such as `recent`, opens its block again at each of them.
    if (line.starts_with(fmt::format("  {} ", verb))) {
      in_block = true;
    } else if (!line.starts_with("        ")) {
      // Continuation lines are indented by at least eight spaces. An entry for another verb has
      // two, so it lands here and closes the block.
      in_block = false;
    }
    if (in_block) out += line + "\n";
  }
  return out;
}

TEST_F(Entry, HelpForOneVerbPrintsItsUsageLines) {
  const std::string verbs[] = {"status", "send",  "listen", "recent", "inbox",
                               "allow",  "fetch", "react",  "recall", "edit"};
  for (const auto& verb : verbs) {
    const std::string lines = usage_lines_of(verb);
    // Guards the comparisons below: a verb with no usage lines would otherwise be compared with an
    // empty string.
    ASSERT_NE(lines, "") << verb;
    // Help wins wherever the flag stands, also after positional words that the verb itself might
    // reject.
    const std::vector<Args> asked = {
        {verb, "--help"}, {"help", verb}, {verb, "a", "b", "--help"}, {"--help", verb}};
    for (const auto& args : asked) {
      const auto r = run_orvex(args, env_);
      EXPECT_EQ(r.code, 0) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, lines) << ::testing::PrintToString(args);
      EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    }
  }
  EXPECT_EQ(usage_lines_of("recent"),
            "  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)\n"
            "  recent --allowed                    only senders permitted to command the fleet\n");
  // A word after a bare `--` is no flag, so it asks for no help.
  const auto sent = run_orvex({"send", "ou_x", "--", "--help"}, env_);
  // The missing app id is the proof: `--help` was taken as message text, and send went on until it
  // needed credentials, which this environment lacks.
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_NE(sent.err.find("orvex-lark: no app id"), std::string::npos) << sent.err;
}

TEST_F(Entry, UnknownVerbsFailWithStatusOne) {
  // Verbs are case-sensitive, the first word is taken as the verb even when it looks like a flag,
  // and an empty first word is an unknown verb, unlike having no words, which prints the usage.
  for (const auto& args : std::vector<Args>{{"Status"}, {"--json", "status"}, {""}}) {
    const auto r = run_orvex(args, env_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvex-lark: unknown action '" + args[0] +
                         "'. Expected: status, send, listen, backfill, recent, inbox, allow, "
                         "fetch, react, recall, edit, ask.\n");
  }
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

using testkit::Env;
using testkit::run_orvex;
using testkit::TempDir;

// Start-up fills the environment from the fleet's env file before any verb
// runs, so a fleet home named only there is the one every verb uses.
class StartUp : public ::testing::Test {
 protected:
  TempDir dir_;
  // Kept apart from the fleet homes under dir_, so that a fallback to the default home below HOME
  // can be told from a home named by a setting.
  std::string user_home() const { return (dir_ / "user").string(); }

  // An env file with Windows line ends, an `export` line and a second,
  // later setting of the same variable that must lose.
  std::filesystem::path env_file() const {
    return dir_.write("fleet.env",
                      "# the fleet's settings\r\n"
                      "export ORVEX_HOME=" +
                          (dir_ / "from-file").string() +
                          "\r\n"
                          "ORVEX_HOME=" +
                          (dir_ / "second").string() + "\r\n");
  }
  // Calling this also writes the env file, since the path it embeds comes from env_file().
  std::string secrets_json() const { return R"({"env_file": ")" + env_file().string() + "\"}"; }
};

TEST_F(StartUp, TheEnvFileNamesTheFleetHome) {
  // Found through HOME alone: no variable names this config, so the test also covers its default
  // place.
  dir_.write("user/.orvex/config/secrets.json", secrets_json());
  const auto env = Env().set("HOME", user_home());

  const auto added = run_orvex({"allow", "add", "ou_a", "--role", "owner"}, env);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "allowed ou_a as owner\n");
  // Each path stands for one outcome: `from-file` for the first setting, the name ending in a
  // carriage return for a line end left in the value, `second` for a later setting that wins, and
  // the one under `user` for an env file that was ignored.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "from-file/config/lark-allow.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "from-file\r"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "user/.orvex/config/lark-allow.json"));

  const auto listed = run_orvex({"allow", "list"}, env);
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(listed.out.starts_with("owner     ou_a ")) << listed.out;
}

TEST_F(StartUp, TheEnvFileNeverOverridesTheEnvironment) {
  // Here the config is named by ORVEX_SECRETS_CONFIG. Its env file still sets ORVEX_HOME, so the
  // two values compete and the one already in the environment has to win.
  const auto config = dir_.write("secrets.json", secrets_json());
  const auto env = Env()
                       .set("HOME", user_home())
                       .set("ORVEX_SECRETS_CONFIG", config.string())
                       .set("ORVEX_HOME", (dir_ / "preset").string());

  const auto added = run_orvex({"allow", "add", "ou_a", "--role", "trusted"}, env);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "preset/config/lark-allow.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "from-file"));
  EXPECT_TRUE(run_orvex({"allow"}, env).out.starts_with("trusted   ou_a ")) << added.out;
}

// ORVEX_LARK_LOG decides alone when it is set, even when it does not parse;
// only when it is unset does SPDLOG_LEVEL count. The default is warn.
TEST_F(StartUp, TheLogLevelComesFromOrvexLarkLogThenSpdlogLevel) {
  // Malformed on purpose: reading it logs one warning, so standard error shows whether the warn
  // level gets through.
  dir_.write("fleet/config/lark-allow.json", "{not json");
  const std::string warning_start = "[WARN orvex_lark] " +
                                    (dir_ / "fleet/config/lark-allow.json").string() +
                                    " is unreadable (not valid JSON: ";
  struct Case {
    std::optional<std::string> own, generic;
    bool shown;
  };
  // The telling rows are `verbose` with `off`, where an unparsable own value falls back to warn
  // and not to SPDLOG_LEVEL, and `orvex_lark=off`, where the per-logger form in SPDLOG_LEVEL does
  // not silence the warning.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"off", std::nullopt, false},
      {"OFF", "trace", false},
      {"ERROR", std::nullopt, false},
      {"verbose", "off", true},
      {"Info", "off", true},
      {std::nullopt, "error", false},
      {std::nullopt, "Debug", true},
      {std::nullopt, "orvex_lark=off", true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that a variable set by one row cannot leak into a row that
    // needs it unset.
    auto env = Env().set("HOME", user_home()).set("ORVEX_HOME", (dir_ / "fleet").string());
    if (c.own) env.set("ORVEX_LARK_LOG", *c.own);
    if (c.generic) env.set("SPDLOG_LEVEL", *c.generic);
    const auto r = run_orvex({"allow", "list"}, env);
    const std::string label = c.own.value_or("<unset>") + " / " + c.generic.value_or("<unset>");
    EXPECT_EQ(r.code, 0) << label;
    // An unreadable allowlist counts as an empty one: nobody gets a role, and listing it still
    // succeeds.
    EXPECT_TRUE(r.out.starts_with("(empty — nobody may command the fleet over Lark)")) << label;
    if (c.shown) {
      EXPECT_TRUE(r.err.starts_with(warning_start)) << label << ": " << r.err;
      EXPECT_TRUE(r.err.ends_with(") — refusing everybody\n")) << label << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label;
    } else {
      EXPECT_EQ(r.err, "") << label;
    }
  }
}

}  // namespace
}  // namespace cli
