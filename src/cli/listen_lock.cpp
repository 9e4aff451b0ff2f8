#include "cli/listen_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "fleet/home.h"

namespace cli {
namespace {

// `status` tests the lock by taking it shared for an instant; a `listen`
// starting in that instant would be refused for nothing, so a refusal is
// only believed after a few tries.
constexpr int kTries = 5;
constexpr auto kBetweenTries = std::chrono::milliseconds(20);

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

base::Status write_pid(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return base::fail(base::os_error_text(errno));
  }
  return {};
}

// 0 once locked, else the errno of the last try.
int lock_without_waiting(int fd, int operation) {
  int error = 0;
  for (int i = 0; i < kTries; ++i) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    error = errno;
    if (error != EWOULDBLOCK && error != EINTR) break;
    std::this_thread::sleep_for(kBetweenTries);
  }
  return error;
}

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
  if (auto made = base::create_parent_dirs(path); !made) {
    return base::fail(fmt::format("creating {}: {}", path.parent_path().string(), made.error()));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return base::fail(fmt::format("opening {}: {}", path.string(), base::os_error_text(errno)));
  ListenLock lock(fd);
  if (const int error = lock_without_waiting(fd, LOCK_EX); error == EWOULDBLOCK) {
    return base::fail(refusal(path, read_pid(fd)));
  } else if (error != 0) {
    return base::fail(fmt::format("locking {}: {}", path.string(), base::os_error_text(error)));
  }
  if (auto written = write_pid(fd); !written) {
    return base::fail(fmt::format("writing {}: {}", path.string(), written.error()));
  }
  return lock;
}

base::Result<ListenLock> take_listen_lock(const fleet::Settings& settings) {
  auto path = listen_lock_path(settings);
  if (!path) return base::fail(std::move(path).error());
  return ListenLock::acquire(*path);
}

ListenLock::ListenLock(ListenLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

ListenLock& ListenLock::operator=(ListenLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ListenLock::~ListenLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<pid_t> listen_lock_holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) holder = read_pid(fd);
  ::close(fd);  // also drops the shared lock, if it was taken
  return holder;
}

}  // namespace cli
