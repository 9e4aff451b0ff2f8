#include "store/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace store {
namespace {

std::string error_of(sqlite3* db, int rc) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// Runs after every commit, told how many pages the log holds. Short-lived
// processes close without a checkpoint (see Connection::open), and the next
// one to open cannot tell which of the log's pages the database already has:
// SQLite's own automatic checkpoint then never restarts the log, which grows
// without end while every open reads all of it back. So the committing
// connection checkpoints and truncates the log once it passes the bound.
// It does not wait: with a reader or another writer in the way, it copies
// what it can and the next commit tries again.
int bound_wal(void* /*unused*/, sqlite3* db, const char* name, int pages) {
  if (pages < kWalCheckpointPages) return SQLITE_OK;
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A checkpoint that could not finish is no fault of the commit.
  return SQLITE_OK;
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

base::Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return base::fail(error_of(db_, rc));
}

base::Status Statement::bind_text(int index, std::string_view text) {
  return check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Status Statement::bind_int(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

base::Status Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_, index));
}

base::Status Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

base::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(error_of(db_, rc));
}

base::Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return base::fail(std::move(row).error());
    if (!*row) return {};
  }
}

std::string Statement::text(int column) const {
  // Ask for the text before its length: the text conversion may change it.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

base::Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // The handle exists even when opening failed; it carries the error text
  // and must still be closed.
  Connection connection(db);
  if (rc != SQLITE_OK) return base::fail(error_of(db, rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The last connection to close would otherwise checkpoint the write-ahead
  // log into the database and delete it, and the next would create it again:
  // four more fsyncs (the log, its folder, the log again, the database) in
  // every short process that writes, such as each send. The log is
  // checkpointed as it grows instead, by whichever process commits, and it
  // stays beside the store, as it does whenever listen is running.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db, bound_wal, nullptr);
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // Deferred until the last statement is finalised, should one outlive us.
  sqlite3_close_v2(db_);
}

base::Status Connection::execute(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return base::fail(std::move(error));
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

void Connection::checkpoint_in_place() {
  sqlite3_wal_autocheckpoint(db_, kInPlaceCheckpointPages);
}

std::string Connection::error_text() const {
  return error_of(db_, SQLITE_OK);
}

}  // namespace store
