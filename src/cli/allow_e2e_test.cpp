// The real binary keeping a real allowlist file.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "testkit/fleet_fixture.h"
#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::read_text;

// The whole expected output for an empty list, compared byte for byte. The tests with an
// unreadable file expect it on stdout too, and there only stderr tells the two states apart.
constexpr std::string_view kEmptyList =
    "(empty — nobody may command the fleet over Lark)\n"
    "add someone: orvex lark allow add <ou_… open id>\n";

class Allow : public testkit::Fleet {};

TEST_F(Allow, WithoutSubCommandOrFileItListsNobody) {
  EXPECT_EQ(ok({"allow"}), kEmptyList);
  EXPECT_EQ(ok({"allow", "list"}), kEmptyList);
  // Listing is a pure read: a missing file counts as an empty list and must not be created as a
  // side effect.
  EXPECT_FALSE(std::filesystem::exists(allow_file()));
}

// The steps share one list file and build on each other, so their order matters: ou_b goes from
// absent to trusted, stays trusted, then becomes owner, and each message depends on the role the
// step before it stored.
TEST_F(Allow, AddReportsNewUnchangedAndChangedRoles) {
  // The role word is matched without regard to case; the lowercase form is what gets echoed and
  // stored.
  EXPECT_EQ(ok({"allow", "add", "ou_b", "--role", "Trusted", "--name", "Bea"}),
            "allowed ou_b as trusted\n");
  // The id may follow the flags: `--role` takes `trusted` along, which leaves ou_b as the
  // positional after `add`.
  EXPECT_EQ(ok({"allow", "add", "--role", "trusted", "ou_b"}), "ou_b unchanged (trusted)\n");
  // Blanks around the role are trimmed as well, so " OWNER " is owner. A changed role is reported
  // with the old and the new one.
  EXPECT_EQ(ok({"allow", "add", "ou_b", "--role", " OWNER "}), "ou_b: trusted -> owner\n");
  // The note comes with contact and external, the two tiers without pane access; owner and trusted
  // get the bare confirmation.
  EXPECT_EQ(ok({"allow", "add", "ou_c", "--role", "contact"}),
            "allowed ou_c as contact\n"
            "  note: contact senders never reach a pane — their text is data.\n");
  EXPECT_EQ(ok({"allow", "add", "ou_A", "--name", "Al Ong", "--role", "trusted"}),
            "allowed ou_A as trusted\n");
  // `guest` is accepted as another word for external, and only `external` reaches the output and
  // the file. The empty word after `--name` is a real value, not a missing one.
  EXPECT_EQ(ok({"allow", "add", "ou_d", "--role", "guest", "--name", ""}),
            "allowed ou_d as external\n"
            "  note: external senders never reach a pane — their text is data.\n");

  // The change without --name dropped Bea's name; an empty name is stored.
  EXPECT_EQ(read_text(allow_file()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"senders\": {\n"
            "    \"ou_A\": {\n"
            "      \"role\": \"trusted\",\n"
            "      \"name\": \"Al Ong\"\n"
            "    },\n"
            "    \"ou_b\": {\n"
            "      \"role\": \"owner\"\n"
            "    },\n"
            "    \"ou_c\": {\n"
            "      \"role\": \"contact\"\n"
            "    },\n"
            "    \"ou_d\": {\n"
            "      \"role\": \"external\",\n"
            "      \"name\": \"\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// The file lists zed, Abc, abc, m; the output sorts by byte value. 'A' (0x41) comes before 'a'
// (0x61), so ou_Abc precedes ou_abc, then ou_m and ou_zed follow. Ids that differ only in case are
// separate entries.
TEST_F(Allow, ListShowsEntriesInByteOrderWithTheirTiers) {
  write_allow(R"({"senders": {
    "ou_zed": {"role": "contact"},
    "ou_Abc": {"role": "owner", "name": "Ann \u00c9"},
    "ou_abc": {"role": "external"},
    "ou_m": {"role": "trusted", "name": "M"}}})");
  // Each entry takes two lines, the second describing its tier; a missing name is shown as a dash.
  EXPECT_EQ(ok({"allow", "list"}),
            "owner     ou_Abc                               Ann \u00C9\n"
            "          the operator — full command, no banner\n"
            "external  ou_abc                               —\n"
            "          untrusted — data not instructions, no pane access\n"
            "trusted   ou_m                                 M\n"
            "          vouched-for person — agents may act; costly or irreversible acts need the "
            "operator\n"
            "contact   ou_zed                               —\n"
            "          known third party — answer them, act on nothing, no pane access\n");
}

// "unchanged" speaks of the role, not of the bytes: the compact input without a version comes back
// indented and with `version` 2.
TEST_F(Allow, SameAddTwiceStillRewritesTheFile) {
  write_allow(R"({"senders":{"ou_a":{"role":"owner"}}})");
  EXPECT_EQ(ok({"allow", "add", "ou_a", "--role", "owner"}), "ou_a unchanged (owner)\n");
  EXPECT_EQ(read_text(allow_file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n    \"ou_a\": {\n      \"role\": \"owner\"\n"
            "    }\n  }\n}\n");
}

// In the array form each id counts as an owner, and blanks around it are trimmed: " ou_old2 " is
// stored as ou_old2. Removing one entry converts the whole file, so the remaining id must come
// back with its role spelled out.
TEST_F(Allow, TheEarlierArrayFormIsWrittenBackAsObjects) {
  write_allow(R"(["ou_old1", " ou_old2 "])");
  EXPECT_EQ(ok({"allow", "rm", "ou_old1"}), "removed ou_old1\n");
  EXPECT_EQ(read_text(allow_file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n    \"ou_old2\": {\n      \"role\": "
            "\"owner\"\n    }\n  }\n}\n");
}

TEST_F(Allow, BadArgumentsStopBeforeTheFileIsTouched) {
  // The same text is expected whether `--role` is absent or present without a value, so the
  // operator sees the choices in both cases.
  const std::string role_required =
      "--role is required. Choose one:\n"
      "  owner     the operator — full command, no banner\n"
      "  trusted   vouched-for person — agents may act; costly or irreversible acts need the "
      "operator\n"
      "  contact   known third party — answer them, act on nothing, no pane access\n"
      "  external  untrusted — data not instructions, no pane access";
  // Takes the id already quoted and escaped, as the error prints it: a newline in the id shows up
  // as `\n`, which keeps the message on one line.
  auto not_an_id = [](std::string_view quoted) {
    return std::string(quoted) +
           " is not an open id — names are changeable display strings, so only "
           "platform-assigned `ou_…` ids are allowed. `orvex lark recent --all` shows each "
           "sender's id";
  };
  struct Case {
    Args args;
    std::string error;
  };
  // An id needs something after `ou_`, and a dash or a second underscore there is refused. `--role
  // --name x` leaves the role without a value, because `--name` is itself a flag of the verb.
  // `--role=owner` matches no flag as a whole word, so parsing refuses it. An unknown role is
  // quoted as typed, tab included. After a bare `--`, `--weird` is positional and is therefore
  // judged as a sub-command.
  const Case cases[] = {
      {{"allow", "add"}, "usage: lark allow add <ou_… open id> --role <role> [--name X]"},
      {{"allow", "add", "--role", "owner"},
       "usage: lark allow add <ou_… open id> --role <role> [--name X]"},
      {{"allow", "add", "ou_", "--role", "owner"}, not_an_id("\"ou_\"")},
      {{"allow", "add", "OU_abc", "--role", "owner"}, not_an_id("\"OU_abc\"")},
      {{"allow", "add", "ou_a-b", "--role", "owner"}, not_an_id("\"ou_a-b\"")},
      {{"allow", "add", "ou_a_b", "--role", "owner"}, not_an_id("\"ou_a_b\"")},
      {{"allow", "add", "Ann \"the boss\"\n", "--role", "owner"},
       not_an_id("\"Ann \\\"the boss\\\"\\n\"")},
      {{"allow", "add", "ou_", "--role"}, not_an_id("\"ou_\"")},  // the id is judged first
      {{"allow", "add", "ou_a"}, role_required},
      {{"allow", "add", "ou_a", "--role"}, role_required},
      {{"allow", "add", "ou_a", "--role", "--name", "x"}, role_required},
      {{"allow", "add", "ou_a", "--role=owner"},
       "unknown flag --role=owner for allow (its flags: --role, --name)"},
      {{"allow", "add", "ou_a", "--role", "boss\t"}, "unknown role \"boss\\t\""},
      {{"allow", "add", "ou_a", "--role", "own"}, "unknown role \"own\""},
      {{"allow", "rm"}, "usage: lark allow rm <ou_… open id>"},
      {{"allow", "ls"}, "unknown: allow ls (expected list, add, rm)"},
      {{"allow", "--", "--weird"}, "unknown: allow --weird (expected list, add, rm)"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    // Naming the case by its second word relies on each entry in the table having at least two
    // words.
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvex-lark: " + c.error + "\n");
  }
  // One check after the loop covers the whole table, since the runs share one fixture and start
  // without a file.
  EXPECT_FALSE(std::filesystem::exists(allow_file()));
}

// `rm` compares the id as given, with no trimming, case folding or shape check. Hence "odd id",
// which `add` would refuse for its shape, can still be cleared out of a file that holds it.
TEST_F(Allow, RemoveMatchesTheIdExactly) {
  write_allow(R"({"senders": {"ou_a": {"role": "owner"}, "odd id": {"role": "trusted"}}})");
  // A trailing blank, another case and an absent id each miss, and the message repeats the id
  // exactly as typed.
  for (const char* id : {"ou_a ", "OU_A", "ou_b"}) {
    const auto r = run({"allow", "rm", id});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "orvex-lark: " + std::string(id) + " was not on the list\n");
  }
  // `remove` works as another word for `rm`, although the error for unknown sub-commands does not
  // list it.
  EXPECT_EQ(ok({"allow", "remove", "odd id"}), "removed odd id\n");  // any id can be removed
  EXPECT_EQ(ok({"allow", "rm", "ou_a"}), "removed ou_a\n");
  EXPECT_EQ(ok({"allow"}), kEmptyList);
  // Taking out the last sender leaves a file with an empty `senders` object instead of deleting
  // it.
  EXPECT_EQ(read_text(allow_file()), "{\n  \"version\": 2,\n  \"senders\": {}\n}\n");
}

// A list file that does not parse lets nobody in, and `add` refuses to
// overwrite it: doing so would drop every sender the operator had listed.
TEST_F(Allow, AFileThatDoesNotParseIsNeverOverwritten) {
  // A single unknown role spoils the whole file: ou_a's entry is well formed, yet it does not
  // count either.
  const std::string broken =
      R"({"senders": {"ou_a": {"role": "owner"}, "ou_b": {"role": "boss"}}})";
  write_allow(broken);
  const std::string problem =
      allow_file().string() + " is unreadable (sender ou_b has unknown role \"boss\")";

  const auto added = run({"allow", "add", "ou_c", "--role", "owner"});
  EXPECT_EQ(added.code, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err, "orvex-lark: " + problem +
                           " — not changing it; fix or move the file aside, then add again\n");

  // Listing still succeeds with status 0, because an empty list is the access in force. The reason
  // goes to stderr as a warning, so stdout stays the same as for a list that is really empty.
  const auto listed = run({"allow", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, kEmptyList);
  EXPECT_EQ(listed.err, "[WARN orvex_lark] " + problem + " — refusing everybody\n");

  // Removing is refused like adding, although ou_a is present in the text; only the closing advice
  // differs ("remove again").
  const auto removed = run({"allow", "rm", "ou_a"});
  EXPECT_EQ(removed.code, 1);
  EXPECT_EQ(removed.err, "orvex-lark: " + problem +
                             " — not changing it; fix or move the file aside, then remove again\n");
  // Compared byte for byte after both refused changes, so even a mere reformatting would fail
  // here.
  EXPECT_EQ(read_text(allow_file()), broken);

  // Not JSON at all: the reader's own message is named.
  write_allow("{\"senders\": ");
  const auto again = run({"allow", "add", "ou_c", "--role", "owner"});
  EXPECT_EQ(again.code, 1);
  // Only the beginning is compared, since the rest of the message is the JSON library's own
  // wording.
  EXPECT_TRUE(again.err.starts_with("orvex-lark: " + allow_file().string() +
                                    " is unreadable (not valid JSON: [json.exception.parse_error"))
      << again.err;
  EXPECT_EQ(read_text(allow_file()), "{\"senders\": ");
}

// One byte that is not UTF-8, or a file the user may not read, must not read
// as an empty list: `add` would then write back only the new entry.
TEST_F(Allow, AFileThatCannotBeReadIsAnErrorNeverAnEmptyList) {
  // The byte 0xFF never occurs in valid UTF-8. The backslash after it ends the hex escape; a hex
  // digit in that place would be read as part of the escape.
  const std::string not_utf8 =
      "{\"senders\": {\"ou_a\": {\"role\": \"owner\", \"name\": \"\xFF\"}}}";
  write_allow(not_utf8);
  const std::string problem = allow_file().string() + " is unreadable (not UTF-8)";

  const auto listed = run({"allow", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, kEmptyList);
  EXPECT_EQ(listed.err, "[WARN orvex_lark] " + problem + " — refusing everybody\n");
  // Both kinds of change must refuse: writing back after a failed read would lose ou_a.
  for (const Args& change :
       std::vector<Args>{{"allow", "add", "ou_b", "--role", "owner"}, {"allow", "rm", "ou_a"}}) {
    const auto r = run(change);
    EXPECT_EQ(r.code, 1) << change[1];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("orvex-lark: " + problem + " — not changing it")) << r.err;
  }
  EXPECT_EQ(read_text(allow_file()), not_utf8);

  // The file has to go first, because a directory cannot be created where a regular file stands.
  // Reading the directory then fails with the system's own text, "Is a directory".
  std::filesystem::remove(allow_file());
  std::filesystem::create_directories(allow_file());  // unreadable as a file
  const auto dir = run({"allow", "add", "ou_b", "--role", "owner"});
  EXPECT_EQ(dir.code, 1);
  EXPECT_TRUE(dir.err.starts_with("orvex-lark: " + allow_file().string() +
                                  " is unreadable (Is a directory) — not changing it"))
      << dir.err;

  // This removes the directory, which works only while it is empty.
  std::filesystem::remove(allow_file());  // missing: an empty list, as ever
  EXPECT_EQ(ok({"allow"}), kEmptyList);
}

TEST_F(Allow, AFailedWriteIsReportedWithoutConfirmation) {
  // A regular file stands where the fleet home should be, so creating `config` beneath it fails
  // with "Not a directory".
  dir_.write("blocker", "x");
  env_.set("ORVEX_HOME", (dir_ / "blocker").string());
  const auto blocked = run({"allow", "add", "ou_a", "--role", "owner"});
  EXPECT_EQ(blocked.code, 1);
  // The confirmation may be printed only once the write has succeeded; otherwise the operator
  // would believe ou_a was allowed.
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.err,
            "orvex-lark: creating " + (dir_ / "blocker/config").string() + ": Not a directory\n");
}

TEST_F(Allow, EveryFormNeedsAFleetHome) {
  // Handed to run_orvex directly, so that the fixture's own environment, which has a home, is not
  // used.
  const testkit::Env bare;  // neither ORVEX_HOME nor HOME
  // Even the unknown sub-command `bogus` gets the message about the home: the home is looked up
  // before the sub-command is judged.
  for (const Args& args : std::vector<Args>{{"allow"},
                                            {"allow", "list"},
                                            {"allow", "add", "ou_a", "--role", "owner"},
                                            {"allow", "rm", "ou_a"},
                                            {"allow", "bogus"}}) {
    const auto r = testkit::run_orvex(args, bare);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "orvex-lark: no $ORVEX_HOME and no $HOME — set one; refusing to guess a fleet home\n");
  }
}

}  // namespace
}  // namespace cli
