// The file-system seam: whole-file reads and writes with the program's error
// texts, so that every writer creates parent directories and reports failures
// the same way.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace base {

// Why a file could not be read: the operating system's text (or "not
// UTF-8"), and whether the file is simply not there, which many callers
// take for an empty one while every other failure is an error.
struct ReadError {
  std::string text;
  bool missing = false;
};

// The whole file as bytes.
Result<std::string, ReadError> read_file(const std::filesystem::path& path);

// Everything left to read on the open descriptor `fd`, up to its end; the
// descriptor stays open.
Result<std::string, ReadError> read_fd(int fd);

// The whole file, when it is valid UTF-8.
Result<std::string, ReadError> read_utf8_file(const std::filesystem::path& path);

// Creates the parent directory of `path` and its missing ancestors (0777
// before the umask). The error is the operating system's text.
Result<void, std::string> create_parent_dirs(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content`. The error is the
// operating system's text.
Result<void, std::string> write_file(const std::filesystem::path& path, std::string_view content);

// Whether a replacing file's bytes reach the disk before it takes the place
// of the old one. Without the flush the rename is still atomic for readers,
// but a power cut soon after may leave the old file or an empty one.
enum class Flush { kToDisk, kNo };

// Writes `content` to a temporary file beside `path`, then renames it over
// `path`, so that readers see either the old or the new file, never a torn
// one. New files get the usual 0666-before-umask permissions; an existing
// file keeps its permission bits.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                       Flush flush = Flush::kToDisk);

// A file that takes the place of another only once it is whole: its bytes go
// to a hidden temporary file in the destination's directory, which is flushed
// to disk (unless told otherwise) and renamed over the destination on
// commit. Dropped without a commit, or after a failed one, the temporary is
// removed and the destination was never touched. The destination may be named only at the
// commit, when what the bytes are decides the name.
class StagedFile {
 public:
  // A temporary file in `dir`, which must exist.
  static Result<StagedFile, std::string> create(const std::filesystem::path& dir);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  Result<void, std::string> write(std::string_view bytes);

  // Flushes the bytes to disk and renames the temporary over `destination`,
  // which should lie in the same directory (a rename cannot cross file
  // systems). A new file gets the usual 0666-before-umask permissions; an
  // existing one keeps its permission bits.
  Result<void, std::string> commit(const std::filesystem::path& destination,
                                   Flush flush = Flush::kToDisk);

  // The temporary's path, until the commit.
  const std::filesystem::path& path() const { return temp_; }

 private:
  StagedFile(int fd, std::filesystem::path temp) : fd_(fd), temp_(std::move(temp)) {}
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
};

// The operating system's text for errno `code`.
std::string os_error_text(int code);

}  // namespace base
