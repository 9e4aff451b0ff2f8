#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace base {
namespace {

Result<void, std::string> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What a file written at `path` should allow: what a plain create would give,
// or what the file it replaces had.
mode_t mode_for(const std::filesystem::path& path) {
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) return old.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::string os_error_text(int code) {
  return std::strerror(code);
}

// Plain read(2) rather than a stream: a stream reads a directory, or a file
// that fails half-way, as a shorter text instead of reporting the failure.
Result<std::string, ReadError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOTDIR too: a path through a plain file names no file either.
  if (fd < 0) return fail(ReadError{os_error_text(errno), errno == ENOENT || errno == ENOTDIR});
  auto content = read_fd(fd);
  ::close(fd);
  return content;
}

Result<std::string, ReadError> read_fd(int fd) {
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ReadError{os_error_text(errno)});
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string, ReadError> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes && !valid_utf8(*bytes)) return fail(ReadError{"not UTF-8"});
  return bytes;
}

Result<void, std::string> create_parent_dirs(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void, std::string> write_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, content);
  if (::close(fd) != 0 && written.ok()) return fail(os_error_text(errno));
  return written;
}

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                       Flush flush) {
  auto staged = StagedFile::create(path.parent_path());
  if (!staged) return fail(std::move(staged).error());
  if (auto written = staged->write(content); !written) return written;
  return staged->commit(path, flush);
}

Result<StagedFile, std::string> StagedFile::create(const std::filesystem::path& dir) {
  // Hidden, so that a listing of the directory shows finished files only.
  std::string temp = (dir / ".staged-XXXXXX").string();
  // mkostemp creates it 0600; the commit gives it its final permissions.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return StagedFile(fd, std::move(temp));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::move(other.temp_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
}

Result<void, std::string> StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail("the file is already committed or discarded");
  return write_all(fd_, bytes);
}

Result<void, std::string> StagedFile::commit(const std::filesystem::path& destination,
                                             Flush flush) {
  if (fd_ < 0) return fail("the file is already committed or discarded");
  Result<void, std::string> result;
  if (::fchmod(fd_, mode_for(destination)) != 0) result = fail(os_error_text(errno));
  if (result.ok() && flush == Flush::kToDisk && ::fsync(fd_) != 0) {
    result = fail(os_error_text(errno));
  }
  if (result.ok() && ::rename(temp_.c_str(), destination.c_str()) != 0) {
    result = fail(os_error_text(errno));
  }
  if (!result.ok()) {
    discard();
    return result;
  }
  // Flushed, the bytes are on disk already; unflushed, a late write error
  // would only lose what the caller chose not to wait for.
  ::close(fd_);
  fd_ = -1;
  return result;
}

}  // namespace base
