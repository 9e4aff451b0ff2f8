/*
 * Turns --image or --file into a checked description of one file on disk, then streams its bytes
 * for the upload. read_attachment counts the flags and hands the path to check_file, which looks
 * at the file's metadata and first bytes and, for Opus and MP4, works out the playing time. The
 * AttachmentFile it returns holds no descriptor, so FileSource opens the path a second time.
 * FileSource then shares one offset and one byte count between read, rewind and the progress line.
 */
#include "cli/attachment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNothingSent = "; nothing sent";

// Works from the right, so earlier inserts don't shift later positions: 10000001 gets commas at 5
// and 2 and becomes 10,000,001. The position is signed because a number of three digits or fewer
// starts at zero or below.
std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// Reads up to `size` bytes at `offset`; fewer at the end of the file.
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's own offset alone, and the loop makes up for short reads.
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // An error ends the read just as the end of the file does, so callers judge by the length they
    // get back.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Most significant byte first: 00 00 03 E8 gives 1000. Callers pass at most eight bytes; more
// would push the first ones out.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes)
    value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// Least significant byte first, hence the walk from the back: 38 01 gives 0x0138, which is 312.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
    value = value << 8 | static_cast<unsigned char>(*it);
  return value;
}

// Ogg Opus: the last page's granule position counts 48 kHz samples from the
// start, the OpusHead's pre-skip among them.
std::optional<std::uint64_t> opus_duration_ms(int fd, std::uint64_t size) {
  const std::string head = read_at(fd, 0, 512);
  const auto magic = head.find("OpusHead");
  // The pre-skip sits in bytes 10 and 11 counted from the magic, so twelve bytes must be there.
  if (!head.starts_with("OggS") || magic == std::string::npos || magic + 12 > head.size()) {
    return std::nullopt;
  }
  const std::uint64_t pre_skip = little_endian(std::string_view(head).substr(magic + 10, 2));
  // An Ogg page is at most 65307 bytes long, so the start of a page that ends the file lies within
  // this tail.
  constexpr std::size_t kTail = 64 * 1024;
  const std::uint64_t from = size > kTail ? size - kTail : 0;
  const std::string tail = read_at(fd, from, kTail);
  // The last page whose granule position is set (a page on which no packet
  // ends carries all ones).
  for (auto at = tail.rfind("OggS"); at != std::string::npos;
       at = at == 0 ? std::string::npos : tail.rfind("OggS", at - 1)) {
    // Byte 4 is the format version, 0, and the granule position fills bytes 6 to 13. The test also
    // drops many a chance "OggS" inside packet data.
    if (at + 14 > tail.size() || tail[at + 4] != '\0') continue;
    const std::uint64_t granule = little_endian(std::string_view(tail).substr(at + 6, 8));
    if (granule == ~std::uint64_t{0}) continue;
    // The subtraction below is unsigned and would wrap to a huge length.
    if (granule <= pre_skip) return std::nullopt;
    // With a granule of 120312 and a pre-skip of 312, 120000 samples remain, which is 2500 ms.
    return (granule - pre_skip) * 1000 / 48000;
  }
  return std::nullopt;
}

// One ISO media box: its type and where its contents lie.
struct Box {
  std::string type;
  std::uint64_t body = 0;  // offset of its contents
  std::uint64_t end = 0;
};

// Reads the box header at `at`, where `limit` is the end of the enclosing box or file and must lie
// beyond `at`. The size counts the header too; 1 means a 64-bit size follows the type, and 0 means
// the box runs to the limit.
std::optional<Box> box_at(int fd, std::uint64_t at, std::uint64_t limit) {
  const std::string header = read_at(fd, at, 16);
  if (header.size() < 8) return std::nullopt;
  std::uint64_t size = big_endian(std::string_view(header).substr(0, 4));
  std::uint64_t body = at + 8;
  if (size == 1) {
    if (header.size() < 16) return std::nullopt;
    size = big_endian(std::string_view(header).substr(8, 8));
    body = at + 16;
  } else if (size == 0) {
    size = limit - at;
  }
  // Compared by subtraction, since at + size could wrap with a 64-bit size. The lower bound makes
  // the end lie past `at`, so find_box moves forward with every step.
  if (size < body - at || size > limit - at) return std::nullopt;
  return Box{header.substr(4, 4), body, at + size};
}

