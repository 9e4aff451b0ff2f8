// The real binary refusing a mistyped flag on every verb before it does
// anything: no message claimed, no list rewritten, nothing sent.
#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/args.h"
#include "testkit/fleet_fixture.h"

namespace cli {
namespace {

// Runs command lines through the fixture's `run` and compares exit code, standard output and
// standard error. The first test seeds an allow list and one stored message, puts a table of
// mistyped flags through the verbs, then shows that list, cursor and message are as they were
// seeded. The second covers words that begin with dashes yet must not be reported as unknown
// flags.
class UnknownFlag : public testkit::Fleet {};

TEST_F(UnknownFlag, EveryVerbRefusesItAndChangesNothing) {
  write_allow(R"({"senders": {"ou_owner": {"role": "owner"}}})");
  {
    // The inner scope drops this store handle before the first verb runs.
    auto db = store();
    add(db, {"ou_owner", "deploy when green"});
  }
  // The fallback differs from the one in the later comparison, so a list that cannot be read
  // either time fails the test instead of matching.
  const auto list_before = base::read_file(allow_file()).value_or("?");

  struct Case {
    Args args;
    std::string error;
  };
  // Near misses count as unknown: `--all-role` is not accepted as a prefix of `--all-roles`, and
  // the valid `--json` before it is not the one named.
  const Case cases[] = {
      {{"inbox", "--peak"},
       "unknown flag --peak for inbox (its flags: --json, --peek, --all-roles, --events)"},
      {{"inbox", "--json", "--all-role"},
       "unknown flag --all-role for inbox (its flags: --json, --peek, --all-roles, --events)"},
      {{"recent", "5", "--jsn"},
       "unknown flag --jsn for recent (its flags: --all, --allowed, --json)"},
      {{"status", "--verbose"}, "unknown flag --verbose for status (its flags: --json)"},
      {{"listen", "--quite"}, "unknown flag --quite for listen (its flags: --quiet, --receipt)"},
      {{"react", "om_1", "OK", "--delete"},
       "unknown flag --delete for react (its flags: --remove, --json)"},
      {{"recall", "om_1", "--json"}, "unknown flag --json for recall (it has no flags)"},
      {{"edit", "om_1", "x", "--md"}, "unknown flag --md for edit (its flags: --markdown)"},
      {{"send", "ou_owner", "--urgent", "hi"},
       "unknown flag --urgent for send (its flags: --reply-to, --thread, --markdown, --json, "
       "--image, --file)"},
      {{"allow", "add", "ou_new", "--role", "owner", "--nmae", "N"},
       "unknown flag --nmae for allow (its flags: --role, --name)"},
      {{"allow", "rm", "ou_owner", "--force"},
       "unknown flag --force for allow (its flags: --role, --name)"},
      {{"fetch", "msg-1", "img_1", "--output", "x.png"},
       "unknown flag --output for fetch (its flags: --out)"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "orvex-lark: " + c.error + "\n");
  }

  EXPECT_EQ(base::read_file(allow_file()).value_or("missing"), list_before);
  EXPECT_EQ(cursor(), "NULL");
  // This drain claims the message, so it has to follow the cursor check.
  const auto drained = run({"inbox"});
  EXPECT_EQ(drained.code, 0) << drained.err;
  EXPECT_EQ(drained.out, "[owner] ou_owner: deploy when green\n");
}

TEST_F(UnknownFlag, AFlagsValueAndWordsAfterABareDoubleDashAreNotFlags) {
  // `--contact` is consumed as the value of `--role`, so the complaint concerns the role.
  const auto added = run({"allow", "add", "ou_new", "--role", "--contact"});
  EXPECT_EQ(added.code, 1);
  EXPECT_TRUE(added.err.starts_with("orvex-lark: --role is required")) << added.err;

  const auto sent = run({"send", "ou_new", "--", "--help me"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.err.find("unknown flag"), std::string::npos) << sent.err;
}

}  // namespace
}  // namespace cli
