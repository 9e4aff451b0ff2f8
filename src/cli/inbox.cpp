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
#include "store/events.h"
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

// The word each stored kind of event goes out as.
std::string_view inbox_event_word(const std::string& kind) {
  return kind == "click" ? std::string_view("answer") : std::string_view(kind);
}

Json inbox_optional(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

void print_event_json(const store::StoredEvent& event, Role role) {
  Json line = {
      {"event", inbox_event_word(event.kind)},
      {"id", event.id},
      {"message", inbox_optional(event.message)},
      {"from", event.actor},
      {"role", role.name()},
      {"may_inject", role.pane_eligible()},
      {"may_command_fleet", role.commands_fleet()},
      {"at", event.at},
      {"chat", inbox_optional(event.chat)},
  };
  if (event.kind == "reaction" || event.kind == "reaction_removed") {
    line["emoji"] = inbox_optional(event.detail);
  } else if (event.kind == "recall") {
    line["recall_type"] = inbox_optional(event.detail);
  } else if (event.kind == "joined" || event.kind == "left") {
    line["chat_name"] = inbox_optional(event.detail);
  } else if (event.kind == "click") {
    line["answer"] = inbox_optional(event.answer);
    line["taken"] = event.taken.value_or(false);
  }
  fmt::print("{}\n", line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void print_event_text(const store::StoredEvent& event, Role role) {
  std::string what;
  if (event.kind == "click") {
    what = fmt::format("{} ({})", event.answer.value_or("?"),
                       event.taken.value_or(false) ? "taken" : "not taken");
  } else if (event.detail) {
    what = *event.detail;
  }
  const std::string on = event.message ? " on " + *event.message
                         : event.chat  ? " in " + *event.chat
                                       : std::string();
  fmt::print("[{}] {} {}{}{}\n", role.name(), inbox_event_word(event.kind),
             fleet::safe_display(event.actor), fleet::safe_display(on),
             what.empty() ? std::string() : ": " + fleet::safe_display(what));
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
  const bool with_events = args.has("--events");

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

  // Events only when asked for: without --events, the output and the
  // claiming are what they always were.
  const std::int64_t events_cursor = with_events ? store::read_events_cursor(*db) : 0;
  std::vector<store::StoredEvent> events;
  if (with_events) {
    auto read = store::events_after(*db, events_cursor);
    if (!read) return base::fail(fmt::format("reading: {}", read.error()));
    events = std::move(*read);
  }
  std::int64_t events_claimed = events_cursor;
  auto next_event = events.begin();
  // Prints the events that arrived before the message `before` (all that
  // are left, without one).
  auto print_events = [&](std::optional<std::int64_t> before) {
    for (; next_event != events.end(); ++next_event) {
      if (before && next_event->after_message >= *before) return;
      events_claimed = std::max(events_claimed, next_event->rowid);
      const auto role = list->role_of(next_event->actor);
      if (!role || !(all_roles || role->pane_eligible())) continue;
      if (json) {
        print_event_json(*next_event, *role);
      } else {
        print_event_text(*next_event, *role);
      }
    }
  };

  std::int64_t claimed = cursor;
  for (const Row& row : *rows) {
    print_events(row.rowid);
    claimed = std::max(claimed, row.rowid);
    const auto role = list->role_of(row.from);
    if (!role || !(all_roles || role->pane_eligible())) continue;
    if (json) {
      print_json(row, *role);
    } else {
      print_text(row, *role);
    }
  }
  print_events(std::nullopt);

  const bool claims_messages = !peek && claimed > cursor;
  const bool claims_events = !peek && events_claimed > events_cursor;
  // The rows are claimed only once the reader has them: lines stuck in our
  // buffer, or refused by a closed pipe or a full disk, must come again.
  if ((claims_messages || claims_events) && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    return base::fail(fmt::format("writing the output: {} — the cursor stays where it was",
                                  base::os_error_text(errno)));
  }
  if (claims_messages) {
    if (auto moved = store::write_cursor(*db, claimed); !moved) {
      return base::fail(fmt::format("advancing the cursor: {}", moved.error()));
    }
  }
  if (claims_events) {
    if (auto moved = store::write_events_cursor(*db, events_claimed); !moved) {
      return base::fail(fmt::format("advancing the events cursor: {}", moved.error()));
    }
  }
  return std::uint8_t{0};
}

}  // namespace cli
