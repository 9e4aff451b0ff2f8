#include "store/messages.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "fleet/home.h"
#include "store/events.h"

namespace store {
namespace {

// Rows are never deleted, and an update (an own message recalled or edited)
// keeps its rowid, so rowid order is insertion order; the dispatch cursor in
// `meta` relies on that.
constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS messages (
  platform_id TEXT PRIMARY KEY,
  from_id TEXT NOT NULL,
  display TEXT,
  is_group INTEGER NOT NULL DEFAULT 0,
  from_me INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  message_type TEXT,
  parent_id TEXT,
  thread_id TEXT,
  attachments TEXT,
  recalled_at INTEGER,
  edited_at INTEGER,
  edited_body TEXT
);
CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)";

// The columns added after the first release, each nullable, so that a store
// an older binary made is upgraded in place and an older binary still reads
// and writes a newer store. A NULL type is a text message, NULL attachments
// none.
struct AddedColumn {
  std::string_view name;
  std::string_view type;
};
constexpr AddedColumn kAddedColumns[] = {
    {"message_type", "TEXT"}, {"parent_id", "TEXT"},      {"thread_id", "TEXT"},
    {"attachments", "TEXT"},  {"recalled_at", "INTEGER"}, {"edited_at", "INTEGER"},
    {"edited_body", "TEXT"},
};

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, at, "
    "seen_at, message_type, parent_id, thread_id, attachments, chat_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// The attachments as a JSON array of {kind, key, name}; nothing for none.
std::optional<std::string> attachments_json(const std::vector<channel::Attachment>& attachments) {
  if (attachments.empty()) return std::nullopt;
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : attachments) {
    list.push_back({{"kind", a.kind},
                    {"key", a.key},
                    {"name", a.name ? nlohmann::ordered_json(*a.name) : nullptr}});
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The stored form read back; a list that cannot be read is no attachments,
// never a failed read of the whole inbox.
std::vector<channel::Attachment> parse_attachments(const std::optional<std::string>& text) {
  std::vector<channel::Attachment> out;
  if (!text) return out;
  const auto list = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const auto kind = item.find("kind");
    const auto key = item.find("key");
    const auto name = item.find("name");
    if (kind == item.end() || !kind->is_string() || key == item.end() || !key->is_string())
      continue;
    channel::Attachment a{kind->get<std::string>(), key->get<std::string>(), std::nullopt};
    if (name != item.end() && name->is_string()) a.name = name->get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<bool> insert(store::Connection& db, const channel::Inbound& message,
                          const std::string& text, std::uint64_t seen_at) {
  auto statement = db.prepare(kInsert);
  if (!statement) return base::fail(std::move(statement).error());
  auto& s = *statement;
  for (auto bound : {
           s.bind_text(1, message.platform_id),
           s.bind_text(2, message.from.id),
           s.bind_optional_text(3, message.from.display),
           s.bind_int(4, message.from.is_group ? 1 : 0),
           s.bind_int(5, message.from_me ? 1 : 0),
           s.bind_text(6, text),
           s.bind_int(7, message.at),
           s.bind_int(8, static_cast<std::int64_t>(seen_at)),
           s.bind_text(9, message.type),
           s.bind_optional_text(10, message.reply_to),
           s.bind_optional_text(11, message.thread),
           s.bind_optional_text(12, attachments_json(message.attachments)),
           s.bind_optional_text(13, message.chat),
       }) {
    if (!bound) return base::fail(bound.error());
  }
  if (auto done = s.run(); !done) return base::fail(std::move(done).error());
  return db.changes() == 1;
}

// The rowid of the last message `inbox` claimed, in `meta`.
constexpr std::string_view kCursorKey = "dispatch_cursor";

constexpr std::string_view kColumns =
    "rowid, from_id, display, body, at, from_me, is_group, platform_id, "
    "coalesce(message_type, 'text'), parent_id, thread_id, attachments, recalled_at, edited_at, "
    "edited_body";

base::Result<std::vector<StoredMessage>> read_rows(store::Statement& statement) {
  std::vector<StoredMessage> rows;
  while (true) {
    auto more = statement.step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return rows;
    const auto& s = statement;
    rows.push_back(StoredMessage{s.integer(0), s.text(1), s.optional_text(2), s.text(3),
                                 s.integer(4), s.integer(5) != 0, s.integer(6) != 0, s.text(7),
                                 s.text(8), s.optional_text(9), s.optional_text(10),
                                 parse_attachments(s.optional_text(11)), s.optional_integer(12),
                                 s.optional_integer(13), s.optional_text(14)});
  }
}

// The names of the messages table's columns.
base::Result<std::vector<std::string>> column_names(store::Connection& db) {
  auto statement = db.prepare("SELECT name FROM pragma_table_info('messages')");
  if (!statement) return base::fail(std::move(statement).error());
  std::vector<std::string> names;
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return names;
    names.push_back(statement->text(0));
  }
}

base::Result<std::vector<AddedColumn>> missing_columns(store::Connection& db) {
  auto names = column_names(db);
  if (!names) return base::fail(std::move(names).error());
  std::vector<AddedColumn> missing;
  for (const auto& column : kAddedColumns) {
    if (std::find(names->begin(), names->end(), column.name) == names->end())
      missing.push_back(column);
  }
  return missing;
}

// Adds the columns a store from an older release lacks, all in one
// transaction. A store that has them is only read, so the usual open writes
// nothing; a second process upgrading at the same moment waits for the
// write lock, then finds nothing left to add.
base::Status upgrade(store::Connection& db) {
  auto missing = missing_columns(db);
  if (!missing) return base::fail(std::move(missing).error());
  if (missing->empty()) return {};
  if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return begun;
  auto added = [&]() -> base::Status {
    auto still = missing_columns(db);
    if (!still) return base::fail(std::move(still).error());
    for (const auto& column : *still) {
      auto done = db.execute(
          fmt::format("ALTER TABLE messages ADD COLUMN {} {}", column.name, column.type));
      if (!done) return done;
    }
    return db.commit();
  }();
  if (!added) (void)db.rollback();
  return added;
}

// Version 5: each message's chat id, so that the history of every chat the
// store knows can be read after a time offline. Rows stored before it keep
// a null chat id. Idempotent: a second process running it at the same time
// finds the column there and adds nothing.
base::Status add_chat_id(store::Connection& db) {
  auto names = column_names(db);
  if (!names) return base::fail(std::move(names).error());
  if (std::find(names->begin(), names->end(), "chat_id") == names->end()) {
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return begun;
    auto added = [&]() -> base::Status {
      auto still = column_names(db);
      if (!still) return base::fail(std::move(still).error());
      if (std::find(still->begin(), still->end(), "chat_id") == still->end()) {
        if (auto done = db.execute("ALTER TABLE messages ADD COLUMN chat_id TEXT"); !done)
          return done;
      }
      return db.commit();
    }();
    if (!added) {
      (void)db.rollback();
      return added;
    }
  }
  return db.execute("CREATE INDEX IF NOT EXISTS messages_chat ON messages(chat_id, at)");
}

// The store's `user_version`: kSchemaVersion once a release with every
// column above has set it up (WAL, tables, index, added columns), 0 for a new
// file or a store an earlier release made. Columns are only ever added, so a
// later release's higher number also has everything this one needs.
constexpr std::int64_t kSchemaVersion = 5;

std::optional<std::int64_t> schema_version(store::Connection& db) {
  auto statement = db.prepare("PRAGMA user_version");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->integer(0);
}

// Raises the version to kSchemaVersion, never lowers a later release's.
base::Status stamp_schema_version(store::Connection& db) {
  const auto version = schema_version(db);
  if (version && *version >= kSchemaVersion) return {};
  return db.execute(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

}  // namespace

base::Result<std::optional<std::vector<channel::Attachment>>> attachments_of(
    store::Connection& db, std::string_view platform_id) {
  auto statement = db.prepare("SELECT attachments FROM messages WHERE platform_id = ?1");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, platform_id); !bound) return base::fail(bound.error());
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<std::vector<channel::Attachment>>{};
  return std::optional(parse_attachments(statement->optional_text(0)));
}

base::Result<std::vector<StoredMessage>> inbound_after(store::Connection& db, std::int64_t cursor) {
  auto statement = db.prepare(fmt::format(
      "SELECT {} FROM messages WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC", kColumns));
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_int(1, cursor); !bound) return base::fail(bound.error());
  return read_rows(*statement);
}

