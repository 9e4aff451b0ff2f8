// The image or file a `send` carries (--image PATH or --file PATH): read
// from the command line, checked on disk before any request is made, and
// streamed from there on its way up, with a progress line on a terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "cli/args.h"
#include "cli/progress.h"
#include "lark/http_session.h"
#include "lark/wire/upload_form.h"

namespace cli {

// A file that passed the checks: what goes up with it, and what makes two
// runs send the same file (for the uuids a rerun reuses).
struct AttachmentFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  lark::UploadFields fields;
  std::string identity;  // its path, size and modification time
  // The attachment kind a message gives it: image, audio (opus) or file.
  std::string message_kind;
};

// The attachment the arguments name, if any. Refused, with nothing sent: both
// flags or one twice, a flag without a path, and a path that is missing,
// unreadable, not a regular file (a directory), empty, over the platform's
// limit for its kind, or for --image not in a format the platform takes.
base::Result<std::optional<AttachmentFile>> read_attachment(const Arguments& args);

// Streams an attachment from disk. On a terminal (`terminal`) a file over
// kProgressFrom shows one updating progress line, ended by finish().
class FileSource final : public lark::BodySource {
 public:
  static base::Result<FileSource> open(const AttachmentFile& file, bool terminal);
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&&) = delete;
  ~FileSource() override;

  std::uint64_t size() const override { return size_; }
  base::Result<std::size_t> read(char* into, std::size_t room) override;
  base::Status rewind() override;

  // Ends the progress line, when one was drawn.
  void finish();

 private:
  FileSource(int fd, const AttachmentFile& file, bool terminal);

  int fd_ = -1;
  std::string shown_path_;
  std::uint64_t size_ = 0;
  std::uint64_t done_ = 0;
  std::optional<Progress> progress_;
};

}  // namespace cli
