/*
 * Checks the message store against real SQLite files in temporary directories. The upgrade tests
 * first put a file into the state some release would leave, with raw SQL or by stripping a current
 * store, then reopen it through `open_messages` and look at what changed. Results are read both
 * through the store's own functions and through the `column` and `one` helpers, whose plain SQL
 * shows stored values without the mapping that `read_rows` applies. Expected lists follow rowid
 * order, which is insertion order.
 */
#include "store/messages.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testkit/first_release_store.h"
#include "testkit/testing.h"

namespace store {
namespace {

using channel::Address;
using channel::Inbound;
using testkit::TempDir;

// The creation time is fixed, so two messages built here tie on `at` unless a test changes one.
// `chat` is left unset, which stores a null chat id, and the sender is a person rather than a
// group.
Inbound text_message(std::string id, std::string from, std::string text) {
  Inbound message;
  message.body = channel::Text{std::move(text)};
  message.from = Address{std::move(from), std::nullopt, false};
  message.platform_id = std::move(id);
  message.at = 1'700'000'000;
  return message;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
store::Connection open_store(const std::filesystem::path& path) {
  auto db = open_messages(path);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  return std::move(db).value();
}

// One column of every row, rendered as text, in rowid order.
std::vector<std::string> column(store::Connection& db, std::string_view expr) {
  // `expr` goes into the SQL as it is, so callers can pass a concatenation of several columns and
  // compare whole rows as single strings. A null result becomes the text NULL; inside a
  // concatenation one null makes the whole string null, hence the `ifnull` calls in the tests.
  auto s = db.prepare("SELECT " + std::string(expr) + " FROM messages ORDER BY rowid");
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  std::vector<std::string> out;
  while (s->step().value())
    out.push_back(s->optional_text(0).value_or("NULL"));
  return out;
}

// Reads the first column of the first row as text, even for a number, which is why versions and
// counts are compared with strings such as "5".
std::string one(store::Connection& db, std::string_view sql) {
  auto s = db.prepare(sql);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  EXPECT_TRUE(s->step().value());
  return s->text(0);
}

TEST(OpenMessages, CreatesDirectoriesAndTheSchemaInWalMode) {
  TempDir dir;
  const auto path = dir / "var/lark/messages.db";
  auto db = open_store(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(one(db, "PRAGMA journal_mode"), "wal");
  // Each column is rendered as name, type, not-null flag, default ('-' for none) and primary key
  // position. `platform_id` shows 0 for not-null because SQLite does not imply NOT NULL for a TEXT
  // primary key. `chat_id` comes last, since even a new file gets it from ALTER TABLE after the
  // schema has run.
  EXPECT_EQ(one(db,
                "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                "ifnull(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('messages')"),
            "platform_id TEXT 0 - 1, from_id TEXT 1 - 0, display TEXT 0 - 0, "
            "is_group INTEGER 1 0 0, from_me INTEGER 1 0 0, body TEXT 1 - 0, at INTEGER 1 - 0, "
            "seen_at INTEGER 1 - 0, message_type TEXT 0 - 0, parent_id TEXT 0 - 0, "
            "thread_id TEXT 0 - 0, attachments TEXT 0 - 0, recalled_at INTEGER 0 - 0, "
            "edited_at INTEGER 0 - 0, edited_body TEXT 0 - 0, chat_id TEXT 0 - 0");
  EXPECT_EQ(one(db,
                "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, "
                "', ') FROM pragma_table_info('meta')"),
            "key TEXT 0 1, value TEXT 1 0");
  EXPECT_EQ(one(db, "SELECT sql FROM sqlite_schema WHERE name = 'messages_at'"),
            "CREATE INDEX messages_at ON messages(at DESC)");
  EXPECT_EQ(one(db, "SELECT sql FROM sqlite_schema WHERE name = 'messages_chat'"),
            "CREATE INDEX messages_chat ON messages(chat_id, at)");
  // The dispatch cursor is a rowid, so the table must keep one; WITHOUT ROWID would break
  // `inbound_after`.
  EXPECT_EQ(one(db,
                "SELECT count(*) FROM sqlite_schema WHERE name = 'messages' AND "
                "sql LIKE '%WITHOUT ROWID%'"),
            "0");
}

// The schema of the first release, with two rows and a cursor, as an older
// binary left them.
void make_first_release_store(const std::filesystem::path& path) {
  // Opens the raw connection, not `open_messages`, which would upgrade the file at once. The
  // inserts name no columns, so their eight values must match the first release's table exactly.
  auto db = store::Connection::open(path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(
      db->execute(testkit::kFirstReleaseSchema +
                  R"(INSERT INTO messages VALUES ('om_1', 'ou_a', 'Ann', 0, 0, 'one', 100, 100);
INSERT INTO messages VALUES ('ou_a:sent-5', 'ou_a', NULL, 0, 1, 'mine', 101, 101);
INSERT INTO meta VALUES ('dispatch_cursor', '1');)")
          .ok());
}

TEST(OpenMessages, AFirstReleaseStoreIsUpgradedInPlaceAndKeepsEveryRow) {
  TempDir dir;
  const auto path = dir / "m.db";
  make_first_release_store(path);
  auto db = open_store(path);
  EXPECT_EQ(column(db, "platform_id || ' ' || body"),
            (std::vector<std::string>{"om_1 one", "ou_a:sent-5 mine"}));
  EXPECT_EQ(read_cursor(db), 1);
  // These are the seven names in `kAddedColumns`. `chat_id` is not counted here because
  // `add_chat_id` adds it in a separate step.
  EXPECT_EQ(one(db,
                "SELECT count(*) FROM pragma_table_info('messages') WHERE name IN "
                "('message_type', 'parent_id', 'thread_id', 'attachments', 'recalled_at', "
                "'edited_at', 'edited_body')"),
            "7");

  // Older rows read as text messages without attachments; an own send
  // without a platform id has none.
  const auto rows = newest(db, /*with_own=*/true, 10);
  ASSERT_TRUE(rows.ok());
  // Newest first puts the own send (at 101) at index 0 and om_1 (at 100) at index 1. The own row's
  // key holds ":sent-", so `message_id` returns nothing for it.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].type, "text");
  EXPECT_EQ((*rows)[1].message_id(), "om_1");
  EXPECT_TRUE((*rows)[1].attachments.empty());
  EXPECT_EQ((*rows)[0].message_id(), std::nullopt);

  // A second open finds nothing to add.
  auto again = open_store(path);
  // The first open stamped version 5, so this one returns right after reading the version.
  EXPECT_EQ(column(again, "platform_id").size(), 2u);
  EXPECT_EQ(one(again, "PRAGMA user_version"), "5");
}

TEST(OpenMessages, AStoreSetUpIsOnlyReadAndALaterVersionIsKept) {
  TempDir dir;
  const auto path = dir / "m.db";
  {
    auto db = open_store(path);
    EXPECT_EQ(one(db, "PRAGMA user_version"), "5");
    // What a later release might have done to its own store.
    ASSERT_TRUE(db.execute("PRAGMA user_version = 7").ok());
  }
  auto db = open_store(path);
  EXPECT_EQ(one(db, "PRAGMA user_version"), "7");
  EXPECT_EQ(one(db, "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(store_message(db, text_message("m1", "ou_a", "hi")).value());
  EXPECT_EQ(column(db, "body"), std::vector<std::string>{"hi"});
}

// The release before the version stamp already had every column, with
// user_version 0: it takes the long way once, gains nothing and is stamped.
TEST(OpenMessages, AStoreWithEveryColumnButNoVersionIsStampedOnce) {
  TempDir dir;
  const auto path = dir / "m.db";
  // The concatenated names also show column order, so a column added twice or moved would change
  // the string.
  const std::string kColumns = "SELECT group_concat(name) FROM pragma_table_info('messages')";
  std::string columns;
  {
    auto db = open_store(path);
    ASSERT_TRUE(store_message(db, text_message("m1", "ou_a", "hi")).value());
    columns = one(db, kColumns);
    ASSERT_TRUE(db.execute("PRAGMA user_version = 0").ok());
  }
  // Version 0 sends the open through each setup step. `missing_columns` comes back empty and
  // `chat_id` is found, so the stamp is what changes.
  auto db = open_store(path);
  EXPECT_EQ(one(db, "PRAGMA user_version"), "5");
  EXPECT_EQ(one(db, kColumns), columns);
  EXPECT_EQ(column(db, "body"), std::vector<std::string>{"hi"});
}

TEST(OpenMessages, AnOlderBinaryStillReadsAndWritesANewerStore) {
  TempDir dir;
  const auto path = dir / "m.db";
  {
    // The newer store writes first, so the old statements below meet a row with attachments and a
    // type they know nothing of.
    auto db = open_store(path);
    Inbound file = text_message("om_f", "ou_a", "[file a.pdf file_1]");
    file.type = "file";
    file.attachments = {{"file", "file_1", "a.pdf"}};
    ASSERT_TRUE(store_message(db, file).ok());
  }
  // The statements the first release runs, verbatim.
  auto old = store::Connection::open(path);
  ASSERT_TRUE(old.ok());
  // The table exists, so CREATE does nothing. The INSERT names its columns, which lets it work on
  // the wider table and leaves the added ones null.
  ASSERT_TRUE(old->execute(R"(CREATE TABLE IF NOT EXISTS messages (
  platform_id TEXT PRIMARY KEY, from_id TEXT NOT NULL, display TEXT,
  is_group INTEGER NOT NULL DEFAULT 0, from_me INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL, at INTEGER NOT NULL, seen_at INTEGER NOT NULL);
INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, at,
  seen_at) VALUES ('om_t', 'ou_b', NULL, 0, 0, 'plain', 5, 5))")
                  .ok());
  // The inner query fixes the row order before `group_concat` joins the bodies.
  EXPECT_EQ(one(*old,
                "SELECT group_concat(body, '|') FROM (SELECT rowid, from_id, display, body, "
                "at, from_me, is_group FROM messages WHERE rowid > 0 AND from_me = 0 "
                "ORDER BY rowid ASC)"),
            "[file a.pdf file_1]|plain");

  auto db = open_store(path);
  const auto rows = inbound_after(db, 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].type, "file");
  // The old binary left `message_type` null, and `coalesce` in `kColumns` turns that into "text".
  EXPECT_EQ((*rows)[1].type, "text");
}

// The release before recall and edit: every column up to attachments,
// stamped 2. Its rows stay, and it gains the columns of what happened to the
// app's own messages.
TEST(OpenMessages, AStoreOfVersionTwoGainsTheRecallAndEditColumnsInPlace) {
  TempDir dir;
  const auto path = dir / "m.db";
  {
    auto db = store::Connection::open(path);
    ASSERT_TRUE(db.ok());
    // The four ALTER statements bring the table to twelve columns, matching the twelve values of
    // the insert.
    ASSERT_TRUE(db->execute(testkit::kFirstReleaseSchema + R"(
ALTER TABLE messages ADD COLUMN message_type TEXT;
ALTER TABLE messages ADD COLUMN parent_id TEXT;
ALTER TABLE messages ADD COLUMN thread_id TEXT;
ALTER TABLE messages ADD COLUMN attachments TEXT;
INSERT INTO messages VALUES ('om_mine', 'cli_a', NULL, 0, 1, 'first', 100, 100, 'text', NULL,
  NULL, NULL);
PRAGMA user_version = 2;)")
                    .ok());
  }
  auto db = open_store(path);
  EXPECT_EQ(one(db, "PRAGMA user_version"), "5");
  ASSERT_TRUE(mark_edited(db, "om_mine", "second", 200).value());
  const auto rows = newest(db, /*with_own=*/true, 10);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // An edit leaves `body` as first sent and puts the new text in `edited_body`, so both can be
  // read.
  EXPECT_EQ((*rows)[0].body, "first");
  EXPECT_EQ((*rows)[0].edited_body, "second");
  EXPECT_EQ((*rows)[0].edited_at, 200);
  EXPECT_EQ((*rows)[0].recalled_at, std::nullopt);
}

// The release before the chat id: stamped 3. Its rows stay, with a null chat
// id, and new rows keep theirs; the chats and their newest messages are
// read back as a catch-up needs them.
TEST(OpenMessages, AStoreOfVersionThreeGainsTheChatIdInPlace) {
  TempDir dir;
  const auto path = dir / "m.db";
  {
    auto db = open_store(path);
    ASSERT_TRUE(store_message(db, text_message("om_old", "ou_a", "old")).value());
    // Takes a current store back to the older shape. The index has to go first, because SQLite
    // refuses to drop a column that an index uses.
    ASSERT_TRUE(db.execute("DROP INDEX messages_chat").ok());
    ASSERT_TRUE(db.execute("ALTER TABLE messages DROP COLUMN chat_id").ok());
    ASSERT_TRUE(db.execute("PRAGMA user_version = 3").ok());
  }
  auto db = open_store(path);
  EXPECT_EQ(one(db, "PRAGMA user_version"), "5");
  EXPECT_EQ(column(db, "platform_id || ' ' || coalesce(chat_id, 'NULL')"),
            std::vector<std::string>{"om_old NULL"});

  Inbound direct = text_message("om_d", "ou_b", "hi");
  direct.chat = "oc_direct";
  direct.at = 100;
  Inbound group = text_message("om_g1", "oc_team:ou_b", "a");
  group.from.is_group = true;
  group.chat = "oc_team";
  group.at = 200;
  // Copies the group message, so both share a chat and differ in id and creation time.
  Inbound later = group;
  later.platform_id = "om_g2";
  later.at = 300;
  for (const auto& m : {direct, group, later})
    ASSERT_TRUE(store_message(db, m).value());
  // Makes om_g2 the one row still carrying the real clock as its `seen_at`; the others count as
  // stored at 50, before the cutoff of 60 used below.
  ASSERT_TRUE(db.execute("UPDATE messages SET seen_at = 50 WHERE platform_id != 'om_g2'").ok());

  // oc_team has two rows but is listed once, and om_old is left out because its chat id is null.
  EXPECT_EQ(known_chats(db).value(),
            (std::vector<KnownChat>{{"oc_direct", false}, {"oc_team", true}}));
  // Only what was stored by then counts.
  EXPECT_EQ(newest_stored_at(db, "oc_team", 60).value(), 200);
  EXPECT_EQ(newest_stored_at(db, "oc_team", store::now_secs()).value(), 300);
  // `max` over no rows still yields one row holding null, which must come back as nothing rather
  // than 0.
  EXPECT_EQ(newest_stored_at(db, "oc_none", store::now_secs()).value(), std::nullopt);
  // Without a chat, rows with a null chat id count too: om_old's default creation time is later
  // than om_g1's 200.
  EXPECT_EQ(newest_stored_at(db, std::nullopt, 60).value(), 1'700'000'000);
}

TEST(MarkRecalledAndEdited, TouchOnlyTheAppsOwnRowAndKeepItsPlace) {
  TempDir dir;
  auto db = open_store(dir / "m.db");
  Inbound theirs = text_message("om_theirs", "ou_a", "question");
  Inbound mine = text_message("om_mine", "cli_a", "answer");
  mine.from_me = true;
  ASSERT_TRUE(store_message(db, theirs).value());
  ASSERT_TRUE(store_message(db, mine).value());

  // The UPDATE requires `from_me = 1`, so someone else's message and an unknown id both change no
  // row and give false, not an error.
  EXPECT_FALSE(mark_recalled(db, "om_theirs", 5).value());
  EXPECT_FALSE(mark_edited(db, "om_theirs", "forged", 5).value());
  EXPECT_FALSE(mark_recalled(db, "om_unknown", 5).value());
  ASSERT_TRUE(mark_edited(db, "om_mine", "answer, corrected", 6).value());
  ASSERT_TRUE(mark_edited(db, "om_mine", "answer, corrected twice", 7).value());
  ASSERT_TRUE(mark_recalled(db, "om_mine", 8).value());

  // The second edit replaced the first text and time, and the recall at 8 left both in place.
  EXPECT_EQ(column(db,
                   "platform_id || ' ' || body || ' ' || ifnull(edited_body, '-') || ' ' || "
                   "ifnull(edited_at, '-') || ' ' || ifnull(recalled_at, '-')"),
            (std::vector<std::string>{"om_theirs question - - -",
                                      "om_mine answer answer, corrected twice 7 8"}));
  const auto own = own_message(db, "om_mine").value();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->recalled_at, 8);
  EXPECT_FALSE(own_message(db, "om_theirs").value().has_value());
  // The dispatch cursor reads inbound rows in rowid order; an update keeps it.
  const auto inbound = inbound_after(db, 0).value();
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].platform_id, "om_theirs");
}

TEST(StoreMessage, KeepsTypeParentThreadAndAttachments) {
  TempDir dir;
  auto db = open_store(dir / "m.db");
  Inbound post = text_message("om_p", "oc_c:ou_a", "see\n[image img_1]");
  post.type = "post";
  post.reply_to = "om_parent";
  post.thread = "omt_1";
  // One attachment has no name and the other has quotes in its name, covering the JSON null and
  // the escaping on the way in and back.
  post.attachments = {{"image", "img_1", std::nullopt}, {"video", "file_2", "clip \"1\".mp4"}};
  ASSERT_TRUE(store_message(db, post).value());
  ASSERT_TRUE(store_message(db, text_message("om_t", "ou_b", "plain")).value());

  EXPECT_EQ(column(db, "message_type"), (std::vector<std::string>{"post", "text"}));
  // Key order is fixed by `ordered_json`, so the text can be compared exactly. An empty list is
  // stored as null, not as "[]".
  EXPECT_EQ(
      column(db, "attachments"),
      (std::vector<std::string>{
          R"([{"kind":"image","key":"img_1","name":null},{"kind":"video","key":"file_2","name":"clip \"1\".mp4"}])",
          "NULL"}));
  const auto rows = inbound_after(db, 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].reply_to, "om_parent");
  EXPECT_EQ((*rows)[0].thread, "omt_1");
  EXPECT_EQ((*rows)[0].attachments, post.attachments);
  EXPECT_EQ((*rows)[1].reply_to, std::nullopt);
  EXPECT_TRUE((*rows)[1].attachments.empty());

