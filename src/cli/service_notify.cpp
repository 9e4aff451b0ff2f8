#include "cli/service_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"
#include "fleet/allowlist.h"

namespace cli {
namespace {

// The notification protocol is one datagram to a local socket, so it is
// spoken here rather than through libsystemd, which would be loaded (with
// the six libraries it needs) at every start of every verb for the one
// verb that runs as a service. A name starting with '@' is in the abstract
// namespace, as systemd reads it.
void notify(const std::string& socket_name, const std::string& text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name.size() < 2 || socket_name.size() > sizeof(address.sun_path)) return;
  if (socket_name.front() != '/' && socket_name.front() != '@') return;
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  if (socket_name.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

// The watchdog interval systemd asked this process for: WATCHDOG_USEC, when
// WATCHDOG_PID is unset or names this process (not a parent's interval
// inherited by a child).
std::optional<std::chrono::microseconds> watchdog_of(const fleet::Settings& settings) {
  const auto usec = settings.get("WATCHDOG_USEC");
  if (!usec) return std::nullopt;
  const auto value = base::parse_i64(*usec);
  if (!value || *value <= 0) return std::nullopt;
  if (const auto pid = settings.get("WATCHDOG_PID")) {
    const auto owner = base::parse_i64(*pid);
    if (!owner || *owner != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(*value);
}

// The reason can carry the platform's own words, and a line break in it
// would start an assignment of its own (READY=1, MAINPID=…) in the datagram.
std::string status_text(const ListenState& state) {
  if (state.link == ListenLink::Reconnecting) {
    return fmt::format("reconnecting: {}", fleet::safe_display(state.reason));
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
  if (!enabled) return ServiceNotifier(false, std::nullopt);
  return ServiceNotifier(true, watchdog_of(settings), *socket);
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
  notify(socket_, notice.text());
}

}  // namespace cli
