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

// The whole file, when it is valid UTF-8.
Result<std::string, ReadError> read_utf8_file(const std::filesystem::path& path);

// Creates the parent directory of `path` and its missing ancestors (0777
// before the umask). The error is the operating system's text.
Result<void, std::string> create_parent_dirs(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content`. The error is the
// operating system's text.
Result<void, std::string> write_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` to a temporary file beside `path`, then renames it over
// `path`, so that readers see either the old or the new file, never a torn
// one. New files get the usual 0666-before-umask permissions; an existing
// file keeps its permission bits.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content);

// The operating system's text for errno `code`.
std::string os_error_text(int code);

}  // namespace base
