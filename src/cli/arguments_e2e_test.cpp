// The real binary holding every verb to the words of its usage, with the
// stand-in watching: a word too many is refused before anything happens
// (no request, no write, no claim), and a word after a bare `--` is never a
// flag.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/args.h"
#include "fleet/disclosure.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

class ExtraWords : public testkit::Platform {};

constexpr std::string_view kSendAdvice = "quote the text, or pass - to read it from standard input";

// Runs the whole table against one prepared fleet and checks the side effects once at the end, so
// a trace left by a refused command shows up there.
TEST_F(ExtraWords, EveryVerbRefusesThemAndChangesNothing) {
  write_allow(R"({"senders": {"ou_owner": {"role": "owner"}}})");
  {
    // The inner scope ends this connection's lifetime before the binary works on the same store.
    auto db = store();
    add(db, {"ou_owner", "deploy when green"});
  }
  // The fallback "?" differs from the "missing" used in the later read, so two failed reads cannot
  // pass as an unchanged file.
  const auto list_before = base::read_file(allow_file()).value_or("?");

  struct Case {
    Args args;
    std::string error;
    // Text piped to the command. The `send ou_x - now` case needs it to show that the extra word
    // is refused even when standard input has a text to send.
    std::string input = "";
  };
  // The first word too many is the one named: `recent 5 6 7` complains about 6. Words that belong
  // to flags do not count, so in `send --reply-to om_1 ou_x a` the id om_1 goes with the flag, and
  // ou_x and a fill the two places. `-p` has a single dash and counts as a positional, as does
  // `--json` after a bare `--`.
  const Case cases[] = {
      {{"send", "ou_x", "hello", "world"},
       fmt::format("unexpected argument \"world\" for send — {}", kSendAdvice)},
      {{"send", "ou_x", "-", "now"},
       fmt::format("unexpected argument \"now\" for send — {}", kSendAdvice),
       "piped text"},
      {{"send", "ou_x", "hi", "--markdown", "--", "--json"},
       fmt::format("unexpected argument \"--json\" for send — {}", kSendAdvice)},
      {{"send", "--reply-to", "om_1", "ou_x", "a", "b\tc"},
       fmt::format("unexpected argument \"b\\tc\" for send — {}", kSendAdvice)},
      {{"status", "extra"},
       "unexpected argument \"extra\" for status — it takes only the flag --json"},
      {{"status", "--json", "--", "--json"},
       "unexpected argument \"--json\" for status — it takes only the flag --json"},
      {{"listen", "now"},
       "unexpected argument \"now\" for listen — it takes only the flags --quiet and --receipt"},
      {{"react", "om_1", "OK", "DONE"},
       "unexpected argument \"DONE\" for react — it takes one message id and one emoji type"},
      {{"recall", "om_1", "om_2"},
       "unexpected argument \"om_2\" for recall — it takes one message id; recall each message "
       "on its own"},
      {{"edit", "om_1", "new", "text"},
       "unexpected argument \"text\" for edit — quote the new text, or pass - to read it from "
       "standard input"},
      {{"inbox", "extra"},
       "unexpected argument \"extra\" for inbox — it takes only the flags --json, --peek, "
       "--all-roles and --events"},
      {{"inbox", "--json", "-p"},
       "unexpected argument \"-p\" for inbox — it takes only the flags --json, --peek, "
       "--all-roles and --events"},
      {{"ask", "ou_x", "q", "more", "--option", "A"},
       "unexpected argument \"more\" for ask — quote the question; give each option with "
       "--option"},
      {{"recent", "5", "6", "7"},
       "unexpected argument \"6\" for recent — it takes one count at most, e.g. `recent 20`"},
      {{"allow", "list", "ou_owner"},
       "unexpected argument \"ou_owner\" for allow — add and rm take one open id each, list "
       "none; quote a name given with --name"},
      {{"allow", "add", "ou_new", "ou_other", "--role", "owner"},
       "unexpected argument \"ou_other\" for allow — add and rm take one open id each, list "
       "none; quote a name given with --name"},
      {{"allow", "add", "ou_new", "--role", "owner", "--name", "Ada", "Lovelace"},
       "unexpected argument \"Lovelace\" for allow — add and rm take one open id each, list "
       "none; quote a name given with --name"},
      {{"allow", "rm", "ou_owner", "ou_other"},
       "unexpected argument \"ou_other\" for allow — add and rm take one open id each, list "
       "none; quote a name given with --name"},
      {{"fetch", "msg-1", "img_1", "img_2"},
       "unexpected argument \"img_2\" for fetch — it takes one message id and one key; fetch "
       "each key on its own"},
  };
  for (const auto& c : cases) {
    const auto r = testkit::run_orvex(c.args, env_, c.input);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "orvex-lark: " + c.error + "\n");
  }

  EXPECT_EQ(counter("tls_handshakes"), 0);
  EXPECT_EQ(counter("requests"), 0);
  EXPECT_EQ(base::read_file(allow_file()).value_or("missing"), list_before);
  // Neither a disclosure record nor a lock file may appear, so the words have to be judged before
  // either is created.
  EXPECT_FALSE(std::filesystem::exists(home() / "config/disclosures.json"));
  EXPECT_FALSE(std::filesystem::exists(home() / "var/lark/listen.lock"));
  EXPECT_FALSE(std::filesystem::exists(home() / "var/lark/inbox.lock"));
  auto db = store();
  // The one row is the message added at the start. With the cursor still NULL, none of the refused
  // `inbox` calls claimed it.
  EXPECT_EQ(query(db, "SELECT count(*) FROM messages"), "1");
  EXPECT_EQ(cursor(), "NULL");
  // Has to come last, because a plain `inbox` claims what it prints. That it still shows the
  // message confirms the refused calls left it unread.
  EXPECT_EQ(ok({"inbox"}), "[owner] ou_owner: deploy when green\n");
}

// `send ou_x -- --markdown` sends the text "--markdown", as plain text: a
// flag's name after the bare `--` is a word like any other.
TEST_F(ExtraWords, AfterABareDoubleDashNoWordIsAFlag) {
  // `--markdown` is a real flag of `send`, so only the bare `--` before it makes it the text.
  const auto r = run({"send", "ou_x", "--", "--markdown"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto sends = requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"]["msg_type"], "text");
  // The first message to ou_x opens with the disclosure, followed by a blank line and the text.
  EXPECT_EQ(control("GET", "/messages")["messages"].back()["text"],
            std::string(fleet::kDisclosure) + "\n\n--markdown");
  EXPECT_TRUE(r.out.starts_with("delivered ")) << r.out;  // not a JSON line

  // The same two words on either side of the divide: `--json` before the bare `--` still switches
  // the output to JSON, while `--reply-to` after it is the text and asks for no value.
  const auto json = run({"send", "ou_x", "--json", "--", "--reply-to"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"message_id\":")) << json.out;
  // No disclosure this time, since ou_x received it with the first send. The expected texts
  // therefore depend on the order of the two sends.
  EXPECT_EQ(control("GET", "/messages")["messages"].back()["text"], "--reply-to");
}

}  // namespace
}  // namespace cli
