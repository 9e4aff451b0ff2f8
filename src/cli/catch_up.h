// Catching up: reading back from the platform's message history what was
// said while nobody listened, and storing each message not stored yet
// exactly as the long connection would have delivered it. `listen` runs it
// after its first connection and after a reconnect that followed a long
// enough time offline; `backfill` runs it by hand.
//
// The chats: every chat id the store holds, and the groups the app is in.
// In each, the messages from the newest one stored before the time offline
// began, less kOverlapSecs, up to now, oldest first, a page of 50 at a
// time, each page written in one transaction. INSERT OR IGNORE on the
// message id keeps every message stored once, whoever writes it first: the
// long connection delivering it again, another catch-up, or `backfill`.
//
// The requests are paced under the platform's limits (50 a second, 1,000 a
// minute); a refusal for the rate is waited out, as long as it asks. While
// `listen` catches up, the chats still to do and how far each got are kept
// in `meta`, so that one killed half-way starts the next from there. A chat
// the app cannot read is named once in the summary, and the others go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "lark/channel.h"
#include "store/sqlite.h"

namespace cli {

// How far before the newest stored message of a chat its history is read
// again: a message the platform dated a little earlier than one that
// arrived before it is not missed.
inline constexpr std::int64_t kOverlapSecs = 300;

// The meta keys: the progress of a catch-up under way, and the summary of
// the last one done.
inline constexpr std::string_view kCatchUpProgressKey = "catch_up_progress";
inline constexpr std::string_view kLastCatchUpKey = "last_catch_up";

struct CatchUpRequest {
  // When the time offline began (seconds since the Unix epoch): only rows
  // stored until then say how far a chat is known, since one delivered
  // after a reconnect says nothing about the gap before it.
  std::int64_t offline_since = 0;
  // How long it was offline, for the log line; nothing when unknown.
  std::optional<std::int64_t> offline_for;
  // From this time in every chat, whatever is stored (backfill --since).
  std::optional<std::int64_t> from;
  // Only this chat (backfill --chat).
  std::optional<std::string> only_chat;
  // Keep the progress in meta (listen); backfill is simply run again.
  bool keep_progress = false;
};

struct FailedChat {
  std::string chat_id;
  std::string reason;
  bool operator==(const FailedChat&) const = default;
};

struct CatchUpSummary {
  std::int64_t at = 0;  // when it ended
  std::uint64_t stored = 0;
  std::size_t chats_read = 0;
  std::size_t chats_with_new = 0;
  std::optional<std::int64_t> offline_for;
  std::vector<FailedChat> failed;  // the list of groups included, as chat "groups"
  bool operator==(const CatchUpSummary&) const = default;
};

// "caught up 37 messages in 4 chats after 2h13m offline", and after it the
// chats that failed.
std::string catch_up_line(const CatchUpSummary& summary);
// "2h13m", "45s", "3d4h": a span of seconds for people.
std::string span_text(std::int64_t secs);

std::string summary_json(const CatchUpSummary& summary);
std::optional<CatchUpSummary> parse_summary(std::string_view json);
// The last catch-up's summary in meta, if one was recorded and can be read.
std::optional<CatchUpSummary> read_last_catch_up(store::Connection& db);

// The requests of one app, kept under the platform's limits: at most 50 in
// any second and 1,000 in any minute. Each window is taken a little longer
// than the platform's, for the time a request takes to arrive.
class RequestPace {
 public:
  static constexpr std::size_t kPerSecond = 50;
  static constexpr std::chrono::milliseconds kSecond{1025};
  static constexpr std::size_t kPerMinute = 1000;
  static constexpr std::chrono::milliseconds kMinute{60'500};

  // How long to wait before the next request may go at `now`; then counts it.
  std::chrono::steady_clock::duration next(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> sent_;  // within the last minute
};

class CatchUp {
 public:
  // Told after each page: the chat, its place among the chats, and the new
  // messages stored so far in all.
  using Progress = std::function<void(const std::string& chat_id, std::size_t index,
                                      std::size_t chats, std::uint64_t stored)>;
  // Told of each message it newly stored, once its page is committed.
  using Stored = std::function<void(const channel::Inbound& message)>;

  // `channel` and `db` must outlive it; it awaits on the caller's thread,
  // and writes to `db` from there, one transaction a page.
  CatchUp(const lark::LarkChannel& channel, store::Connection& db, Progress progress = {});

  channel::Async<CatchUpSummary> run(CatchUpRequest request);

  void on_stored(Stored stored) { stored_ = std::move(stored); }

 private:
  struct Planned {
    lark::HistoryContext chat;
    std::int64_t from = 0;
  };
  channel::Async<std::vector<Planned>> plan(const CatchUpRequest& request, std::int64_t until,
                                            CatchUpSummary& summary);
  channel::Async<base::Result<std::map<std::string, bool>, channel::Error>> groups();
  struct ChatFailure {
    std::string reason;
    bool read_again = false;  // it may be read later from where it got
  };
  // One chat's history page by page; why, when it could not be read.
  channel::Async<std::optional<ChatFailure>> read_chat(const Planned& planned, std::int64_t until,
                                                       bool keep_progress, std::uint64_t& stored);
  // Writes one page (and the chat's progress) in one transaction: how many
  // messages were new.
  base::Result<std::uint64_t> write_page(const lark::HistoryContext& chat,
                                         const std::vector<channel::Inbound>& messages,
                                         bool keep_progress);
  base::Status write_progress();
  base::Status write_progress(const std::map<std::string, std::int64_t>& progress);
  // Each request waits for the pace first.
  channel::Async<void> take_pace();
  // Whether a failed request is to be tried again, after waiting out a
  // refusal for the rate (as long as it asks) or a transport failure
  // (twice at most).
  channel::Async<bool> again(const channel::Error& error, int& transport_tries);

  const lark::LarkChannel& channel_;
  store::Connection& db_;
  Progress progress_;
  Stored stored_;
  RequestPace pace_;
  std::map<std::string, std::int64_t> saved_;  // chat → from where it is still to read
};

}  // namespace cli
