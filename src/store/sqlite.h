// A thin owner of SQLite's C API: one connection, its prepared statements,
// and SQLite's own error texts as results. Every connection the program opens
// gets the same settings, so that processes sharing the message store wait
// for each other instead of failing at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// How long a statement waits for a database another process holds locked.
inline constexpr int kBusyTimeoutMs = 5000;

// The pages the write-ahead log may hold before the commit that passes them
// copies it into the database and empties it.
inline constexpr int kWalCheckpointPages = 128;
// The same for a connection that stays open (SQLite's own default).
inline constexpr int kInPlaceCheckpointPages = 1000;

// One prepared statement. Parameters are numbered from 1 (?1, ?2, ...);
// columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  base::Status bind_text(int index, std::string_view text);
  base::Status bind_int(int index, std::int64_t value);
  base::Status bind_null(int index);
  // Text, or NULL when absent.
  base::Status bind_optional_text(int index, const std::optional<std::string>& text);

  // Moves to the next result row: true when there is one, false when the
  // statement has finished.
  base::Result<bool> step();
  // Steps a statement that returns no rows until it has finished.
  base::Status run();

  // The current row's values; NULL reads as empty text or 0.
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Status check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens read-write, creating the file when absent, with URI file names
  // allowed and without SQLite's per-connection mutex (a connection is used
  // by one thread at a time); sets the busy timeout and extended result
  // codes. The error is SQLite's text.
  static base::Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by semicolons, discarding rows.
  base::Status execute(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Deferred transactions: nothing is locked until the first read or write.
  base::Status begin() { return execute("BEGIN"); }
  base::Status commit() { return execute("COMMIT"); }
  base::Status rollback() { return execute("ROLLBACK"); }
  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;

  // SQLite's text for the connection's most recent failure.
  std::string error_text() const;

  // For a connection that stays open, as listen's does: SQLite's own
  // checkpoint at kInPlaceCheckpointPages instead of emptying the log at
  // kWalCheckpointPages. While a connection stays open the log is restarted
  // after each checkpoint and written over in place, and a commit that does
  // not grow the file syncs faster than one that does.
  void checkpoint_in_place();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace store
