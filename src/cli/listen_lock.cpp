#include "cli/listen_lock.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "fleet/home.h"

namespace cli {
namespace {

// `status` tests the lock by taking it shared for an instant; a `listen`
// starting in that instant would be refused for nothing, so a refusal is
// only believed after a few tries.
constexpr auto kPatience = std::chrono::milliseconds(100);

std::string refusal(const std::filesystem::path& path, pid_t holder) {
  const std::string who = holder > 0 ? fmt::format("pid {}", holder) : "another process";
  return fmt::format(
      "another listen is already running for this fleet home ({} holds {}); stop it first, or "
      "leave it running: one is enough",
      who, path.string());
}

}  // namespace

base::Result<std::filesystem::path> listen_lock_path(const fleet::Settings& settings) {
  auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(std::move(home).error());
  return *home / kListenLockFile;
}

base::Result<ListenLock> ListenLock::acquire(const std::filesystem::path& path) {
  auto lock = PidLock::acquire(path, kPatience);
  if (!lock) {
    const PidLock::Refusal& refused = lock.error();
    return base::fail(refused.busy ? refusal(path, refused.holder) : refused.text);
  }
  return ListenLock(std::move(lock).value());
}

base::Result<ListenLock> take_listen_lock(const fleet::Settings& settings) {
  auto path = listen_lock_path(settings);
  if (!path) return base::fail(std::move(path).error());
  return ListenLock::acquire(*path);
}

std::optional<pid_t> listen_lock_holder(const std::filesystem::path& path) {
  return pid_lock_holder(path);
}

}  // namespace cli
