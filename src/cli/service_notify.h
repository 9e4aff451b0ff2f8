// Telling systemd how `listen` is doing, when it runs as a Type=notify
// service: READY=1 once the first connection is up, STATUS= with the link,
// and WATCHDOG=1 at half the watchdog interval for as long as frames arrive,
// so that a listen that hears nothing any more is restarted. Outside systemd
// (no NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/listen_state.h"
#include "fleet/settings.h"

namespace cli {

// What to tell the service manager after one turn of the loop.
struct ServiceNotice {
  bool ready = false;
  std::optional<std::string> status;
  bool watchdog = false;
  bool empty() const { return !ready && !status && !watchdog; }
  // The datagram's text, one assignment a line.
  std::string text() const;
};

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // `watchdog`: the interval the service manager expects pings within, if
  // it asked for any; `socket`: where notices go (NOTIFY_SOCKET's value).
  ServiceNotifier(bool enabled, std::optional<std::chrono::microseconds> watchdog,
                  std::string socket = {})
      : enabled_(enabled), watchdog_(watchdog), socket_(std::move(socket)) {}

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID in the settings, as
  // systemd sets them.
  static ServiceNotifier from_settings(const fleet::Settings& settings);

  // Decides what this turn owes the service manager and remembers it as
  // sent. `now` is the wall clock in seconds, `mono` the monotonic clock.
  ServiceNotice next(const ListenState& state, std::uint64_t now, Clock::time_point mono);

  // next(), then sends it. A failure to send is not the loop's concern.
  void update(const ListenState& state, std::uint64_t now, Clock::time_point mono);

 private:
  bool enabled_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::string socket_;
  bool ready_sent_ = false;
  std::optional<std::string> status_sent_;
  std::optional<Clock::time_point> watchdog_sent_;
};

}  // namespace cli
