// The one updating line a long download (or upload) shows on a terminal: how much has
// arrived and, when the size was announced, of how much. Pure text; the
// caller decides whether there is a terminal to draw on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// Downloads up to this size finish too soon for a progress line to help.
inline constexpr std::uint64_t kProgressFrom = 1024 * 1024;

class Progress {
 public:
  // `what` names the download; `total` is its size when announced;
  // `doing` starts the line ("uploading" for a file on its way up).
  Progress(std::string what, std::optional<std::uint64_t> total, std::string doing = "fetching")
      : what_(std::move(what)), total_(total), doing_(std::move(doing)) {}

  // The line to draw once `done` bytes have arrived, when it differs from the
  // last one returned; nothing while it would not change, and nothing for a
  // download that is small (by its announced size, else so far).
  std::optional<std::string> update(std::uint64_t done);

  // Whether a line has been returned: the caller then owes the terminal an
  // end of line.
  bool shown() const { return !last_.empty(); }

 private:
  std::string what_;
  std::optional<std::uint64_t> total_;
  std::string doing_;
  std::string last_;
};

}  // namespace cli