  // Three different answers: the list, an empty list for a stored message without attachments, and
  // nothing for an id that is not stored.
  EXPECT_EQ(attachments_of(db, "om_p").value(), post.attachments);
  EXPECT_EQ(attachments_of(db, "om_t").value(), std::vector<channel::Attachment>{});
  EXPECT_EQ(attachments_of(db, "om_none").value(), std::nullopt);
}

TEST(OpenMessages, ReopeningKeepsRowsAndMeta) {
  TempDir dir;
  const auto path = dir / "m.db";
  {
    auto db = open_store(path);
    ASSERT_TRUE(store_message(db, text_message("m1", "ou_a", "hi")).value());
    ASSERT_TRUE(db.execute("INSERT INTO meta VALUES ('dispatch_cursor', '1')").ok());
  }
  auto db = open_store(path);
  EXPECT_EQ(column(db, "body"), std::vector<std::string>{"hi"});
  EXPECT_EQ(one(db, "SELECT value FROM meta"), "1");
}

TEST(OpenMessages, FailuresNameTheirStep) {
  TempDir dir;
  const auto not_a_db = dir.write("junk.db", std::string(4096, 'x'));
  auto junk = open_messages(not_a_db);
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "enabling WAL: file is not a database");

  dir.write("plain", "x");
  // "plain" is a regular file, so making a directory below it fails before SQLite is involved.
  auto blocked = open_messages(dir / "plain/sub/m.db");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "creating " + (dir / "plain/sub").string() + ": Not a directory");

  std::filesystem::create_directories(dir / "a-dir");
  // The parent directory exists, so this gets past directory creation and fails in the open
  // itself.
  auto is_dir = open_messages(dir / "a-dir");
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error(),
            "opening " + (dir / "a-dir").string() + ": unable to open database file");
}