// The first box of `type` between `from` and `to`, a bounded number of
// boxes in.
std::optional<Box> find_box(int fd, std::uint64_t from, std::uint64_t to, std::string_view type) {
  // The cap keeps a file made of countless tiny boxes from costing a read for each of them.
  for (int seen = 0; from < to && seen < 4096; ++seen) {
    const auto box = box_at(fd, from, to);
    if (!box) return std::nullopt;
    if (box->type == type) return box;
    from = box->end;
  }
  return std::nullopt;
}

// MP4: the movie header's duration in its timescale's units.
std::optional<std::uint64_t> mp4_duration_ms(int fd, std::uint64_t size) {
  const auto movie = find_box(fd, 0, size, "moov");
  if (!movie) return std::nullopt;
  const auto header = find_box(fd, movie->body, movie->end, "mvhd");
  if (!header) return std::nullopt;
  // 32 bytes is what the wide layout needs: 20 before the timescale, 4 for it and 8 for the
  // duration.
  const std::string bytes = read_at(fd, header->body, 32);
  if (bytes.empty()) return std::nullopt;
  const bool wide = bytes[0] == 1;  // version 1: 64-bit times
  // Version and flags take 4 bytes and two timestamps follow, so the timescale starts at 4 + 2 × 4
  // = 12, or at 4 + 2 × 8 = 20.
  const std::size_t scale_at = wide ? 20 : 12;
  const std::size_t length = wide ? 8 : 4;
  if (bytes.size() < scale_at + 4 + length) return std::nullopt;
  const std::uint64_t timescale = big_endian(std::string_view(bytes).substr(scale_at, 4));
  const std::uint64_t duration = big_endian(std::string_view(bytes).substr(scale_at + 4, length));
  // All ones in the field's own width marks an unknown duration; for 4 bytes the shift by 32
  // leaves 0xFFFFFFFF.
  if (timescale == 0 || duration == 0 || duration == ~std::uint64_t{0} >> (64 - 8 * length)) {
    return std::nullopt;
  }
  if (duration > ~std::uint64_t{0} / 1000) return std::nullopt;
  return duration * 1000 / timescale;
}

base::Result<AttachmentFile> check_file(const fs::path& path, lark::UploadKind kind) {
  const std::string shown = path.string();
  struct stat status {};
  if (::stat(shown.c_str(), &status) != 0) {
    if (errno == ENOENT) return base::fail(fmt::format("{}: no such file{}", shown, kNothingSent));
    return base::fail(fmt::format("{}: {}{}", shown, base::os_error_text(errno), kNothingSent));
  }
  if (S_ISDIR(status.st_mode)) {
    return base::fail(fmt::format("{} is a directory{}", shown, kNothingSent));
  }
  // Tested before open, which would block on a named pipe until something writes to it.
  if (!S_ISREG(status.st_mode)) {
    return base::fail(fmt::format("{} is not a regular file{}", shown, kNothingSent));
  }
  const int fd = ::open(shown.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(
        fmt::format("cannot read {}: {}{}", shown, base::os_error_text(errno), kNothingSent));
  }
  // Nothing closes the descriptor by itself, so every return below has to call this first.
  const auto close_fd = [fd] { ::close(fd); };
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  const bool image = kind == lark::UploadKind::image;
  if (size == 0) {
    close_fd();
    return base::fail(fmt::format("{} is empty{}", shown, kNothingSent));
  }
  if (const auto limit = lark::upload_limit(kind); size > limit) {
    close_fd();
    return base::fail(fmt::format("{} is {} bytes, over the platform's limit of {} bytes for {}{}",
                                  shown, with_commas(size), with_commas(limit),
                                  image ? "an image" : "a file", kNothingSent));
  }
  // The size is known to be above zero here, so getting no bytes means that the read failed.
  const std::string head = read_at(fd, 0, lark::kImageSignatureBytes);
  if (head.empty()) {
    close_fd();
    return base::fail(fmt::format("cannot read {}{}", shown, kNothingSent));
  }

  AttachmentFile file;
  file.path = path;
  file.size = size;
  file.fields.kind = kind;
  // A file name on disk may hold any bytes; only the name sent along is repaired, while `path`
  // stays as given.
  file.fields.file_name = base::repair_utf8(path.filename().string());
  if (image) {
    file.message_kind = "image";
    // The content decides, not the extension: a text file named words.png is refused.
    if (!lark::image_format(head)) {
      close_fd();
      return base::fail(fmt::format(
          "{} is not an image the platform takes (JPG, PNG, WEBP, GIF, BMP, ICO, TIFF or "
          "HEIC){} — send it with --file",
          shown, kNothingSent));
    }
  } else {
    file.fields.file_type = std::string(lark::file_type_for(file.fields.file_name));
    file.message_kind = std::string(lark::file_message_type(file.fields.file_type));
    // A duration that can't be worked out stays unset, and the file is still accepted.
    if (file.fields.file_type == "opus") file.fields.duration_ms = opus_duration_ms(fd, size);
    if (file.fields.file_type == "mp4") file.fields.duration_ms = mp4_duration_ms(fd, size);
  }
  close_fd();
  std::error_code ignored;
  const fs::path absolute = fs::absolute(path, ignored);
  // The modification time, to the nanosecond, tells an edited file from its former self even at
  // the same size.
  file.identity = fmt::format("{}:{}:{}:{}:{}", image ? "image" : "file", absolute.string(), size,
                              status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  return file;
}

}  // namespace

