#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testkit/testing.h"

namespace store {
namespace {

using testkit::TempDir;

Connection open_ok(const std::filesystem::path& path) {
  auto db = Connection::open(path);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  return std::move(db).value();
}

std::int64_t count(Connection& db, std::string_view table) {
  auto s = db.prepare("SELECT count(*) FROM " + std::string(table));
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->step().value());
  return s->integer(0);
}

TEST(Sqlite, EveryConnectionWaitsForABusyDatabase) {
  TempDir dir;
  auto db = open_ok(dir / "x.db");
  auto s = db.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->integer(0), kBusyTimeoutMs);
}

TEST(Sqlite, BindsNumberedParametersAndReadsColumns) {
  TempDir dir;
  auto db = open_ok(dir / "x.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)").ok());
  auto insert = db.prepare("INSERT INTO t (c, b, a) VALUES (?3, ?2, ?1)");
  ASSERT_TRUE(insert.ok());
  const std::string with_nul("x\0y", 3);
  ASSERT_TRUE(insert->bind_text(1, with_nul).ok());
  ASSERT_TRUE(insert->bind_int(2, INT64_MIN).ok());
  ASSERT_TRUE(insert->bind_optional_text(3, std::nullopt).ok());
  ASSERT_TRUE(insert->run().ok());
  EXPECT_EQ(db.changes(), 1);

  auto read = db.prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->step().value());
  EXPECT_EQ(read->text(0), with_nul);
  EXPECT_EQ(read->integer(1), INT64_MIN);
  EXPECT_EQ(read->optional_text(2), std::nullopt);
  EXPECT_EQ(read->text(2), "");
  EXPECT_FALSE(read->step().value());
  EXPECT_FALSE(insert->bind_int(4, 1).ok());  // no such parameter
}

TEST(Sqlite, FailuresCarrySqlitesText) {
  TempDir dir;
  auto db = open_ok(dir / "x.db");
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
  ASSERT_TRUE(db.execute("CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  auto dup = db.execute("INSERT INTO t VALUES ('a'); INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.k");

  auto dir_as_db = Connection::open(dir.path());
  ASSERT_FALSE(dir_as_db.ok());
  EXPECT_EQ(dir_as_db.error(), "unable to open database file");
}

TEST(Sqlite, TransactionsCommitOrRollBack) {
  TempDir dir;
  auto db = open_ok(dir / "x.db");
  auto other = open_ok(dir / "x.db");
  ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)").ok());
  EXPECT_FALSE(db.in_transaction());

  ASSERT_TRUE(db.begin().ok());
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(count(other, "t"), 0);  // not visible before the commit
  ASSERT_TRUE(db.rollback().ok());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "t"), 0);

  ASSERT_TRUE(db.begin().ok());
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(db.commit().ok());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(other, "t"), 2);
  EXPECT_FALSE(db.commit().ok());  // nothing open
}

std::uintmax_t log_size(const std::filesystem::path& db) {
  std::error_code error;
  const auto size = std::filesystem::file_size(db.string() + "-wal", error);
  return error ? 0 : size;
}

// The log's header, then each page with its frame header.
constexpr std::uintmax_t log_bytes(int pages) {
  return 32 + static_cast<std::uintmax_t>(pages) * (4096 + 24);
}

void add_row(const std::filesystem::path& path) {
  auto db = open_ok(path);
  ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (randomblob(900))").ok());
}

TEST(Sqlite, TheLogStaysBoundedWhenEveryWriterIsAShortProcess) {
  TempDir dir;
  const auto path = dir / "x.db";
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (v BLOB)").ok());
  }
  // Each connection closes without a checkpoint, as each send does; SQLite's
  // own checkpoint would let the log grow to thousands of pages here.
  std::uintmax_t largest = 0;
  for (int i = 0; i < 4 * kWalCheckpointPages; ++i) {
    add_row(path);
    largest = std::max(largest, log_size(path));
  }
  EXPECT_LE(largest, log_bytes(kWalCheckpointPages + 4));
  auto db = open_ok(path);
  EXPECT_EQ(count(db, "t"), 4 * kWalCheckpointPages);
}

TEST(Sqlite, AReaderInTheWayPutsTheCheckpointOffWithoutFailingACommit) {
  TempDir dir;
  const auto path = dir / "x.db";
  auto reader = open_ok(path);
  ASSERT_TRUE(reader.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (v BLOB)").ok());
  ASSERT_TRUE(reader.begin().ok());
  EXPECT_EQ(count(reader, "t"), 0);  // holds its snapshot from here on

  for (int i = 0; i < 2 * kWalCheckpointPages; ++i)
    add_row(path);
  EXPECT_GT(log_size(path), log_bytes(kWalCheckpointPages));
  EXPECT_EQ(count(reader, "t"), 0);

  ASSERT_TRUE(reader.commit().ok());
  add_row(path);  // the first commit with nobody in the way empties the log
  EXPECT_LE(log_size(path), log_bytes(4));
  EXPECT_EQ(count(reader, "t"), 2 * kWalCheckpointPages + 1);
}

TEST(Sqlite, AConnectionThatStaysOpenWritesOverItsLogInPlace) {
  TempDir dir;
  const auto path = dir / "x.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (v BLOB)").ok());
  db.checkpoint_in_place();
  std::uintmax_t largest = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (randomblob(900))").ok());
    largest = std::max(largest, log_size(path));
  }
  // Grown past the bound of short writers, restarted by SQLite's own
  // checkpoint, and never cut.
  EXPECT_GT(largest, log_bytes(kWalCheckpointPages + 4));
  EXPECT_LE(largest, log_bytes(kInPlaceCheckpointPages + 4));
  EXPECT_EQ(log_size(path), largest);
  EXPECT_EQ(count(db, "t"), 2000);
}

TEST(Sqlite, MovedFromHandlesAreInert) {
  TempDir dir;
  auto db = open_ok(dir / "x.db");
  auto s = db.prepare("SELECT 7");
  ASSERT_TRUE(s.ok());
  Statement moved = std::move(s).value();
  Connection kept = std::move(db);
  ASSERT_TRUE(moved.step().value());
  EXPECT_EQ(moved.integer(0), 7);
  EXPECT_TRUE(kept.execute("SELECT 1").ok());
}

}  // namespace
}  // namespace store
