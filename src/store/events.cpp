/*
 * Stores events and card questions in SQLite and reads them back. store_event drops an event that
 * is already there, applies a recall to its message, then inserts the event with its place among
 * the messages; events_after returns the rows past a cursor, which the caller loads and saves with
 * the two cursor functions. A question is inserted by record_question, loaded by question_of and
 * closed by take_answer, which lets one answer through. add_event_tables must have run first, and
 * the messages and meta tables must exist too. Failures come back as results, except in
 * read_events_cursor, which turns them into 0.
 */
#include "store/events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "fleet/allowlist.h"

namespace store {
namespace {

// Events keep their own rowids: `after_message` (the largest message rowid
// when the event was stored) interleaves the two in the order `listen`
// stored them, as it is the only writer of both.
constexpr std::string_view kEventTables = R"(CREATE TABLE IF NOT EXISTS events (
  event_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  message_id TEXT,
  chat_id TEXT,
  detail TEXT,
  value TEXT,
  answer TEXT,
  taken INTEGER,
  at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  after_message INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS questions (
  message_id TEXT PRIMARY KEY,
  nonce TEXT NOT NULL,
  question TEXT NOT NULL,
  options TEXT NOT NULL,
  asked_to TEXT NOT NULL,
  asked_at INTEGER NOT NULL,
  answer TEXT,
  answered_by TEXT,
  answered_role TEXT,
  answered_at INTEGER
);)";

constexpr std::string_view kEventsCursorKey = "events_cursor";

// max() over an empty table is NULL, which coalesce turns into 0, so an event stored before any
// message sorts ahead of them all.
base::Result<std::int64_t> last_message_rowid(store::Connection& db) {
  auto statement = db.prepare("SELECT coalesce(max(rowid), 0) FROM messages");
  if (!statement) return base::fail(std::move(statement).error());
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  return *row ? statement->integer(0) : 0;
}

// A recalled message stays, marked; the sender of it is who recalled it,
// unless an owner or manager of the group did (then nobody is named).
base::Result<std::string> mark_recall(store::Connection& db, const channel::Event& event) {
  if (!event.message) return std::string();
  // The inner coalesce keeps the first recall time, so marking the same message again changes
  // nothing. RETURNING hands back the sender in the same statement, without a second query.
  auto statement = db.prepare(
      "UPDATE messages SET recalled_at = coalesce(recalled_at, ?2) WHERE platform_id = ?1 "
      "RETURNING from_id, from_me");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, *event.message); !bound)
    return base::fail(bound.error());
  // An event without a usable time (0 or less) is given the current one.
  if (auto bound = statement->bind_int(
          2, event.at > 0 ? event.at : static_cast<std::int64_t>(base::wall_secs()));
      !bound)
    return base::fail(bound.error());
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  // No row means the message is not in the store: there is nothing to mark and nobody to name, but
  // the event itself can still be stored.
  if (!*row) return std::string();
  // Both columns are read before the next step, since stepping on moves the statement off this
  // row.
  const std::string from = statement->text(0);
  const bool own = statement->integer(1) != 0;
  // Finish the statement so that the update is applied.
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) break;
  }
  // An empty result means that nobody is named. A recall with no detail counts as the sender's
  // own; any detail other than "message_owner" does not.
  if (own || (event.detail && *event.detail != "message_owner")) return std::string();
  return std::string(fleet::open_id_of(from));
}

}  // namespace

base::Status add_event_tables(store::Connection& db) {
  return db.execute(kEventTables);
}

base::Result<bool> event_stored(store::Connection& db, std::string_view id) {
  auto statement = db.prepare("SELECT 1 FROM events WHERE event_id = ?1");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, id); !bound) return base::fail(bound.error());
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  return *row;
}

