// An advisory flock on a small file that also holds the pid of its holder,
// so that a process refused the lock can name the one that has it. The
// kernel drops the lock when its holder ends, however it ends, so a file
// left by an ended run holds nobody.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace cli {

class PidLock {
 public:
  // Why the lock was not taken: another process holds it (`holder` is its
  // pid, 0 when it has not written it yet), or `text` says what failed.
  struct Refusal {
    bool busy = false;
    pid_t holder = 0;
    std::string text;
  };

  // Takes the lock exclusively and writes this process's pid into the file,
  // creating it and its directories when missing. While another process
  // holds it, tries again for up to `patience`.
  static base::Result<PidLock, Refusal> acquire(const std::filesystem::path& path,
                                                std::chrono::milliseconds patience);

  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  ~PidLock();

 private:
  explicit PidLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Who holds the lock at `path`: the pid written in the file (0 when it
// cannot be read), or nothing when no process holds the lock. Creates
// nothing.
std::optional<pid_t> pid_lock_holder(const std::filesystem::path& path);

}  // namespace cli
