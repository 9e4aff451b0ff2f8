// What an upload puts on the wire: the platform's kinds of upload and their
// limits, the image formats it takes (known by their first bytes), the
// file_type a file goes up as, the message type that sends it, and the
// multipart form around the bytes. Nothing here does I/O; the upload itself
// is OpenApi::upload, which streams the bytes between the form's head and
// tail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lark {

enum class UploadKind { image, file };

// The platform takes images of up to 10 MB and files of up to 30 MB, and
// no empty ones. Its "MB" is read as millions of bytes, the stricter of the
// two readings, so that nothing it would refuse is sent.
inline constexpr std::uint64_t kImageLimit = 10'000'000;
inline constexpr std::uint64_t kFileLimit = 30'000'000;

std::uint64_t upload_limit(UploadKind kind);

// The image formats the platform takes, by their signature: "jpeg", "png",
// "webp", "gif", "bmp", "ico", "tiff" or "heic"; nothing for anything else.
// `head` is the start of the file (32 bytes are enough).
std::optional<std::string_view> image_format(std::string_view head);

// How many leading bytes image_format looks at.
inline constexpr std::size_t kImageSignatureBytes = 32;

// The file_type a file goes up as, from its name's extension (any case):
// opus, mp4, pdf, doc (and docx), xls (and xlsx), ppt (and pptx), else
// stream.
std::string_view file_type_for(std::string_view file_name);

// Whether a file of this file_type has a playing time the platform shows.
bool has_duration(std::string_view file_type);

// The msg_type that sends an uploaded file: audio for opus, which the
// platform plays as a voice message, file for everything else (a video sent
// as media needs a cover image, which a file alone does not give).
std::string_view file_message_type(std::string_view file_type);

// What goes up besides the bytes.
struct UploadFields {
  UploadKind kind = UploadKind::file;
  std::string file_name;                     // UTF-8; files only
  std::string file_type;                     // files only
  std::optional<std::uint64_t> duration_ms;  // audio and video, when known
};

// A multipart/form-data body: `head`, then the file's bytes, then `tail`.
struct UploadForm {
  std::string content_type;  // with its boundary
  std::string head;
  std::string tail;
};

// The form for `fields`, with `boundary` (which must not occur in the bytes;
// a random one of 32 hex digits will not, in practice). The fields come
// before the file, so that the platform reads them before the bytes.
UploadForm upload_form(const UploadFields& fields, std::string_view boundary);

// The send content of an uploaded image or file: {"image_key"} or
// {"file_key"}.
std::string attachment_content(UploadKind kind, std::string_view key);

}  // namespace lark
