/*
 * Keeps messages in a SQLite file and finds that file under the fleet home. open_messages prepares
 * the directories, the journal mode and the tables; store_message then writes through the
 * connection it returned. Errors come back as results, with the failed step named in front where
 * the file adds context.
 */
#include "modules/lark/src/main/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "config/src/home.h"

namespace front {
namespace {

// Rows are never updated or deleted, so rowid order is insertion order; the
// dispatch cursor in `meta` relies on that.
constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS messages (
  platform_id TEXT PRIMARY KEY,
  from_id TEXT NOT NULL,
  display TEXT,
  is_group INTEGER NOT NULL DEFAULT 0,
  from_me INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)";

// OR IGNORE turns a repeated platform_id into a successful statement that adds no row, so the
// first copy stays.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, at, "
    "seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

base::Result<bool> insert(sqlite::Connection& db, const channel::Inbound& message,
                          const std::string& text, std::uint64_t seen_at) {
  auto statement = db.prepare(kInsert);
  if (!statement) return base::fail(std::move(statement).error());
  auto& s = *statement;
  // The braced list runs all eight binds, in order, before the loop looks at the first result; the
  // first failure in that order is the one returned.
  for (auto bound : {
           s.bind_text(1, message.platform_id),
           s.bind_text(2, message.from.id),
           s.bind_optional_text(3, message.from.display),
           s.bind_int(4, message.from.is_group ? 1 : 0),
           s.bind_int(5, message.from_me ? 1 : 0),
           s.bind_text(6, text),
           s.bind_int(7, message.at),
           s.bind_int(8, static_cast<std::int64_t>(seen_at)),
       }) {
    if (!bound) return base::fail(bound.error());
  }
  if (auto done = s.run(); !done) return base::fail(std::move(done).error());
  // Must be read before another statement runs on this connection. It is 1 for a new row and 0 for
  // an ignored duplicate; rows added by triggers are not counted.
  return db.changes() == 1;
}

}  // namespace

base::Result<std::filesystem::path> messages_path(const config::Settings& settings) {
  auto home = config::fleet_home(settings);
  if (!home) return base::fail(std::move(home).error());
  return *home / kMessagesFile;
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that may not be
// searched. A directory counts as present.
bool store_present(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

base::Result<sqlite::Connection> open_messages(const std::filesystem::path& path) {
  // SQLite creates a missing database file but not the directories above it.
  if (auto made = base::create_parent_dirs(path); !made) {
    return base::fail(fmt::format("creating {}: {}", path.parent_path().string(), made.error()));
  }
  auto db = sqlite::Connection::open(path);
  if (!db) return base::fail(fmt::format("opening {}: {}", path.string(), db.error()));
  // Runs outside a transaction, because SQLite cannot switch to or from WAL inside one.
  if (auto wal = db->execute("PRAGMA journal_mode = WAL"); !wal) {
    return base::fail(fmt::format("enabling WAL: {}", wal.error()));
  }
  if (auto tables = db->execute(kSchema); !tables) {
    return base::fail(fmt::format("creating tables: {}", tables.error()));
  }
  return db;
}

base::Result<bool> store_message(sqlite::Connection& db, const channel::Inbound& message) {
  const std::string* text = channel::text_of(message.body);
  // A body without text is no error: it gives false before the database is touched, the same
  // answer as for a duplicate.
  if (text == nullptr) return false;
  // seen_at comes from the local clock at the time of writing, while `at` is taken from the
  // message.
  auto stored = insert(db, message, *text, now_secs());
  if (!stored) return base::fail(fmt::format("storing a message: {}", stored.error()));
  return stored;
}

std::uint64_t now_secs() {
  return base::wall_secs();
}

}  // namespace front
