// What a running `listen` tells other processes about itself: a small record
// in the store's meta table, written when it changes (at most every few
// seconds for the times), read by `status`. Whether the writer still runs is
// told by the listen lock, never by the record alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/sqlite.h"

namespace cli {

// The meta key the record is kept under.
inline constexpr std::string_view kListenStateKey = "listen_state";

// Times other than the link's are written at most this often, in seconds.
inline constexpr std::uint64_t kStateWriteInterval = 5;

// The server answers every ping: a listen that has heard nothing for three
// ping intervals has lost its connection, whatever its link says. Without a
// recorded interval the platform's default of 120 s applies.
inline constexpr std::uint64_t kStaleIntervals = 3;
inline constexpr std::uint64_t kDefaultPingSecs = 120;
inline constexpr std::uint64_t kStaleAfter = kStaleIntervals * kDefaultPingSecs;

enum class ListenLink { Connecting, Connected, Reconnecting };

// "connecting", "connected" or "reconnecting".
std::string_view link_name(ListenLink link);

// Times are whole seconds since the Unix epoch.
struct ListenState {
  std::int64_t pid = 0;
  std::uint64_t started_at = 0;
  ListenLink link = ListenLink::Connecting;
  std::string reason;            // why, for Reconnecting
  std::uint64_t link_since = 0;  // when the link took its present value
  std::optional<std::uint64_t> last_frame_at;
  std::optional<std::uint64_t> last_event_at;  // the last message stored
  std::uint64_t events_stored = 0;             // messages stored by this run
  std::optional<std::uint64_t> ping_interval;  // seconds, as the platform set it
  bool operator==(const ListenState&) const = default;
};

// How long the record's listen may hear nothing before it counts as stale.
std::uint64_t stale_after(const ListenState& state);

// Moves the record to `link`, keeping link_since when the link is unchanged.
void set_link(ListenState& state, ListenLink link, std::string reason, std::uint64_t now);

base::Status write_listen_state(store::Connection& db, const ListenState& state);

// The record, or nothing when there is none or it cannot be read (written by
// a different version, say); the error is SQLite's.
base::Result<std::optional<ListenState>> read_listen_state(store::Connection& db);

// Decides when the record is worth writing: at once when the link changes,
// otherwise at most every kStateWriteInterval seconds, and never when
// nothing changed.
class ListenStateThrottle {
 public:
  bool due(const ListenState& state, std::uint64_t now) const;
  void written(const ListenState& state, std::uint64_t now);

 private:
  std::optional<ListenState> last_;
  std::uint64_t last_at_ = 0;
};

// What `status` makes of the record and of the lock's holder.
struct ListenReport {
  bool running = false;
  bool stale = false;
  std::uint64_t silent_for = 0;      // seconds since the last frame (or the start)
  std::optional<ListenState> state;  // only when running
};

// "4s", "3m", "2h13m", "3d4h": the largest unit and, above minutes, the
// next.
std::string short_duration(std::uint64_t secs);

// The text after "listen   " in `status`: "not running", "stale: no frame for
// 9m (pid 812)", or the link, how long it has held, when the server and a
// message were last heard, and the pid.
std::string describe_listen(const ListenReport& report, std::uint64_t now);

ListenReport assess_listen(const std::optional<ListenState>& recorded,
                           std::optional<pid_t> lock_holder, std::uint64_t now);

}  // namespace cli
