/*
 * Decides from the time of the last send whether a message needs the disclosure in front, and
 * keeps those times in a JSON file. The enforce and prefix functions only read the ledger; the
 * record functions read it, set one key and write all of it back. A caller therefore asks first
 * and records afterwards: recording first would make the elapsed time about zero and suppress the
 * disclosure, and never recording would repeat it on every message.
 */
#include "fleet/disclosure.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"

namespace fleet {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

fs::path ledger_path(const fs::path& dir) {
  return dir / "disclosures.json";
}

}  // namespace

std::optional<Ledger> parse_ledger(std::string_view text) {
  // A finished JSON object holds just one value per key, so a repeated "last" can only be noticed
  // while parsing. Depth 1 limits the count to the top level: in {"last": {"last": 5}} the inner
  // key is a conversation and is not counted.
  int last_members = 0;
  const json::parser_callback_t count_last = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed == "last") ++last_members;
    return true;
  };
  const json doc = json::parse(text, count_last, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || last_members > 1) return std::nullopt;

  Ledger ledger;
  const auto last = doc.find("last");
  if (last == doc.end()) return ledger;
  if (!last->is_object()) return std::nullopt;
  for (const auto& [key, value] : last->items()) {
    // One bad time refuses the whole ledger. Negative numbers, fractions and integers too large
    // for 64 bits all fail this test.
    if (!value.is_number_unsigned()) return std::nullopt;
    ledger[key] = value.get<std::uint64_t>();
  }
  return ledger;
}

std::string serialise_ledger(const Ledger& ledger) {
  // Made an object at once, so that an empty ledger is written as {} and not as null.
  json last = json::object();
  for (const auto& [key, secs] : ledger)
    last[key] = secs;
  json doc = json::object();
  doc["last"] = std::move(last);
  // With the replace handler, a key that is not valid UTF-8 does not make dump() throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// A ledger that is absent, unreadable or malformed counts as empty. Recording on top of a
// malformed one thus replaces it with the new entry alone.
Ledger read_ledger(const fs::path& dir) {
  const auto text = base::read_utf8_file(ledger_path(dir));
  if (!text) return {};
  return parse_ledger(*text).value_or(Ledger{});
}

}  // namespace

std::string disclosure_block() {
  return std::string(kDisclosure) + "\n\n";
}

std::optional<std::string> disclosure_prefix_at(const fs::path& dir, std::string_view key,
                                                std::optional<std::uint64_t> now) {
  const Ledger ledger = read_ledger(dir);
  const auto found = ledger.find(key);
  bool due = found == ledger.end();
  // Without a clock reading, a key that is known stays not due and an unknown one stays due.
  if (!due && now) {
    const std::uint64_t recorded = found->second;
    // The times are unsigned, so a record from the future would wrap to a huge difference and look
    // overdue; it counts as zero seconds instead.
    const std::uint64_t elapsed = *now > recorded ? *now - recorded : 0;
    due = elapsed > kWindowSecs;
  }
  if (!due) return std::nullopt;
  return disclosure_block();
}

std::optional<std::string> disclosure_prefix(const fs::path& dir, std::string_view key) {
  return disclosure_prefix_at(dir, key, base::wall_secs_checked());
}

Enforced enforce_at(const fs::path& dir, std::string_view key, std::string_view text,
                    std::optional<std::uint64_t> now) {
  auto prefix = disclosure_prefix_at(dir, key, now);
  if (!prefix) return {std::string(text), false};
  *prefix += text;
  return {std::move(*prefix), true};
}

Enforced enforce(const fs::path& dir, std::string_view key, std::string_view text) {
  return enforce_at(dir, key, text, base::wall_secs_checked());
}

base::Status record_at(const fs::path& dir, std::string_view key, std::uint64_t now) {
  Ledger ledger = read_ledger(dir);
  ledger[std::string(key)] = now;
  const fs::path path = ledger_path(dir);
  if (auto made = base::create_parent_dirs(path); !made) {
    return base::fail("disclosure store dir: " + made.error());
  }
  // Every send rewrites the ledger. Renamed into place it is never read
  // torn, even by a send running beside this one; it is not flushed, since
  // a power cut can then cost only the latest entries, and a lost entry
  // only repeats a disclosure.
  const auto text = serialise_ledger(ledger);
  if (auto written = base::replace_file(path, text, base::Flush::kNo); !written) {
    return base::fail("disclosure store write: " + written.error());
  }
  return {};
}

base::Status record(const fs::path& dir, std::string_view key) {
  return record_at(dir, key, base::wall_secs());
}

}  // namespace fleet
