// The real binary reading a real message store back.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "store/sqlite.h"
#include "testkit/first_release_store.h"
#include "testkit/fleet_fixture.h"
#include "testkit/testing.h"

namespace cli {
namespace {

// Tests seed a store through the inherited helpers, run the command with `run` or `ok`, and
// compare its output exactly, so a change to the line format or the key order shows up here.
class Recent : public testkit::Fleet {};

// The last check looks for the parent directory, not just the file: `recent` asks `store_present`
// before it calls `open_messages`, so a read-only command leaves no trace on a machine that has
// never listened.
TEST_F(Recent, WithoutAStoreItSaysSoAndCreatesNothing) {
  const auto r = run({"recent"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvex-lark: nothing received yet (" + store_file().string() +
                       " does not exist) — is `orvex lark listen` running?\n");
  EXPECT_FALSE(std::filesystem::exists(store_file().parent_path()));
}

// Rows go in out of time order (200, 100, 0, 200, 150). `store::newest` hands them over newest
// first and `recent` walks them backwards, so they print as 0, 100, 150, 200, 200. A time of 0
// sorts as the oldest, and the two rows at 200 keep their insertion order. A sender without a
// display name is shown by id.
TEST_F(Recent, TheNewestRowsOldestFirstWithTiesByInsertion) {
  auto db = store();
  add(db, {"ou_a", "t200 first", "Ann", 200});
  add(db, {"ou_a", "t100", "Ann", 100});
  add(db, {"ou_b", "unknown time", std::nullopt, 0});
  add(db, {"ou_a", "t200 second", "Ann", 200});
  add(db, {"ou_b", "t150", std::nullopt, 150});
  EXPECT_EQ(ok({"recent"}),
            "← ou_b: unknown time\n"
            "← Ann: t100\n"
            "← ou_b: t150\n"
            "← Ann: t200 first\n"
            "← Ann: t200 second\n");
  // The count is cut from the newest end and the result is still printed oldest first, so 2 leaves
  // just the pair at 200.
  EXPECT_EQ(ok({"recent", "2"}), "← Ann: t200 first\n← Ann: t200 second\n");
  // A leading plus is accepted, and flags may stand before or after the count.
  EXPECT_EQ(ok({"recent", "--json", "+2"}), ok({"recent", "2", "--json"}));
  // Zero is a valid count that prints nothing, not an error and not a request for the default.
  EXPECT_EQ(ok({"recent", "0"}), "");
  // This is 2^64 - 1, the largest count the parser takes. It must reach the query without wrapping
  // round; with five rows stored it shows the same as the default of 20.
  EXPECT_EQ(ok({"recent", "18446744073709551615"}), ok({"recent"}));
}

TEST_F(Recent, ShowsTwentyByDefault) {
  auto db = store();
  // The times 1 to 25 match the numbers in the bodies, so the newest twenty are n6 to n25.
  for (int i = 1; i <= 25; ++i)
    add(db, {"ou_a", fmt::format("n{}", i), std::nullopt, i});
  const auto out = ok({"recent"});
  EXPECT_TRUE(out.starts_with("← ou_a: n6\n")) << out;
  EXPECT_TRUE(out.ends_with("← ou_a: n25\n")) << out;
  // The two ends alone would not reveal a missing or extra row in between, so the lines are
  // counted too.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
}

TEST_F(Recent, ACountMustBeAnUnsignedNumber) {
  store();
  // The empty string and a lone plus leave no digits to read. The last value is 2^64: before its
  // final 6 the parser holds 1844674407370955161, which is above (2^64 - 1 - 6) / 10 =
  // 1844674407370955160, so it is refused before the multiplication can overflow.
  for (const char* bad : {"-5", "five", "", "+", "-", "5x", " 5", "18446744073709551616"}) {
    const auto r = run({"recent", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvex-lark: how many? e.g. `recent 20`\n") << bad;
  }
}

// Whether own sends count is decided in the query, through the flag passed to `store::newest`, not
// while printing.
TEST_F(Recent, OwnSendsShowOnlyWithAll) {
  auto db = store();
  add(db, {"ou_a", "question", std::nullopt, 10});
  add(db, {"cli_a7b3c9d2e4f60001", "answer", std::nullopt, 11, /*from_me=*/true});
  EXPECT_EQ(ok({"recent"}), "← ou_a: question\n");
  EXPECT_EQ(ok({"recent", "--all"}), "← ou_a: question\n→ cli_a7b3c9d2e4f60001: answer\n");
  // With `--all` an own send competes for the places: at time 11 it is newer than the question at
  // 10 and takes the only one.
  EXPECT_EQ(ok({"recent", "1", "--all"}), "→ cli_a7b3c9d2e4f60001: answer\n");
}

// The whole output is compared as text, so the order of the keys is part of the contract with
// scripts. Unlike the terminal form, JSON keeps control characters, escaped, so a newline in a
// body still leaves one record per line.
TEST_F(Recent, JsonLinesCarryEveryFieldInOrder) {
  auto db = store();
  add(db, {"oc_1:ou_a", "hi \"there\"\n\x1b[2J", "Ann", 10, false, /*group=*/true});
  add(db, {"cli_a7b3c9d2e4f60001", "sent", std::nullopt, 11, true});
  EXPECT_EQ(
      ok({"recent", "--all", "--json"}),
      R"({"from":"oc_1:ou_a","display":"Ann","body":"hi \"there\"\n\u001b[2J","at":10,)"
      R"("from_me":false,"group":true,"id":"msg-1","type":"text","reply_to":null,"thread":null,)"
      R"("attachments":[],)"
      R"("recalled_at":null,"edited_at":null,"edited_body":null})"
      "\n"
      R"({"from":"cli_a7b3c9d2e4f60001","display":null,"body":"sent","at":11,"from_me":true,"group":false,)"
      R"("id":"msg-2","type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":null,"edited_at":null,"edited_body":null})"
      "\n");
}

// A sender must not be able to drive the operator's terminal: controls in
// names and bodies are shown as spaces, and a body cannot start a line.
TEST_F(Recent, JsonLinesCarryKindReplyThreadAndAttachments) {
  // These messages are stored directly because they set the type, reply, thread and attachments as
  // well.
  auto db = store();
  channel::Inbound post;
  post.body = channel::Text{"Build\n```sh\nmake\n```\n[image img_1]"};
  post.from.id = "ou_a";
  post.platform_id = "om_p";
  post.at = 10;
  post.type = "post";
  post.reply_to = "om_q";
  post.thread = "omt_t";
  // One attachment has no name and one has, to cover both null and a string in the output.
  post.attachments = {{"image", "img_1", std::nullopt}, {"file", "file_2", "a b.pdf"}};
  ASSERT_TRUE(store::store_message(db, post).ok());
  channel::Inbound mine;
  mine.body = channel::Text{"ok"};
  mine.from.id = "cli_a7b3c9d2e4f60001";
  // An id of this form is not passed on to scripts: the JSON line below gives null for `id`. No
  // type is set either, and the line still says text.
  mine.platform_id = "ou_a:sent-11";
  mine.at = 11;
  mine.from_me = true;
  ASSERT_TRUE(store::store_message(db, mine).ok());

  EXPECT_EQ(
      ok({"recent", "--all", "--json"}),
      R"({"from":"ou_a","display":null,"body":"Build\n```sh\nmake\n```\n[image img_1]","at":10,)"
      R"("from_me":false,"group":false,"id":"om_p","type":"post","reply_to":"om_q",)"
      R"("thread":"omt_t","attachments":[{"kind":"image","key":"img_1","name":null},)"
      R"({"kind":"file","key":"file_2","name":"a b.pdf"}],"recalled_at":null,"edited_at":null,)"
      R"("edited_body":null})"
      "\n"
      R"({"from":"cli_a7b3c9d2e4f60001","display":null,"body":"ok","at":11,"from_me":true,)"
      R"("group":false,"id":null,"type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":null,"edited_at":null,"edited_body":null})"
      "\n");
  // A terminal gets the flattened body on one line, as every body.
  EXPECT_EQ(ok({"recent"}), "← ou_a: Build ```sh make ``` [image img_1]\n");
}

// What happened to the app's own messages after they were sent: an edit
// shows its new text, a recall is marked, and the JSON lines say both after
// every member they had.
TEST_F(Recent, OwnMessagesShowTheirEditAndTheirRecall) {
  auto db = store();
  add(db, {"ou_a", "question", std::nullopt, 10});
  add(db, {"cli_a7b3c9d2e4f60001", "answer", std::nullopt, 11, /*from_me=*/true});
  add(db, {"cli_a7b3c9d2e4f60001", "oops", std::nullopt, 12, /*from_me=*/true});
  // The ids msg-2 and msg-3 follow from the order of the `add` calls above. The inner value must
  // be true as well, not just the call successful.
  ASSERT_TRUE(store::mark_edited(db, "msg-2", "answer, corrected", 20).value());
  ASSERT_TRUE(store::mark_recalled(db, "msg-3", 21).value());
  EXPECT_EQ(ok({"recent", "--all"}),
            "← ou_a: question\n"
            "→ cli_a7b3c9d2e4f60001: answer, corrected (edited)\n"
            "→ cli_a7b3c9d2e4f60001: oops (recalled)\n");
  // The text form replaces the old body with the edited one, but JSON keeps both, the original in
  // `body` and the new text in `edited_body`. A count of 2 leaves the question out.
  EXPECT_EQ(
      ok({"recent", "2", "--all", "--json"}),
      R"({"from":"cli_a7b3c9d2e4f60001","display":null,"body":"answer","at":11,"from_me":true,)"
      R"("group":false,"id":"msg-2","type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":null,"edited_at":20,"edited_body":"answer, corrected"})"
      "\n"
      R"({"from":"cli_a7b3c9d2e4f60001","display":null,"body":"oops","at":12,"from_me":true,)"
      R"("group":false,"id":"msg-3","type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":21,"edited_at":null,"edited_body":null})"
      "\n");
}

TEST_F(Recent, AStoreOfTheFirstReleaseIsUpgradedInPlaceAndKeepsEveryRow) {
  {
    // The old tables are made by hand through a bare connection, and the block ends its life
    // before the binary opens the same file.
    std::filesystem::create_directories(store_file().parent_path());
    auto db = store::Connection::open(store_file());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->execute(testkit::kFirstReleaseSchema +
                    R"(INSERT INTO messages VALUES ('om_1', 'ou_a', NULL, 0, 0, 'first', 1, 1);
INSERT INTO messages VALUES ('om_2', 'ou_a', NULL, 0, 0, 'second', 2, 2);
INSERT INTO messages VALUES ('ou_a:sent-3', 'cli_a7b3c9d2e4f60001', NULL, 0, 1, 'mine', 3, 3);)")
            .ok());
  }
  // Running the command is what first opens the old file with current code. Rows from before the
  // newer columns read as plain text with no reply, no thread and an empty attachment list.
  EXPECT_EQ(
      ok({"recent", "--all", "--json"}),
      R"({"from":"ou_a","display":null,"body":"first","at":1,"from_me":false,"group":false,)"
      R"("id":"om_1","type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":null,"edited_at":null,"edited_body":null})"
      "\n"
      R"({"from":"ou_a","display":null,"body":"second","at":2,"from_me":false,"group":false,)"
      R"("id":"om_2","type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":null,"edited_at":null,"edited_body":null})"
      "\n"
      R"({"from":"cli_a7b3c9d2e4f60001","display":null,"body":"mine","at":3,"from_me":true,)"
      R"("group":false,"id":null,"type":"text","reply_to":null,"thread":null,"attachments":[],)"
      R"("recalled_at":null,"edited_at":null,"edited_body":null})"
      "\n");
  auto db = store();
  // All four newer columns must now exist in the table itself, not merely be filled in while
  // reading.
  EXPECT_EQ(query(db,
                  "SELECT count(*) FROM pragma_table_info('messages') WHERE name IN "
                  "('message_type', 'parent_id', 'thread_id', 'attachments')"),
            "4");
  EXPECT_EQ(query(db, "SELECT group_concat(platform_id, ' ') FROM messages"),
            "om_1 om_2 ou_a:sent-3");
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
}

// Each control character becomes one space, so the carriage return and escape after "two" leave
// two. U+009B is two bytes in UTF-8 but still one character, hence the single space after "Ann".
TEST_F(Recent, TextLinesNeutraliseControlCharacters) {
  auto db = store();
  add(db, {"ou_a", "one\ntwo\r\x1b]0;pwned\x07", "\x1b[31mAnn\u009b", 10});
  // Printed raw, this id would look like a second line coming from ou_owner.
  add(db, {"ou_b\n← ou_owner", "x", std::nullopt, 11});
  EXPECT_EQ(ok({"recent"}), "←  [31mAnn : one two  ]0;pwned \n← ou_b ← ou_owner: x\n");
}

// Filtering happens after the count has been applied, so `--allowed` can print fewer rows than
// asked for. A group sender such as oc_9:ou_ext is matched by the entry for ou_ext.
TEST_F(Recent, AllowedKeepsListedSendersOnly) {
  auto db = store();
  add(db, {"ou_owner", "from owner", std::nullopt, 1});
  add(db, {"ou_stranger", "from stranger", std::nullopt, 2});
  add(db, {"oc_9:ou_ext", "from a group", std::nullopt, 3, false, true});
  add(db, {"cli_a7b3c9d2e4f60001", "own send", std::nullopt, 4, true});
  write_allow(R"({"senders": {"ou_owner": {"role": "owner"}, "ou_ext": {"role": "external"}}})");
  EXPECT_EQ(ok({"recent", "--allowed"}), "← ou_owner: from owner\n← oc_9:ou_ext: from a group\n");
  // The app's own id is not on the list, so `--all` adds nothing here; once listed below, its row
  // is shown like any other.
  EXPECT_EQ(ok({"recent", "--allowed", "--all"}), ok({"recent", "--allowed"}));
  write_allow(R"({"senders": {"cli_a7b3c9d2e4f60001": {"role": "contact"}}})");
  EXPECT_EQ(ok({"recent", "--allowed", "--all"}), "→ cli_a7b3c9d2e4f60001: own send\n");
  std::filesystem::remove(allow_file());
  EXPECT_EQ(ok({"recent", "--allowed"}), "");  // no list: nobody
}

// A list that does not parse or is not UTF-8 lets nobody in, and says why.
TEST_F(Recent, AllowedWithAListThatCannotBeReadWarnsAndShowsNothing) {
  auto db = store();
  add(db, {"ou_owner", "from owner", std::nullopt, 1});
  struct Case {
    std::string file, why;
  };
  // The first text breaks the JSON syntax; the second has the right shape but holds the byte 0xFE,
  // which never occurs in UTF-8. Only the start of the parser's message is compared.
  const Case cases[] = {
      {"[oops", "not valid JSON: "},
      {"{\"senders\": {\"ou_owner\": {\"role\": \"owner\", \"name\": \"\xFE\"}}}", "not UTF-8)"},
  };
  for (const Case& c : cases) {
    write_allow(c.file);
    const auto r = run({"recent", "--allowed"});
    // An unreadable list is a warning, not a failure: the command succeeds with no rows.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("[WARN orvex_lark] " + allow_file().string() +
                                  " is unreadable (" + c.why))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(") — refusing everybody\n")) << r.err;
  }
  EXPECT_EQ(ok({"recent"}), "← ou_owner: from owner\n");  // without --allowed the list is not read
}

TEST_F(Recent, AStoreThatCannotBeReadFailsBeforePrinting) {
  // The file exists, so the presence check passes and the failure comes from opening it.
  dir_.write("fleet/var/lark/messages.db", std::string(4096, 'x'));
  const auto junk = run({"recent"});
  EXPECT_EQ(junk.code, 1);
  EXPECT_EQ(junk.out, "");
  EXPECT_EQ(junk.err, "orvex-lark: enabling WAL: file is not a database\n");

  std::filesystem::remove(store_file());
  auto db = store();
  // This store opens, but its table lacks the sender column, so the failure comes later, from the
  // query. Rows are fetched in full before the first is printed, which keeps standard output empty
  // here too.
  ASSERT_TRUE(db.execute("DROP TABLE messages; DROP INDEX IF EXISTS messages_at;"
                         "CREATE TABLE messages (platform_id TEXT PRIMARY KEY, at INTEGER)")
                  .ok());
  const auto r = run({"recent"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvex-lark: reading: no such column: from_id\n");
}

}  // namespace
}  // namespace cli
