/*
 * Recognizes images, classifies files and builds the text that surrounds an upload's bytes.
 * image_format and file_type_for each work from what the caller holds, leading bytes or a name,
 * and upload_form turns the chosen kind and fields into a head and tail to send around the
 * content. After the upload, file_message_type and attachment_content supply the type and JSON
 * that refer to it. The functions share no mutable state, and the string views they return point
 * at literals, so they outlive their arguments.
 */
#include "lark/wire/upload_form.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace lark {

namespace {

struct Signature {
  std::size_t at;
  std::string_view bytes;
};

struct ImageFormat {
  std::string_view name;
  Signature first;
  Signature second;  // empty when one is enough
};

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes: as a plain C string, a signature starting with one would
// have length 0, and an empty signature matches every file. No entry reaches past byte 12, and a
// format with several signatures has one row for each.
constexpr std::array<ImageFormat, 12> kImageFormats{{
    {"jpeg", {0, "\xFF\xD8\xFF"sv}, {}},
    {"png", {0, "\x89PNG\r\n\x1A\n"sv}, {}},
    {"gif", {0, "GIF87a"sv}, {}},
    {"gif", {0, "GIF89a"sv}, {}},
    {"webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    {"bmp", {0, "BM"sv}, {}},
    {"ico", {0, "\x00\x00\x01\x00"sv}, {}},
    {"tiff", {0, "II*\x00"sv}, {}},
    {"tiff", {0, "MM\x00*"sv}, {}},
    // HEIC is an ISO media file whose "ftyp" box names a HEIF brand.
    {"heic", {4, "ftypheic"sv}, {}},
    {"heic", {4, "ftypheix"sv}, {}},
    {"heic", {4, "ftypmif1"sv}, {}},
}};

// An empty signature matches, which lets one-signature rows leave `second` out. The size test must
// come before substr, which throws when the offset lies past the end: for a 4-byte head and a
// signature of 4 bytes at 8, 4 >= 12 is false and substr is not reached.
bool matches(std::string_view head, const Signature& signature) {
  return signature.bytes.empty() ||
         (head.size() >= signature.at + signature.bytes.size() &&
          head.substr(signature.at, signature.bytes.size()) == signature.bytes);
}

// A name inside a quoted Content-Disposition parameter: quotes and line
// breaks are percent-encoded, as browsers send them, so that no name can end
// the header or the parameter early.
std::string disposition_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The blank line ends the part's headers, and the last line break lets the next delimiter start on
// a line of its own.
void add_field(std::string& out, std::string_view boundary, std::string_view name,
               std::string_view value) {
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary,
                     name, value);
}

// Stops right after the blank line, so the next byte sent is the first byte of the file. For that
// reason it has to be the last thing added to a head.
void add_file_header(std::string& out, std::string_view boundary, std::string_view name,
                     std::string_view file_name) {
  out += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, name, disposition_name(file_name));
}

}  // namespace

std::uint64_t upload_limit(UploadKind kind) {
  return kind == UploadKind::image ? kImageLimit : kFileLimit;
}

std::optional<std::string_view> image_format(std::string_view head) {
  for (const auto& format : kImageFormats) {
    if (matches(head, format.first) && matches(head, format.second)) return format.name;
  }
  return std::nullopt;
}

std::string_view file_type_for(std::string_view file_name) {
  // Only the last dot counts: "archive.tar.gz" gives "gz", hence stream. A name ending in a dot
  // gives an empty extension and also falls through to stream.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "stream";
  const std::string extension = base::ascii_lower(file_name.substr(dot + 1));
  if (extension == "opus") return "opus";
  if (extension == "mp4") return "mp4";
  if (extension == "pdf") return "pdf";
  if (extension == "doc" || extension == "docx") return "doc";
  if (extension == "xls" || extension == "xlsx") return "xls";
  if (extension == "ppt" || extension == "pptx") return "ppt";
  return "stream";
}

bool has_duration(std::string_view file_type) {
  return file_type == "opus" || file_type == "mp4";
}

std::string_view file_message_type(std::string_view file_type) {
  return file_type == "opus" ? "audio" : "file";
}

UploadForm upload_form(const UploadFields& fields, std::string_view boundary) {
  UploadForm form;
  form.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  // An image form carries neither file_type nor duration, even if they are set in `fields`.
  if (fields.kind == UploadKind::image) {
    add_field(form.head, boundary, "image_type", "message");
    add_file_header(form.head, boundary, "image", fields.file_name);
  } else {
    add_field(form.head, boundary, "file_type", fields.file_type);
    add_field(form.head, boundary, "file_name", fields.file_name);
    if (fields.duration_ms)
      add_field(form.head, boundary, "duration", std::to_string(*fields.duration_ms));
    add_file_header(form.head, boundary, "file", fields.file_name);
  }
  // The leading line break belongs to the delimiter, not to the file, so the receiver gets the
  // bytes unchanged. The two dashes after the boundary mark the end of the whole form.
  form.tail = fmt::format("\r\n--{}--\r\n", boundary);
  return form;
}

std::string attachment_content(UploadKind kind, std::string_view key) {
  // One pair that starts with a string makes nlohmann build an object rather than an array, and
  // dump escapes the key where JSON needs it.
  const nlohmann::ordered_json content{{kind == UploadKind::image ? "image_key" : "file_key", key}};
  return content.dump();
}

}  // namespace lark
