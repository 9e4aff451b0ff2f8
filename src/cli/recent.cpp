// `recent`: the last N recorded messages, oldest first, for a person or a
// script. Read-only: it never moves the dispatch cursor.
#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/message_json.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "fleet/allowlist_file.h"
#include "store/messages.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kDefaultCount = 20;

using Row = store::StoredMessage;

// An optional "+" and decimal digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void print_json(const Row& row) {
  Json line = {
      {"from", row.from},       {"display", row.display ? Json(*row.display) : Json(nullptr)},
      {"body", row.body},       {"at", row.at},
      {"from_me", row.from_me}, {"group", row.group},
  };
  append_message_members(line, row);
  // What happened to an own message after it was sent: null until it did.
  line["recalled_at"] = row.recalled_at ? Json(*row.recalled_at) : Json(nullptr);
  line["edited_at"] = row.edited_at ? Json(*row.edited_at) : Json(nullptr);
  line["edited_body"] = row.edited_body ? Json(*row.edited_body) : Json(nullptr);
  fmt::print("{}\n", line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// For a terminal: names and bodies come from outside, so their control
// characters are neutralised. An edited message shows what it says now, and
// a recalled one is marked.
void print_text(const Row& row) {
  const std::string& body = row.edited_body ? *row.edited_body : row.body;
  std::string marks;
  if (row.edited_body) marks += " (edited)";
  if (row.recalled_at) marks += " (recalled)";
  fmt::print("{} {}: {}{}\n", row.from_me ? "→" : "←",
             fleet::safe_display(row.display ? *row.display : row.from), fleet::safe_display(body),
             marks);
}

}  // namespace

Outcome recent(const Arguments& args, const fleet::Settings& settings) {
  const auto& words = args.positionals();
  std::uint64_t count = kDefaultCount;
  if (!words.empty()) {
    const auto parsed = parse_count(words[0]);
    if (!parsed) return base::fail("how many? e.g. `recent 20`");
    count = *parsed;
  }
  const bool with_own = args.has("--all");
  const bool json = args.has("--json");
  std::optional<fleet::Allowlist> allowed;
  if (args.has("--allowed")) allowed = fleet::allowlist(settings);

  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  if (!store::store_present(*path)) {
    return base::fail(
        fmt::format("nothing received yet ({} does not exist) — is `orvex lark listen` running?",
                    path->string()));
  }
  auto db = store::open_messages(*path);
  if (!db) return base::fail(std::move(db).error());
  const auto rows = store::newest(*db, with_own, count);
  if (!rows) return base::fail(fmt::format("reading: {}", rows.error()));

  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    if (allowed && !allowed->role_of(row->from)) continue;
    if (json) {
      print_json(*row);
    } else {
      print_text(*row);
    }
  }
  return std::uint8_t{0};
}

}  // namespace cli
