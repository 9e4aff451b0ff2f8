/*
 * Brings the store up to date with the chat platform's history and reports the outcome. A run
 * fixes its end time, plans which chats to read and from when, then reads them one after another,
 * page by page. Listing groups and reading history share one request pace and one retry rule. Each
 * page goes into the store in a transaction which, if progress is kept, also records how far the
 * chat has got, so an interrupted run can resume. The finished summary is saved as JSON in the
 * store's metadata, from where it can be read back later.
 */
#include "cli/catch_up.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "channel/sleep.h"
#include "cli/args.h"
#include "fleet/allowlist.h"
#include "store/messages.h"

namespace cli {
namespace {

using json = nlohmann::ordered_json;

// The name the list of groups has among the failed chats.
constexpr std::string_view kGroupList = "groups";
// Transport failures a request is tried again after before its chat is
// given up for this time; a refusal for the rate is waited out however
// often it comes.
constexpr int kTransportRetries = 2;

std::int64_t wall_now() {
  return static_cast<std::int64_t>(store::now_secs());
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Shows the largest non-zero unit and the one below it, and drops the rest without rounding: 7384
// gives "2h3m", 93784 gives "1d2h". Negative spans count as zero and give "0s".
std::string span_text(std::int64_t secs) {
  if (secs < 0) secs = 0;
  const std::int64_t days = secs / 86400, hours = secs % 86400 / 3600, minutes = secs % 3600 / 60;
  if (days > 0) return fmt::format("{}d{}h", days, hours);
  if (hours > 0) return fmt::format("{}h{}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, secs % 60);
  return fmt::format("{}s", secs);
}

// Builds one line with no line break at its end, such as "caught up 1 message in 2 chats after
// 2h3m offline". Failures are appended after semicolons, so a partly failed run still shows its
// counts.
std::string catch_up_line(const CatchUpSummary& summary) {
  std::string line =
      fmt::format("caught up {} in {}", plural(summary.stored, "message", "messages"),
                  plural(summary.chats_with_new, "chat", "chats"));
  if (summary.offline_for)
    line += fmt::format(" after {} offline", span_text(*summary.offline_for));
  // The reasons carry the platform's own words: no control characters reach
  // a terminal or the journal.
  for (const auto& failed : summary.failed) {
    line += fmt::format("; could not read {}: {}", fleet::safe_display(failed.chat_id),
                        fleet::safe_display(failed.reason));
  }
  return line;
}

std::string summary_json(const CatchUpSummary& summary) {
  json failed = json::array();
  for (const auto& f : summary.failed)
    failed.push_back({{"chat_id", f.chat_id}, {"reason", f.reason}});
  // parse_summary looks these keys up by name, so the two must change together. An absent
  // offline_for is written as null, which the parser turns back into an absent value because null
  // is not an integer.
  const json doc = {{"at", summary.at},
                    {"stored", summary.stored},
                    {"chats_read", summary.chats_read},
                    {"chats_with_new", summary.chats_with_new},
                    {"offline_for", summary.offline_for ? json(*summary.offline_for) : json()},
                    {"failed", std::move(failed)}};
  // Text that is not valid UTF-8 would make the default dump throw; the replace handler
  // substitutes such bytes, so an odd error text cannot lose the summary.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only "at" and a non-negative "stored" are required. Other counts fall back to 0 when missing,
// mistyped or negative, and malformed entries of "failed" are skipped one by one, so a partly
// readable record still gives a summary.
std::optional<CatchUpSummary> parse_summary(std::string_view text) {
  const auto doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value, which is not an object either, so
  // this one check covers both bad JSON and JSON of another shape.
  if (!doc.is_object()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto at = integer("at");
  const auto stored = integer("stored");
  if (!at || !stored || *stored < 0) return std::nullopt;
  CatchUpSummary summary;
  summary.at = *at;
  summary.stored = static_cast<std::uint64_t>(*stored);
  summary.chats_read =
      static_cast<std::size_t>(std::max<std::int64_t>(0, integer("chats_read").value_or(0)));
  summary.chats_with_new =
      static_cast<std::size_t>(std::max<std::int64_t>(0, integer("chats_with_new").value_or(0)));
  summary.offline_for = integer("offline_for");
  if (const auto failed = doc.find("failed"); failed != doc.end() && failed->is_array()) {
    for (const auto& f : *failed) {
      if (!f.is_object()) continue;
      const auto chat = f.find("chat_id");
      const auto reason = f.find("reason");
      if (chat == f.end() || !chat->is_string() || reason == f.end() || !reason->is_string())
        continue;
      summary.failed.push_back({chat->get<std::string>(), reason->get<std::string>()});
    }
  }
  return summary;
}

// A failed read, a missing record and one that does not parse all give nullopt; callers cannot
// tell them apart.
std::optional<CatchUpSummary> read_last_catch_up(store::Connection& db) {
  const auto value = store::read_meta(db, kLastCatchUpKey);
  if (!value || !*value) return std::nullopt;
  return parse_summary(**value);
}

// Reserves a time for the next request and returns how long to wait for it. The reserved time is
// recorded at once, even if it lies in the future, so the caller must wait and then send; later
// calls queue up behind it.
std::chrono::steady_clock::duration RequestPace::next(std::chrono::steady_clock::time_point now) {
  while (!sent_.empty() && sent_.front() <= now - kMinute)
    sent_.pop_front();
  auto at = now;
  // The entry kPerSecond places from the end must be a full second old before another request may
  // go. With a limit of 5 and five requests at time 0, the sixth is placed at 1 s. The size check
  // keeps the index in range, and the minute limit works alike; the later of the two times wins.
  if (sent_.size() >= kPerSecond) at = std::max(at, sent_[sent_.size() - kPerSecond] + kSecond);
  if (sent_.size() >= kPerMinute) at = std::max(at, sent_[sent_.size() - kPerMinute] + kMinute);
  sent_.push_back(at);
  return at - now;
}

CatchUp::CatchUp(const lark::LarkChannel& channel, store::Connection& db, Progress progress)
    : channel_(channel), db_(db), progress_(std::move(progress)) {}

// Awaited before each request, retries included, so that a repeated request counts against the
// limits too. The steady clock keeps the waits unaffected by changes to the wall clock.
channel::Async<void> CatchUp::take_pace() {
  const auto wait = pace_.next(std::chrono::steady_clock::now());
  if (wait > std::chrono::steady_clock::duration::zero()) co_await channel::sleep_for(wait);
}

// Returns true after waiting, when the caller should send the same request again, and false when
// it should give up. A wait the platform asks for leaves transport_tries alone. Transport failures
// wait 1 s, then 2 s, and the third gives up; any other error gives up at once.
channel::Async<bool> CatchUp::again(const channel::Error& error, int& transport_tries) {
  if (error.retry_after_secs) {
    base::log::info(kTarget, "catching up: the platform asks to wait {} s",
                    *error.retry_after_secs);
    co_await channel::sleep_for(std::chrono::seconds(*error.retry_after_secs));
    co_return true;
  }
  if (error.kind != channel::Error::Kind::Transport || transport_tries >= kTransportRetries)
    co_return false;
  ++transport_tries;
  co_await channel::sleep_for(std::chrono::seconds(transport_tries));
  co_return true;
}

// Follows the page tokens until a page carries none. The token changes only after a page succeeds,
// so a retry asks for the same page. If a page finally fails, the groups found so far are dropped
// with it.
channel::Async<base::Result<std::map<std::string, bool>, channel::Error>> CatchUp::groups() {
  std::map<std::string, bool> found;
  std::optional<std::string> token;
  int transport_tries = 0;
  for (;;) {
    co_await take_pace();
    auto page = co_await channel_.chats(token);
    if (!page) {
      if (co_await again(page.error(), transport_tries)) continue;
      co_return base::fail(std::move(page).error());
    }
    for (auto& id : page->chat_ids)
      found.emplace(std::move(id), true);
    if (!page->next_token) co_return found;
    token = std::move(page->next_token);
  }
}

// Merges chats from three sources, then gives each a start time. A source that fails does not stop
// the run: the others still supply chats, and a failed group listing is entered in the summary.
channel::Async<std::vector<CatchUp::Planned>> CatchUp::plan(const CatchUpRequest& request,
                                                            std::int64_t until,
                                                            CatchUpSummary& summary) {
  // chat id → group
  std::map<std::string, bool> chats;
  auto known = store::known_chats(db_);
  if (!known) {
    base::log::warn(kTarget, "catching up: reading the chats the store knows: {}", known.error());
  } else {
    for (const auto& chat : *known)
      chats[chat.chat_id] = chat.group;
  }
  auto listed = co_await groups();
  if (!listed) {
    summary.failed.push_back({std::string(kGroupList), listed.error().render()});
  } else {
    for (const auto& [id, group] : *listed)
      chats[id] = true;
  }
  if (request.keep_progress) {
    if (auto saved = store::read_meta(db_, kCatchUpProgressKey); saved && *saved) {
      const auto doc = json::parse(**saved, nullptr, false);
      if (doc.is_object()) {
        for (const auto& [id, from] : doc.items()) {
          if (!from.is_number_integer()) continue;
          saved_[id] = from.get<std::int64_t>();
          // emplace leaves a chat already found as it is, so a known group keeps its flag; only a
          // chat found nowhere else is entered as not a group.
          chats.emplace(id, false);
        }
      }
    }
  }
  // Narrowing comes last so that the group flag can be taken from the merged sources; a chat in
  // none of them is still read, as not a group. saved_ is not narrowed, so other chats keep their
  // recorded progress.
  if (request.only_chat) {
    const bool group = chats.contains(*request.only_chat) && chats[*request.only_chat];
    chats = {{*request.only_chat, group}};
  }
  // Where a chat the store holds nothing of starts: the newest message
  // stored anywhere before the time offline, else that time itself.
  const auto horizon = store::newest_stored_at(db_, std::nullopt, request.offline_since);
  const std::int64_t fallback = horizon && *horizon
                                    ? std::min<std::int64_t>(**horizon, request.offline_since)
                                    : request.offline_since;
  std::vector<Planned> planned;
  for (const auto& [id, group] : chats) {
    std::int64_t from = 0;
    if (request.from) {
      from = *request.from;
    } else {
      const auto newest = store::newest_stored_at(db_, id, request.offline_since);
      from = (newest && *newest ? **newest : fallback) - kOverlapSecs;
      // Newer messages may have been stored after an interrupted read stopped, so the newest row
      // alone could skip the gap between. The earlier time wins: 9700 from the store and 9000
      // saved gives 9000. An explicit request.from bypasses this.
      if (const auto saved = saved_.find(id); saved != saved_.end())
        from = std::min(from, saved->second);
    }
    // Subtracting the overlap can go below zero, and a start after the end would make an inverted
    // range.
    from = std::clamp<std::int64_t>(from, 0, until);
    planned.push_back({{id, group}, from});
  }
  // Written before the first chat is read, so a run stopped early leaves an entry for chats it
  // never reached. If the write fails, the run goes on.
  if (request.keep_progress) {
    for (const auto& p : planned)
      saved_[p.chat.chat_id] = p.from;
    if (auto written = write_progress(); !written)
      base::log::warn(kTarget, "catching up: keeping the progress: {}", written.error());
  }
  co_return planned;
}

base::Status CatchUp::write_progress() {
  return write_progress(saved_);
}

// Replaces the whole stored record, so a chat missing from the map loses its progress. Taking the
// map as an argument lets write_page store a candidate before saved_ adopts it.
base::Status CatchUp::write_progress(const std::map<std::string, std::int64_t>& progress) {
  json doc = json::object();
  for (const auto& [id, from] : progress)
    doc[id] = from;
  return store::write_meta(db_, kCatchUpProgressKey,
                           doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Stores the page whole or not at all, and returns how many messages were new. Any failure after
// begin leaves the lambda early and reaches the single rollback below, with saved_ unchanged.
base::Result<std::uint64_t> CatchUp::write_page(const lark::HistoryContext& chat,
                                                const std::vector<channel::Inbound>& messages,
                                                bool keep_progress) {
  if (auto begun = db_.begin(); !begun) return base::fail(begun.error());
  // The progress moves on in memory only once the page is committed with it.
  std::optional<std::map<std::string, std::int64_t>> moved;
  std::vector<const channel::Inbound*> fresh;
  auto written = [&]() -> base::Result<std::uint64_t> {
    std::uint64_t added = 0;
    std::int64_t newest = 0;
    for (const auto& message : messages) {
      auto stored = store::store_message(db_, message);
      if (!stored) return base::fail(std::move(stored).error());
      if (*stored) {
        ++added;
        fresh.push_back(&message);
      }
      // Messages already stored count here too, so a page holding nothing new still moves the
      // progress on.
      newest = std::max(newest, message.at);
    }
    if (keep_progress && newest > 0) {
      moved = saved_;
      auto& from = (*moved)[chat.chat_id];
      // Progress never moves back: from 1000, a page with messages at 1200 and 1500 moves it to
      // 1500, while one ending at 900 leaves it.
      from = std::max(from, newest);
      if (auto kept = write_progress(*moved); !kept) return base::fail(kept.error());
    }
    if (auto committed = db_.commit(); !committed) return base::fail(committed.error());
    return added;
  }();
  if (!written) {
    // A failed commit may or may not have ended the transaction, so it is rolled back only if
    // still open.
    if (db_.in_transaction()) (void)db_.rollback();
    return written;
  }
  if (moved) saved_ = std::move(*moved);
  // Called only after the commit, so the callback never hears of a message that was rolled back,
  // and only for newly stored ones. The pointers lead into the caller's page, which must outlive
  // this call.
  if (stored_) {
    for (const auto* message : fresh)
      stored_(*message);
  }
  return written;
}

// Returns nullopt once the last page is stored, otherwise the failure. The stored count grows page
// by page and stays valid on failure, since earlier pages are already committed. The failure's
// second field tells run whether to keep the chat's progress for another attempt.
channel::Async<std::optional<CatchUp::ChatFailure>> CatchUp::read_chat(const Planned& planned,
                                                                       std::int64_t until,
                                                                       bool keep_progress,
                                                                       std::uint64_t& stored) {
  std::optional<std::string> token;
  int transport_tries = 0;
  for (;;) {
    co_await take_pace();
    auto page = co_await channel_.history(planned.chat, planned.from, until, token);
    if (!page) {
      if (co_await again(page.error(), transport_tries)) continue;
      co_return ChatFailure{page.error().render(),
                            page.error().kind == channel::Error::Kind::Transport};
    }
    // Each page that arrives restores the full number of transport retries, so scattered failures
    // in a long history do not add up.
    transport_tries = 0;
    // Creation order within the page, whatever order it came in.
    std::stable_sort(page->messages.begin(), page->messages.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    auto added = write_page(planned.chat, page->messages, keep_progress);
    // A store that refuses the page now will refuse the rest: the next
    // catch-up reads this chat again from where it got.
    if (!added) co_return ChatFailure{"storing: " + added.error(), true};
    stored += *added;
    if (!page->next_token) co_return std::nullopt;
    token = std::move(page->next_token);
  }
}

channel::Async<CatchUpSummary> CatchUp::run(CatchUpRequest request) {
  CatchUpSummary summary;
  summary.offline_for = request.offline_for;
  // Fixed once for the run, so messages arriving meanwhile do not extend the range being read.
  const std::int64_t until = wall_now();
  const auto planned = co_await plan(request, until, summary);
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& chat = planned[i];
    std::uint64_t stored = 0;
    const auto failed = co_await read_chat(chat, until, request.keep_progress, stored);
    summary.stored += stored;
    // Chats that failed are counted as well, and messages stored before a failure are in the
    // total.
    ++summary.chats_read;
    if (stored > 0) ++summary.chats_with_new;
    // Named once, in the summary.
    if (failed) summary.failed.push_back({chat.chat.chat_id, failed->reason});
    if (request.keep_progress) {
      // A chat read to the end is done; so is one the app cannot read any
      // more. One that failed on the way is read again from where it got.
      const auto saved = saved_.find(chat.chat.chat_id);
      // If this write fails, the chat merely stays in the stored record and may be read again
      // later, where messages already stored are not counted as new.
      if (saved != saved_.end() && !(failed && failed->read_again)) saved_.erase(saved);
      (void)write_progress();
    }
    if (progress_) progress_(chat.chat.chat_id, i + 1, planned.size(), summary.stored);
  }
  summary.at = wall_now();
  if (auto written = store::write_meta(db_, kLastCatchUpKey, summary_json(summary)); !written)
    base::log::warn(kTarget, "catching up: recording the summary: {}", written.error());
  co_return summary;
}

}  // namespace cli