base::Result<std::vector<StoredMessage>> newest(store::Connection& db, bool with_own,
                                                std::uint64_t count) {
  auto statement =
      db.prepare(fmt::format("SELECT {} FROM messages {} ORDER BY at DESC, rowid DESC LIMIT ?1",
                             kColumns, with_own ? "" : "WHERE from_me = 0"));
  if (!statement) return base::fail(std::move(statement).error());
  // SQLite's LIMIT is signed; a larger count than it can hold means all.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto limit = static_cast<std::int64_t>(std::min(count, kMaxLimit));
  if (auto bound = statement->bind_int(1, limit); !bound) return base::fail(bound.error());
  return read_rows(*statement);
}

base::Result<std::optional<std::string>> read_meta(store::Connection& db, std::string_view key) {
  auto statement = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, key); !bound) return base::fail(bound.error());
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(statement->text(0));
}

base::Status write_meta(store::Connection& db, std::string_view key, std::string_view value) {
  auto statement = db.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, key); !bound) return bound;
  if (auto bound = statement->bind_text(2, value); !bound) return bound;
  return statement->run();
}

base::Status make_durable(store::Connection& db) {
  return db.execute("PRAGMA synchronous = FULL");
}

std::int64_t read_cursor(store::Connection& db) {
  const auto value = read_meta(db, kCursorKey);
  if (!value || !*value) return 0;
  return base::parse_i64(**value).value_or(0);
}

