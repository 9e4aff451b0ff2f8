// `inbox`: hands each new inbound message to the dispatch loop once,
// labelled with its sender's tier, and claims everything it read.
//
// The cursor is the largest rowid actually read, never the table's current
// maximum: a row `listen` commits after the read has a larger rowid and is
// read by the next call. Two claiming calls at once would both read from the
// same cursor and hand the fleet the same commands twice, so a claiming call
// holds the inbox lock from reading the cursor until it has written it. The
// lock is a file lock, not a transaction: `listen` goes on writing while the
// lines are printed, however slowly they are read.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "cli/message_json.h"
#include "cli/pid_lock.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "fleet/allowlist_file.h"
#include "fleet/home.h"
#include "store/messages.h"

namespace cli {
namespace {

using fleet::Role;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPlatform = "lark";

// The lock's place relative to the fleet home, and how long a claiming call
// waits for another to finish.
constexpr std::string_view kInboxLockFile = "var/lark/inbox.lock";
constexpr auto kLockPatience = std::chrono::seconds(5);

using Row = store::StoredMessage;

void print_json(const Row& row, Role role) {
  Json line = {
      {"from", row.from},
      {"display", row.display ? Json(*row.display) : Json(nullptr)},
      {"body", row.body},
      {"at", row.at},
      {"group", row.group},
      {"role", role.name()},
      {"may_inject", role.pane_eligible()},
      {"may_command_fleet", role.commands_fleet()},
      {"provenance", fleet::banner(role, kPlatform, fleet::open_id_of(row.from), row.display)},
  };
  append_message_members(line, row);
  fmt::print("{}\n", line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// For a terminal: names and bodies come from outside, so their control
// characters are neutralised.
void print_text(const Row& row, Role role) {
  fmt::print("[{}] {}: {}\n", role.name(),
             fleet::safe_display(row.display ? *row.display : row.from),
             fleet::safe_display(row.body));
}

base::Result<PidLock> take_inbox_lock(const fleet::Settings& settings) {
  const auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(home.error());
  auto lock = PidLock::acquire(*home / kInboxLockFile, kLockPatience);
  if (lock) return std::move(lock).value();
  const PidLock::Refusal& refused = lock.error();
  if (!refused.busy) return base::fail(refused.text);
  if (refused.holder == 0) return base::fail("another inbox is draining");
  return base::fail(fmt::format("another inbox is draining (pid {})", refused.holder));
}

}  // namespace

Outcome inbox_verb(const Arguments& args, const fleet::Settings& settings) {
  const bool json = args.has("--json");
  const bool peek = args.has("--peek");
  const bool all_roles = args.has("--all-roles");

  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  if (!store::store_present(*path)) return std::uint8_t{0};
  std::optional<PidLock> lock;  // held until the cursor is written
  if (!peek) {
    auto taken = take_inbox_lock(settings);
    if (!taken) return base::fail(std::move(taken).error());
    lock.emplace(std::move(taken).value());
  }
  auto db = store::open_messages(*path);
  if (!db) return base::fail(std::move(db).error());

  const std::int64_t cursor = store::read_cursor(*db);
  const auto list = fleet::allowlist_checked(settings);
  if (!list) {
    return base::fail(
        fmt::format("{} — refusing to drain; fix the file and re-poll", list.error()));
  }
  const auto rows = store::inbound_after(*db, cursor);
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
    if (auto moved = store::write_cursor(*db, claimed); !moved) {
      return base::fail(fmt::format("advancing the cursor: {}", moved.error()));
    }
  }
  return std::uint8_t{0};
}

}  // namespace cli