base::Result<bool> store_event(store::Connection& db, const channel::Event& event,
                               const std::optional<ClickOutcome>& click) {
  // The lambda gives its many early returns a single way out, so that each failure gets the same
  // "storing an event" prefix below.
  auto stored = [&]() -> base::Result<bool> {
    auto known = event_stored(db, event.id);
    if (!known) return base::fail(std::move(known).error());
    // A repeated event stops here, before the recall is applied or a row is written.
    if (*known) return false;
    std::string actor = event.actor;
    // The mark comes before the insert. If the insert then fails outside a transaction, the event
    // is still unknown, so a retry runs both steps again, and the recall time already set is kept.
    if (event.kind == "recall") {
      auto sender = mark_recall(db, event);
      if (!sender) return base::fail(std::move(sender).error());
      // An actor named by the event itself wins over the one worked out from the message.
      if (actor.empty()) actor = std::move(*sender);
    }
    // With messages up to rowid 7 stored, the event gets 7 and so belongs after message 7 and
    // before message 8.
    auto after = last_message_rowid(db);
    if (!after) return base::fail(std::move(after).error());
    auto statement = db.prepare(
        "INSERT INTO events (event_id, kind, actor, message_id, chat_id, detail, value, answer, "
        "taken, at, seen_at, after_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12)");
    if (!statement) return base::fail(std::move(statement).error());
    auto& s = *statement;
    const auto now = static_cast<std::int64_t>(base::wall_secs());
    // The braces run every bind before the loop looks at the first result; the loop then returns
    // the earliest failure. Without a click, answer and taken are both NULL, which keeps "not a
    // click" apart from a click that was not taken (0).
    for (auto bound : {
             s.bind_text(1, event.id),
             s.bind_text(2, event.kind),
             s.bind_text(3, actor),
             s.bind_optional_text(4, event.message),
             s.bind_optional_text(5, event.chat),
             s.bind_optional_text(6, event.detail),
             s.bind_optional_text(7, event.value),
             s.bind_optional_text(8, click ? click->answer : std::nullopt),
             click ? s.bind_int(9, click->taken ? 1 : 0) : s.bind_null(9),
             s.bind_int(10, event.at > 0 ? event.at : now),
             s.bind_int(11, now),
             s.bind_int(12, *after),
         }) {
      if (!bound) return base::fail(bound.error());
    }
    if (auto done = s.run(); !done) return base::fail(std::move(done).error());
    return true;
  }();
  if (!stored) return base::fail(fmt::format("storing an event: {}", stored.error()));
  return stored;
}

// The bound is exclusive: a cursor of 0 returns everything, and passing the rowid of the last row
// handled returns only what came later. An error partway discards the rows already read, so the
// caller gets the full list or none of it.
base::Result<std::vector<StoredEvent>> events_after(store::Connection& db, std::int64_t cursor) {
  auto statement = db.prepare(
      "SELECT rowid, event_id, kind, actor, message_id, chat_id, detail, answer, taken, at, "
      "after_message FROM events WHERE rowid > ?1 ORDER BY rowid ASC");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_int(1, cursor); !bound) return base::fail(bound.error());
  std::vector<StoredEvent> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return rows;
    const auto& s = *statement;
    StoredEvent e;
    e.rowid = s.integer(0);
    e.id = s.text(1);
    e.kind = s.text(2);
    e.actor = s.text(3);
    e.message = s.optional_text(4);
    e.chat = s.optional_text(5);
    e.detail = s.optional_text(6);
    e.answer = s.optional_text(7);
    // NULL leaves `taken` unset, so a reader can tell an event that was no click from a click
    // stored as false.
    if (const auto taken = s.optional_integer(8)) e.taken = *taken != 0;
    e.at = s.integer(9);
    e.after_message = s.integer(10);
    rows.push_back(std::move(e));
  }
}

// Any failure, a missing row or a value that is not a number reads as 0, the start of the events.
// The caller cannot tell these cases apart, and would go through old events again rather than skip
// new ones.
std::int64_t read_events_cursor(store::Connection& db) {
  auto statement = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!statement || !statement->bind_text(1, kEventsCursorKey)) return 0;
  auto row = statement->step();
  if (!row || !*row) return 0;
  return base::parse_i64(statement->text(0)).value_or(0);
}