base::Status write_cursor(store::Connection& db, std::int64_t cursor) {
  return write_meta(db, kCursorKey, std::to_string(cursor));
}

base::Result<std::filesystem::path> messages_path(const fleet::Settings& settings) {
  auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(std::move(home).error());
  return *home / kMessagesFile;
}

bool store_present(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

base::Result<store::Connection> open_messages(const std::filesystem::path& path) {
  if (auto made = base::create_parent_dirs(path); !made) {
    return base::fail(fmt::format("creating {}: {}", path.parent_path().string(), made.error()));
  }
  auto db = store::Connection::open(path);
  if (!db) return base::fail(fmt::format("opening {}: {}", path.string(), db.error()));
  // The usual open, every few seconds from the dispatch loop, finds a store
  // this release (or a later one) already set up: one read of the header
  // says so, and none of the statements below is parsed or run. A store
  // that cannot be read takes the long way, which names the failing step.
  if (const auto version = schema_version(*db); version && *version >= kSchemaVersion) {
    return db;
  }
  if (auto wal = db->execute("PRAGMA journal_mode = WAL"); !wal) {
    return base::fail(fmt::format("enabling WAL: {}", wal.error()));
  }
  if (auto tables = db->execute(kSchema); !tables) {
    return base::fail(fmt::format("creating tables: {}", tables.error()));
  }
  if (auto events = add_event_tables(*db); !events) {
    return base::fail(fmt::format("creating the event tables: {}", events.error()));
  }
  if (auto upgraded = upgrade(*db); !upgraded) {
    return base::fail(fmt::format("upgrading {}: {}", path.string(), upgraded.error()));
  }
  if (auto added = add_chat_id(*db); !added) {
    return base::fail(fmt::format("upgrading {}: {}", path.string(), added.error()));
  }
  if (auto stamped = stamp_schema_version(*db); !stamped) {
    return base::fail(fmt::format("upgrading {}: {}", path.string(), stamped.error()));
  }
  return db;
}

base::Result<bool> store_message(store::Connection& db, const channel::Inbound& message) {
  const std::string* text = channel::text_of(message.body);
  if (text == nullptr) return false;
  auto stored = insert(db, message, *text, now_secs());
  if (!stored) return base::fail(fmt::format("storing a message: {}", stored.error()));
  return stored;
}

namespace {

// Runs an UPDATE of the app's own row whose platform id is ?1: whether
// there was one.
base::Result<bool> update_own(store::Connection& db, store::Statement& statement,
                              std::string_view platform_id) {
  if (auto bound = statement.bind_text(1, platform_id); !bound) return base::fail(bound.error());
  if (auto done = statement.run(); !done) return base::fail(std::move(done).error());
  return db.changes() == 1;
}

}  // namespace

base::Result<bool> mark_recalled(store::Connection& db, std::string_view platform_id,
                                 std::int64_t at) {
  auto marked = [&]() -> base::Result<bool> {
    auto statement =
        db.prepare("UPDATE messages SET recalled_at = ?2 WHERE platform_id = ?1 AND from_me = 1");
    if (!statement) return base::fail(std::move(statement).error());
    if (auto bound = statement->bind_int(2, at); !bound) return base::fail(bound.error());
    return update_own(db, *statement, platform_id);
  }();
  if (!marked) return base::fail(fmt::format("recording the recall: {}", marked.error()));
  return marked;
}

base::Result<bool> mark_edited(store::Connection& db, std::string_view platform_id,
                               const std::string& body, std::int64_t at) {
  auto marked = [&]() -> base::Result<bool> {
    auto statement = db.prepare(
        "UPDATE messages SET edited_at = ?2, edited_body = ?3 "
        "WHERE platform_id = ?1 AND from_me = 1");
    if (!statement) return base::fail(std::move(statement).error());
    if (auto bound = statement->bind_int(2, at); !bound) return base::fail(bound.error());
    if (auto bound = statement->bind_text(3, body); !bound) return base::fail(bound.error());
    return update_own(db, *statement, platform_id);
  }();
  if (!marked) return base::fail(fmt::format("recording the edit: {}", marked.error()));
  return marked;
}

base::Result<std::optional<StoredMessage>> own_message(store::Connection& db,
                                                       std::string_view platform_id) {
  auto statement = db.prepare(
      fmt::format("SELECT {} FROM messages WHERE platform_id = ?1 AND from_me = 1", kColumns));
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, platform_id); !bound) return base::fail(bound.error());
  auto rows = read_rows(*statement);
  if (!rows) return base::fail(std::move(rows).error());
  if (rows->empty()) return std::optional<StoredMessage>();
  return std::optional<StoredMessage>(std::move(rows->front()));
}