TEST(StoreMessage, FirstWriteWinsAndDuplicatesAreNoError) {
  TempDir dir;
  auto db = open_store(dir / "m.db");
  const auto before = now_secs();
  ASSERT_TRUE(store_message(db, text_message("m1", "ou_a", "first")).value());
  ASSERT_TRUE(db.execute("UPDATE messages SET seen_at = 5").ok());  // mark the first write
  // Same id, but sender, text and direction all differ, so an overwrite of any of them would show
  // in the row. `seen_at` was set to 5 for the same reason.
  auto again = text_message("m1", "ou_b", "second");
  again.from_me = true;
  const auto second = store_message(db, again);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(column(db, "from_id || ' ' || body || ' ' || from_me || ' ' || seen_at"),
            std::vector<std::string>{"ou_a first 0 5"});

  ASSERT_TRUE(store_message(db, text_message("m2", "ou_a", "later")).value());
  // `seen_at` comes from the clock at the time of storing, not from the message's `at`. The bounds
  // are inclusive because both clocks count whole seconds and may read the same.
  const auto seen = std::stoull(column(db, "seen_at").back());
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, now_secs());
}

TEST(StoreMessage, WritesEveryFieldAndSkipsBodiesWithoutText) {
  TempDir dir;
  auto db = open_store(dir / "m.db");
  Inbound group;
  group.body = channel::Text{"line one\nline two"};
  group.from = Address{"oc_9:ou_a", "Ann", true};
  group.platform_id = "g1";
  group.at = 42;
  group.from_me = true;
  ASSERT_TRUE(store_message(db, group).value());
  // An empty text is still a text body, so it is stored; the check is for a missing text, not for
  // its length.
  ASSERT_TRUE(store_message(db, text_message("p1", "ou_b", "")).value());
  // `text_of` finds no text in these two kinds, so `store_message` returns false before touching
  // the database, and "other" is absent from the rows below.
  for (channel::Body body :
       {channel::Body{channel::Template{"t", "en", {"x"}}},
        channel::Body{channel::Media{"cap", "https://x/y.png", "image/png"}}}) {
    Inbound other = text_message("other", "ou_c", "");
    other.body = body;
    const auto stored = store_message(db, other);
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(*stored);
  }
  EXPECT_EQ(column(db,
                   "platform_id || '|' || from_id || '|' || ifnull(display, 'NULL') || '|' || "
                   "is_group || '|' || from_me || '|' || body || '|' || at"),
            (std::vector<std::string>{"g1|oc_9:ou_a|Ann|1|1|line one\nline two|42",
                                      "p1|ou_b|NULL|0|0||1700000000"}));
  // Shows the storage classes: a missing display name is a real null, not an empty string, and the
  // numbers are kept as integers.
  EXPECT_EQ(column(db, "typeof(display) || typeof(is_group) || typeof(at)"),
            (std::vector<std::string>{"textintegerinteger", "nullintegerinteger"}));
}

TEST(StoreMessage, BatchesRunInsideTheCallersTransaction) {
  TempDir dir;
  auto db = open_store(dir / "m.db");
  ASSERT_TRUE(db.begin().ok());
  ASSERT_TRUE(store_message(db, text_message("m1", "ou_a", "x")).value());
  ASSERT_TRUE(store_message(db, text_message("m2", "ou_a", "y")).value());
  // Each call above returned true, yet nothing is committed: `store_message` neither begins nor
  // commits, so the rollback takes both rows away.
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(db.rollback().ok());
  EXPECT_TRUE(column(db, "body").empty());
}

TEST(StoreMessage, ErrorsAreWrapped) {
  TempDir dir;
  auto db = open_store(dir / "m.db");
  // Removing the table after the open makes the insert fail to prepare, and the error must carry
  // the prefix that `store_message` adds.
  ASSERT_TRUE(db.execute("DROP TABLE messages").ok());
  const auto stored = store_message(db, text_message("m1", "ou_a", "x"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "storing a message: no such table: messages");
}

}  // namespace
}  // namespace store