// The first write inserts the row and later ones replace it. The value is stored as decimal text,
// which read_events_cursor parses, and nothing here stops the cursor from moving backwards.
base::Status write_events_cursor(store::Connection& db, std::int64_t cursor) {
  auto statement = db.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, kEventsCursorKey); !bound) return bound;
  if (auto bound = statement->bind_text(2, std::to_string(cursor)); !bound) return bound;
  return statement->run();
}

// A plain insert: message_id is the primary key, so recording a second question for the same card
// fails instead of replacing the first and its answer. The answer columns stay NULL, which is what
// take_answer looks for.
base::Status record_question(store::Connection& db, const Question& question) {
  auto statement = db.prepare(
      "INSERT INTO questions (message_id, nonce, question, options, asked_to, asked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!statement) return base::fail(std::move(statement).error());
  // The options go into one column as a JSON array. The replace handler substitutes invalid UTF-8,
  // where the default one would throw.
  const std::string options = nlohmann::json(question.options)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto& s = *statement;
  for (auto bound : {s.bind_text(1, question.message_id), s.bind_text(2, question.nonce),
                     s.bind_text(3, question.text), s.bind_text(4, options),
                     s.bind_text(5, question.asked_to), s.bind_int(6, question.asked_at)}) {
    if (!bound) return bound;
  }
  return s.run();
}

// An empty optional means that no question is recorded for this message; an error means that the
// lookup itself failed.
base::Result<std::optional<Question>> question_of(store::Connection& db,
                                                  std::string_view message_id) {
  auto statement = db.prepare(
      "SELECT message_id, nonce, question, options, asked_to, asked_at, answer, answered_by, "
      "answered_role FROM questions WHERE message_id = ?1");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, message_id); !bound) return base::fail(bound.error());
  auto row = statement->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<Question>();
  const auto& s = *statement;
  Question q;
  q.message_id = s.text(0);
  q.nonce = s.text(1);
  q.text = s.text(2);
  // With exceptions off, broken JSON gives a discarded value that is not an array, so the question
  // still loads, with no options. Elements that are not strings are skipped, which shifts the
  // positions of those after them.
  const auto options = nlohmann::json::parse(s.text(3), nullptr, /*allow_exceptions=*/false);
  if (options.is_array()) {
    for (const auto& option : options) {
      if (option.is_string()) q.options.push_back(option.get<std::string>());
    }
  }
  q.asked_to = s.text(4);
  q.asked_at = s.integer(5);
  q.answer = s.optional_text(6);
  q.answered_by = s.optional_text(7);
  q.answered_role = s.optional_text(8);
  return std::optional<Question>(std::move(q));
}

base::Result<bool> take_answer(store::Connection& db, std::string_view message_id,
                               const std::string& answer, const std::string& by,
                               const std::string& role, std::int64_t at) {
  // The check for an existing answer and the write are one statement, so two clicks cannot both
  // pass the check. If "yes" arrives first, the row's answer is no longer NULL and a later "no"
  // matches no row. An empty string is not NULL, so it too would close the question.
  auto statement = db.prepare(
      "UPDATE questions SET answer = ?2, answered_by = ?3, answered_role = ?4, answered_at = ?5 "
      "WHERE message_id = ?1 AND answer IS NULL");
  if (!statement) return base::fail(std::move(statement).error());
  auto& s = *statement;
  for (auto bound : {s.bind_text(1, message_id), s.bind_text(2, answer), s.bind_text(3, by),
                     s.bind_text(4, role), s.bind_int(5, at)}) {
    if (!bound) return base::fail(bound.error());
  }
  if (auto done = s.run(); !done) return base::fail(std::move(done).error());
  // changes() reports on the latest write of this connection, so it has to be read before any
  // other statement writes. It is 1 when this answer was set and 0 when the question was unknown
  // or already answered.
  return db.changes() == 1;
}

}  // namespace store