// No flag is a success with an empty optional, which callers must tell apart from an error.
base::Result<std::optional<AttachmentFile>> read_attachment(const Arguments& args) {
  const std::size_t images = args.count("--image");
  const std::size_t files = args.count("--file");
  if (images + files == 0) return std::optional<AttachmentFile>();
  if (images + files > 1) {
    return base::fail("a send carries one attachment: give --image or --file once");
  }
  const bool image = images == 1;
  const auto path = args.value(image ? "--image" : "--file");
  if (!path || path->empty()) {
    return base::fail(image ? "--image needs the path of an image"
                            : "--file needs the path of a file");
  }
  auto checked = check_file(*path, image ? lark::UploadKind::image : lark::UploadKind::file);
  if (!checked) return base::fail(checked.error());
  return std::optional<AttachmentFile>(std::move(*checked));
}

FileSource::FileSource(int fd, const AttachmentFile& file, bool terminal)
    : fd_(fd), shown_path_(file.path.string()), size_(file.size) {
  if (terminal) progress_.emplace(file.fields.file_name, file.size, "uploading");
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      shown_path_(std::move(other.shown_path_)),
      size_(other.size_),
      done_(other.done_),
      progress_(std::move(other.progress_)) {
  // A moved-from optional still holds a value; without the reset, the emptied source could end the
  // progress line a second time.
  other.progress_.reset();
}

// Ends the progress line on early exits too; a moved-from source has fd_ at -1 and closes nothing.
FileSource::~FileSource() {
  finish();
  if (fd_ >= 0) ::close(fd_);
}

base::Result<FileSource> FileSource::open(const AttachmentFile& file, bool terminal) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(fmt::format("cannot read {}: {}{}", file.path.string(),
                                  base::os_error_text(errno), kNothingSent));
  }
  return FileSource(fd, file, terminal);
}

// Returns 0 at the end of the file, and may return less than `room` before it.
base::Result<std::size_t> FileSource::read(char* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::fail(fmt::format("reading {}: {}", shown_path_, base::os_error_text(errno)));
    }
    done_ += static_cast<std::uint64_t>(n);
    if (progress_) {
      if (auto line = progress_->update(done_)) {
        // Goes back to the line's start and clears what a longer earlier text would leave behind.
        fmt::print(stderr, "\r{}\033[K", *line);
        std::fflush(stderr);
      }
    }
    return static_cast<std::size_t>(n);
  }
}

base::Status FileSource::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return base::fail(fmt::format("reading {}: {}", shown_path_, base::os_error_text(errno)));
  }
  // A repeated upload starts at the first byte, so its progress counts from zero again.
  done_ = 0;
  return {};
}

void FileSource::finish() {
  if (progress_ && progress_->shown()) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  // Makes a second call, such as the destructor's, do nothing.
  progress_.reset();
}

}  // namespace cli