std::optional<std::string> StoredMessage::message_id() const {
  // Own sends the platform gave no id are keyed "{to}:sent-{secs}"; the
  // platform's own ids never hold a colon.
  if (from_me && platform_id.find(":sent-") != std::string::npos) return std::nullopt;
  return platform_id;
}

base::Result<std::vector<KnownChat>> known_chats(store::Connection& db) {
  auto statement = db.prepare(
      "SELECT chat_id, max(is_group) FROM messages WHERE chat_id IS NOT NULL GROUP BY chat_id "
      "ORDER BY chat_id");
  if (!statement) return base::fail(std::move(statement).error());
  std::vector<KnownChat> chats;
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return chats;
    chats.push_back({statement->text(0), statement->integer(1) != 0});
  }
}

base::Result<std::optional<std::int64_t>> newest_stored_at(store::Connection& db,
                                                           std::optional<std::string_view> chat,
                                                           std::int64_t seen_by) {
  auto statement =
      db.prepare(chat ? "SELECT max(at) FROM messages WHERE chat_id = ?2 AND seen_at <= ?1"
                      : "SELECT max(at) FROM messages WHERE seen_at <= ?1");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_int(1, seen_by); !bound) return base::fail(bound.error());
  if (chat) {
    if (auto bound = statement->bind_text(2, *chat); !bound) return base::fail(bound.error());
  }
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>();
  return statement->optional_integer(0);
}

std::uint64_t now_secs() {
  return base::wall_secs();
}

}  // namespace store
