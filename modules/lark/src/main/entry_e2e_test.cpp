// The real binary: usage, description, unknown verbs, exit statuses.
#include <gtest/gtest.h>

#include "base/src/testing.h"
#include "modules/lark/src/main/run.h"

namespace front {
namespace {

using base::testing::Env;
using base::testing::run_orvex;
using base::testing::TempDir;

class Entry : public ::testing::Test {
 protected:
  // Must stay declared before env_, whose initializer reads its path; members are built in
  // declaration order.
  TempDir home_;
  Env env_ = Env().set("HOME", home_.path().string());
};

TEST_F(Entry, UsageWordsPrintTheUsageText) {
  const std::string usage = std::string(kUsage) + "\n";
  // An empty argument list counts as asking for help, and words after `help` are ignored.
  for (const auto& args : std::vector<Args>{{}, {"help", "extra", "words"}, {"-h"}, {"--help"}}) {
    const auto r = run_orvex(args, env_);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  // Pins the wording that names both platforms, which comparing the output with kUsage alone would
  // not protect.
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

// Verbs are case-sensitive and must come first: with "--json status" the option itself is reported
// as the action. An empty word is an unknown verb, unlike no words at all.
TEST_F(Entry, UnknownVerbsFailWithStatusOne) {
  for (const auto& args : std::vector<Args>{{"Status"}, {"--json", "status"}, {""}}) {
    const auto r = run_orvex(args, env_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvex-lark: unknown action '" + args[0] +
                         "'. Expected: status, send, listen, recent, inbox, allow.\n");
  }
}

}  // namespace
}  // namespace front
