// At most one `listen` per fleet home. Two would share the platform's events
// between them at random and write the same store, so the second is refused
// at once. The lock is an advisory flock on a small file that also holds the
// pid of its holder, for the refusal and for `status`; the kernel drops it
// when the holder ends, however it ends (see pid_lock.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "cli/pid_lock.h"
#include "fleet/settings.h"

namespace cli {

// The lock's place relative to the fleet home.
inline constexpr std::string_view kListenLockFile = "var/lark/listen.lock";

// var/lark/listen.lock under the fleet home.
base::Result<std::filesystem::path> listen_lock_path(const fleet::Settings& settings);

class ListenLock {
 public:
  // Takes the lock and writes this process's pid into the file, creating it
  // and its directories when missing. Fails when another process holds it,
  // naming that process's pid.
  static base::Result<ListenLock> acquire(const std::filesystem::path& path);

 private:
  explicit ListenLock(PidLock lock) : lock_(std::move(lock)) {}
  PidLock lock_;
};

// ListenLock::acquire of listen_lock_path().
base::Result<ListenLock> take_listen_lock(const fleet::Settings& settings);

// Who holds the lock at `path`: the pid written in the file (0 when it
// cannot be read), or nothing when no process holds the lock. Creates
// nothing.
std::optional<pid_t> listen_lock_holder(const std::filesystem::path& path);

}  // namespace cli
