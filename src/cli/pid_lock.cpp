#include "cli/pid_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "base/files.h"

namespace cli {
namespace {

// How often a held lock is tried again: often enough that a short holder
// (an `inbox` drains in milliseconds) is followed at once.
constexpr auto kBetweenTries = std::chrono::milliseconds(10);

// The pid written in an open lock file; 0 when there is none yet (its
// holder may be between taking the lock and writing it).
pid_t read_pid(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return 0;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(buffer, buffer + got, pid);
  return error == std::errc() && pid > 0 ? pid : 0;
}

// Written over the last holder's pid, then cut to its own length, rather
// than emptied first: ext4 flushes a file truncated to nothing (its guard for
// files rewritten in place), and that wait was a tenth of an `inbox` with
// nothing new. A reader in between still reads one pid: the newline ends it.
base::Status write_pid(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return base::fail(base::os_error_text(errno));
  }
  return {};
}

// 0 once locked, else the errno of the last try.
int lock_within(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) return error;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return error == EINTR ? EWOULDBLOCK : error;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kBetweenTries, deadline - now));
  }
}

PidLock::Refusal failure(std::string text) {
  return PidLock::Refusal{false, 0, std::move(text)};
}

}  // namespace

base::Result<PidLock, PidLock::Refusal> PidLock::acquire(const std::filesystem::path& path,
                                                         std::chrono::milliseconds patience) {
  if (auto made = base::create_parent_dirs(path); !made) {
    return base::fail(
        failure(fmt::format("creating {}: {}", path.parent_path().string(), made.error())));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::fail(
        failure(fmt::format("opening {}: {}", path.string(), base::os_error_text(errno))));
  }
  PidLock lock(fd);
  if (const int error = lock_within(fd, patience); error == EWOULDBLOCK) {
    return base::fail(Refusal{true, read_pid(fd), ""});
  } else if (error != 0) {
    return base::fail(
        failure(fmt::format("locking {}: {}", path.string(), base::os_error_text(error))));
  }
  if (auto written = write_pid(fd); !written) {
    return base::fail(failure(fmt::format("writing {}: {}", path.string(), written.error())));
  }
  return lock;
}

PidLock::PidLock(PidLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PidLock::~PidLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<pid_t> pid_lock_holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) holder = read_pid(fd);
  ::close(fd);  // also drops the shared lock, if it was taken
  return holder;
}

}  // namespace cli
