// `inbox`: hands each new inbound message to the dispatch loop once,
// labelled with its sender's tier, and claims everything it read.
//
// The cursor is the largest rowid actually read, never the table's current
// maximum: a row `listen` commits after the read has a larger rowid and is
// read by the next call, so no row is lost without any lock between the read
// and the cursor write.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/src/files.h"
#include "base/src/text.h"
#include "config/src/senders.h"
#include "modules/lark/src/main/allowlist_file.h"
#include "modules/lark/src/main/store.h"
#include "modules/lark/src/main/verbs.h"

namespace front {
namespace {

using config::Role;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPlatform = "lark";

struct Row {
  std::int64_t rowid = 0;
  std::string from;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool group = false;
};

// The rowid of the last claimed row; 0 when there is none or it cannot be
// read, so that the next call reads everything again rather than nothing.
std::int64_t read_cursor(sqlite::Connection& db) {
  auto statement = db.prepare("SELECT value FROM meta WHERE key = 'dispatch_cursor'");
  if (!statement) return 0;
  const auto row = statement->step();
  if (!row || !*row) return 0;
  return base::parse_i64(statement->text(0)).value_or(0);
}

base::Status write_cursor(sqlite::Connection& db, std::int64_t cursor) {
  auto statement = db.prepare(
      "INSERT INTO meta (key, value) VALUES ('dispatch_cursor', ?1)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_text(1, std::to_string(cursor)); !bound) return bound;
  return statement->run();
}

// Every inbound row after `cursor`, in insertion order. Own sends and bots
// are never read.
base::Result<std::vector<Row>> rows_after(sqlite::Connection& db, std::int64_t cursor) {
  auto statement = db.prepare(
      "SELECT rowid, from_id, display, body, at, is_group FROM messages\n"
      "             WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC");
  if (!statement) return base::fail(std::move(statement).error());
  if (auto bound = statement->bind_int(1, cursor); !bound) return base::fail(bound.error());
  std::vector<Row> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return rows;
    const auto& s = *statement;
    rows.push_back(Row{s.integer(0), s.text(1), s.optional_text(2), s.text(3), s.integer(4),
                       s.integer(5) != 0});
  }
}

void print_json(const Row& row, Role role) {
  const Json line = {
      {"from", row.from},
      {"display", row.display ? Json(*row.display) : Json(nullptr)},
      {"body", row.body},
      {"at", row.at},
      {"group", row.group},
      {"role", role.name()},
      {"may_inject", role.pane_eligible()},
      {"may_command_fleet", role.commands_fleet()},
      {"provenance", config::banner(role, kPlatform, config::open_id_of(row.from), row.display)},
  };
  fmt::print("{}\n", line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// For a terminal: names and bodies come from outside, so their control
// characters are neutralised.
void print_text(const Row& row, Role role) {
  fmt::print("[{}] {}: {}\n", role.name(),
             config::safe_display(row.display ? *row.display : row.from),
             config::safe_display(row.body));
}

}  // namespace

Outcome inbox_verb(const Args& args, const config::Settings& settings) {
  const bool json = has_flag(args, "--json");
  const bool peek = has_flag(args, "--peek");
  const bool all_roles = has_flag(args, "--all-roles");

  const auto path = messages_path(settings);
  if (!path) return base::fail(path.error());
  if (!store_present(*path)) return std::uint8_t{0};
  auto db = open_messages(*path);
  if (!db) return base::fail(std::move(db).error());

  const std::int64_t cursor = read_cursor(*db);
  const auto list = allowlist_checked(settings);
  if (!list) {
    return base::fail(
        fmt::format("{} — refusing to drain; fix the file and re-poll", list.error()));
  }
  const auto rows = rows_after(*db, cursor);
  if (!rows) return base::fail(fmt::format("reading: {}", rows.error()));

  std::int64_t claimed = cursor;
  for (const Row& row : *rows) {
    claimed = std::max(claimed, row.rowid);
    const auto role = list->role_of(row.from);
    if (!role || !(all_roles || role->pane_eligible())) continue;
    if (json) {
      print_json(row, *role);
    } else {
      print_text(row, *role);
    }
  }

  if (!peek && claimed > cursor) {
    // The rows are claimed only once the reader has them: lines stuck in our
    // buffer, or refused by a closed pipe or a full disk, must come again.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      return base::fail(fmt::format("writing the output: {} — the cursor stays where it was",
                                    base::os_error_text(errno)));
    }
    if (auto moved = write_cursor(*db, claimed); !moved) {
      return base::fail(fmt::format("advancing the cursor: {}", moved.error()));
    }
  }
  return std::uint8_t{0};
}

}  // namespace front
