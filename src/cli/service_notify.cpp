#include "cli/service_notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace cli {
namespace {

std::string status_text(const ListenState& state) {
  if (state.link == ListenLink::Reconnecting) {
    return fmt::format("reconnecting: {}", state.reason);
  }
  return std::string(link_name(state.link));
}

// Frames still arrive: the same rule as `status` uses for "stale".
bool hearing(const ListenState& state, std::uint64_t now) {
  const std::uint64_t heard = state.last_frame_at.value_or(state.started_at);
  return now <= heard || now - heard <= stale_after(state);
}

}  // namespace

std::string ServiceNotice::text() const {
  std::string out;
  if (ready) out += "READY=1\n";
  if (status) out += fmt::format("STATUS={}\n", *status);
  if (watchdog) out += "WATCHDOG=1\n";
  return out;
}

ServiceNotifier ServiceNotifier::from_settings(const fleet::Settings& settings) {
  const auto socket = settings.get("NOTIFY_SOCKET");
  const bool enabled = socket && !socket->empty();
  std::uint64_t usec = 0;
  std::optional<std::chrono::microseconds> watchdog;
  if (enabled && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog = std::chrono::microseconds(usec);
  }
  return ServiceNotifier(enabled, watchdog);
}

ServiceNotice ServiceNotifier::next(const ListenState& state, std::uint64_t now,
                                    Clock::time_point mono) {
  ServiceNotice notice;
  if (!enabled_) return notice;
  if (!ready_sent_ && state.link == ListenLink::Connected) {
    notice.ready = true;
    ready_sent_ = true;
  }
  if (std::string status = status_text(state); status != status_sent_) {
    notice.status = status;
    status_sent_ = std::move(status);
  }
  if (watchdog_ && hearing(state, now) &&
      (!watchdog_sent_ || mono - *watchdog_sent_ >= *watchdog_ / 2)) {
    notice.watchdog = true;
    watchdog_sent_ = mono;
  }
  return notice;
}

void ServiceNotifier::update(const ListenState& state, std::uint64_t now, Clock::time_point mono) {
  const ServiceNotice notice = next(state, now, mono);
  if (notice.empty()) return;
  sd_notify(0, notice.text().c_str());
}

}  // namespace cli
