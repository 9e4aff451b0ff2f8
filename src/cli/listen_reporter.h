// What `listen` tells the world about itself on every turn of its loop: the
// state record in the store (for `status`) and the notices to systemd. Takes
// plain values, so that it does not care how the loop learns them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "channel/model.h"
#include "cli/listen_state.h"
#include "cli/service_notify.h"
#include "store/sqlite.h"

namespace cli {

class ListenReporter {
 public:
  // Starts the record as this process, connecting, now.
  ListenReporter(store::Connection& db, ServiceNotifier notifier);

  // One turn: the link, when the server was last heard from, and how many
  // messages this run has stored so far. Writes the record when due and
  // tells systemd what changed; a record that cannot be written is logged
  // once and tried again on the next turn.
  void turn(ListenLink link, std::string reason, std::optional<std::uint64_t> last_frame_at,
            std::uint64_t events_stored, std::optional<std::uint64_t> ping_interval = std::nullopt);

  const ListenState& state() const { return state_; }

 private:
  store::Connection& db_;
  ListenState state_;
  ListenStateThrottle throttle_;
  ServiceNotifier notifier_;
  bool failing_ = false;
};

// The link as a channel's health tells it.
std::pair<ListenLink, std::string> link_of(const channel::Health& health);

}  // namespace cli
