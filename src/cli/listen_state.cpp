/*
 * Turns a listen state into JSON in the meta table and back, decides when it is worth writing
 * again, and words it for a reader. The writer changes the link through set_link, asks the
 * throttle, writes, and then tells the throttle. The reader loads the record, judges it against
 * the lock's holder with assess_listen, and hands that report to describe_listen. Both functions
 * should be given the same `now`, or the ages in the text will not match the verdict.
 */
#include "cli/listen_state.h"

#include "store/messages.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

// An absent time becomes null, which read_time turns back into nullopt because null is not an
// unsigned number.
Json optional_time(const std::optional<std::uint64_t>& at) {
  return at ? Json(*at) : Json(nullptr);
}

std::optional<ListenLink> link_named(std::string_view name) {
  for (const ListenLink link :
       {ListenLink::Connecting, ListenLink::Connected, ListenLink::Reconnecting}) {
    if (link_name(link) == name) return link;
  }
  return std::nullopt;
}

std::string to_json(const ListenState& state) {
  const Json doc{{"pid", state.pid},
                 {"started_at", state.started_at},
                 {"link", link_name(state.link)},
                 {"reason", state.reason},
                 {"link_since", state.link_since},
                 {"last_frame_at", optional_time(state.last_frame_at)},
                 {"last_event_at", optional_time(state.last_event_at)},
                 {"events_stored", state.events_stored},
                 {"ping_interval", optional_time(state.ping_interval)}};
  // A reason may carry bytes that are not valid UTF-8; the default handler would throw on them,
  // while `replace` substitutes the replacement character.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::uint64_t> read_time(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  // The parser keeps non-negative integers as unsigned, so a negative time such as -2 fails this
  // test and is treated as missing.
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<ListenState> from_json(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so is
  // refused by the next check.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto pid = doc.find("pid");
  const auto link = doc.find("link");
  const auto reason = doc.find("reason");
  const auto started_at = read_time(doc, "started_at");
  const auto link_since = read_time(doc, "link_since");
  const auto events = read_time(doc, "events_stored");
  // These six fields are required. The two last-heard times and the ping interval may be missing
  // or of the wrong type and then simply stay empty.
  if (pid == doc.end() || !pid->is_number_integer() || link == doc.end() || !link->is_string() ||
      reason == doc.end() || !reason->is_string() || !started_at || !link_since || !events) {
    return std::nullopt;
  }
  const auto kind = link_named(link->get<std::string>());
  if (!kind) return std::nullopt;
  return ListenState{pid->get<std::int64_t>(),        *started_at, *kind,
                     reason->get<std::string>(),      *link_since, read_time(doc, "last_frame_at"),
                     read_time(doc, "last_event_at"), *events,     read_time(doc, "ping_interval")};
}

}  // namespace

std::string_view link_name(ListenLink link) {
  switch (link) {
    case ListenLink::Connecting:
      return "connecting";
    case ListenLink::Connected:
      return "connected";
    case ListenLink::Reconnecting:
      return "reconnecting";
  }
  return "connecting";
}

void set_link(ListenState& state, ListenLink link, std::string reason, std::uint64_t now) {
  // Must run before the assignments below, which erase the old values. A new reason under the same
  // link also restarts link_since.
  if (state.link != link || state.reason != reason) state.link_since = now;
  state.link = link;
  state.reason = std::move(reason);
}

base::Status write_listen_state(store::Connection& db, const ListenState& state) {
  return store::write_meta(db, kListenStateKey, to_json(state));
}

base::Result<std::optional<ListenState>> read_listen_state(store::Connection& db) {
  auto value = store::read_meta(db, kListenStateKey);
  if (!value) return base::fail(std::move(value).error());
  // A missing row is a success holding an empty optional, kept apart from a failed read, which is
  // the error above.
  if (!*value) return std::optional<ListenState>{};
  return from_json(**value);
}

bool ListenStateThrottle::due(const ListenState& state, std::uint64_t now) const {
  if (!last_) return true;
  if (state == *last_) return false;
  // These fields skip the interval, so a reader soon sees a new link, reason or process.
  if (state.pid != last_->pid || state.link != last_->link || state.reason != last_->reason) {
    return true;
  }
  // With a last write at 100, a changed time waits at 104 and is due at 105. A clock set back
  // before the last write makes it due at once.
  return now < last_at_ || now - last_at_ >= kStateWriteInterval;
}

void ListenStateThrottle::written(const ListenState& state, std::uint64_t now) {
  last_ = state;
  last_at_ = now;
}

std::uint64_t stale_after(const ListenState& state) {
  // An interval of 30 gives 90 s and an absent one 360 s; a recorded 0 is raised to 1, giving 3 s
  // instead of none.
  const std::uint64_t interval = state.ping_interval.value_or(kDefaultPingSecs);
  return kStaleIntervals * std::max<std::uint64_t>(interval, 1);
}

std::string short_duration(std::uint64_t secs) {
  constexpr std::uint64_t kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (secs < kMinute) return fmt::format("{}s", secs);
  if (secs < kHour) return fmt::format("{}m", secs / kMinute);
  // For 7980 s this is 2 hours with 780 s left, hence "2h13m"; the seconds that remain are
  // dropped.
  if (secs < kDay) return fmt::format("{}h{}m", secs / kHour, secs % kHour / kMinute);
  return fmt::format("{}d{}h", secs / kDay, secs % kDay / kHour);
}

namespace {

std::string ago(const std::optional<std::uint64_t>& at, std::uint64_t now, std::string_view what) {
  if (!at) return fmt::format("no {} yet", what);
  // A time ahead of `now` shows as 0s, since the unsigned subtraction would otherwise wrap to a
  // huge age.
  return fmt::format("last {} {} ago", what, short_duration(now > *at ? now - *at : 0));
}

}  // namespace

std::string describe_listen(const ListenReport& report, std::uint64_t now) {
  if (!report.running || !report.state) return "not running";
  const ListenState& state = *report.state;
  std::string link =
      fmt::format("{} {}", link_name(state.link),
                  short_duration(now > state.link_since ? now - state.link_since : 0));
  if (state.link == ListenLink::Reconnecting && !state.reason.empty()) {
    link = fmt::format("{}: {}", link, state.reason);
  }
  if (report.stale) {
    return fmt::format("stale: no frame for {}, {} (pid {})", short_duration(report.silent_for),
                       link, state.pid);
  }
  return fmt::format("{}, {}, {} (pid {})", link, ago(state.last_frame_at, now, "frame"),
                     ago(state.last_event_at, now, "message"), state.pid);
}

ListenReport assess_listen(const std::optional<ListenState>& recorded,
                           std::optional<pid_t> lock_holder, std::uint64_t now) {
  if (!lock_holder) return {};
  ListenState state;
  // A holder of 0 means its pid is not known, so the record is taken on trust; otherwise the pids
  // must match.
  if (recorded && (*lock_holder == 0 || recorded->pid == *lock_holder)) {
    state = *recorded;
  } else {
    // The record is an earlier run's, or the holder has not written one yet.
    state.pid = *lock_holder;
    state.started_at = now;
    state.link_since = now;
  }
  // Before the first frame, silence is counted from the start, so a run that never hears anything
  // still becomes stale.
  const std::uint64_t heard = state.last_frame_at.value_or(state.started_at);
  const std::uint64_t silent_for = now > heard ? now - heard : 0;
  // Braced initialisers are evaluated left to right, so stale_after reads the state before it is
  // moved from. Silence equal to the limit is not yet stale.
  return {true, silent_for > stale_after(state), silent_for, std::move(state)};
}

}  // namespace cli
