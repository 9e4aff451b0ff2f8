/*
 * Keeps one in-memory listen state and, on each turn of the loop, folds the new values into it,
 * stores it when the throttle agrees, and passes it to the notifier. The link and reason that a
 * turn takes can be derived from a channel's health by the mapping at the end. The throttle learns
 * of a write only after it succeeds, so a failed one stays due.
 */
#include "cli/listen_reporter.h"

#include <unistd.h>

#include "base/log.h"
#include "cli/args.h"
#include "store/messages.h"

namespace cli {
namespace {

constexpr std::string_view kReconnecting = "reconnecting: ";

}  // namespace

ListenReporter::ListenReporter(store::Connection& db, ServiceNotifier notifier)
    : db_(db), notifier_(notifier) {
  const std::uint64_t now = store::now_secs();
  state_.pid = ::getpid();
  state_.started_at = now;
  state_.link_since = now;
}

void ListenReporter::turn(ListenLink link, std::string reason,
                          std::optional<std::uint64_t> last_frame_at, std::uint64_t events_stored,
                          std::optional<std::uint64_t> ping_interval) {
  const std::uint64_t now = store::now_secs();
  // Goes through set_link, which compares with the old values before replacing them, so link_since
  // survives an unchanged link.
  set_link(state_, link, std::move(reason), now);
  if (last_frame_at) state_.last_frame_at = last_frame_at;
  // Compared before the count is overwritten: going from 3 to 5 stamps the time, while staying at
  // 5 keeps the earlier one.
  if (events_stored > state_.events_stored) state_.last_event_at = now;
  state_.events_stored = events_stored;
  if (ping_interval) state_.ping_interval = ping_interval;

  if (throttle_.due(state_, now)) {
    if (auto written = write_listen_state(db_, state_); written) {
      throttle_.written(state_, now);
      failing_ = false;
    } else if (!failing_) {
      base::log::warn(kTarget, "recording the listen state: {}", written.error());
      // Silences repeats until a write succeeds; the next failure after that is logged again.
      failing_ = true;
    }
  }
  notifier_.update(state_, now, ServiceNotifier::Clock::now());
}

std::pair<ListenLink, std::string> link_of(const channel::Health& health) {
  switch (health.kind) {
    case channel::Health::Kind::Healthy:
      return {ListenLink::Connected, ""};
    case channel::Health::Kind::Degraded:
      // "reconnecting: timed out" yields Reconnecting with "timed out"; a degraded channel without
      // the prefix counts as still connecting, and its reason is dropped.
      if (health.reason.starts_with(kReconnecting)) {
        return {ListenLink::Reconnecting, health.reason.substr(kReconnecting.size())};
      }
      return {ListenLink::Connecting, ""};
    case channel::Health::Kind::Down:
      return {ListenLink::Reconnecting, health.reason};
  }
  return {ListenLink::Connecting, ""};
}

}  // namespace cli
