#include "lark/resource.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/text.h"
#include "lark/wire/ids.h"

namespace lark {

namespace {

// Extensions by media type. Types that say nothing about the bytes
// (application/octet-stream) are left out on purpose.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kExtensions{{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/bmp", ".bmp"},
    {"image/tiff", ".tiff"},
    {"image/heic", ".heic"},
    {"image/svg+xml", ".svg"},
    {"application/pdf", ".pdf"},
    {"application/zip", ".zip"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"text/plain", ".txt"},
    {"text/csv", ".csv"},
    {"video/mp4", ".mp4"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"audio/mpeg", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/aac", ".aac"},
    {"audio/ogg", ".ogg"},
    {"audio/opus", ".opus"},
    {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},
    {"audio/amr", ".amr"},
}};

}  // namespace

base::Status check_platform_word(std::string_view what, std::string_view value) {
  if (path_safe_id(value)) return {};
  return base::fail(
      fmt::format("{} {} is not a platform id: those are 1 to {} letters, digits, "
                  "'_' or '-'",
                  what, base::quoted_form(value), kMaxIdLength));
}

base::Result<std::string_view> resource_type(std::string_view kind, std::string_view what) {
  if (kind == "image") return std::string_view("image");
  if (kind == "file" || kind == "audio" || kind == "video") return std::string_view("file");
  if (kind == "sticker") {
    return base::fail(
        fmt::format("{} is a sticker, and the platform does not let apps download stickers", what));
  }
  return base::fail(
      fmt::format("{} is of kind {}, which the platform's resource API does not serve", what,
                  base::quoted_form(kind)));
}

std::string resource_url(std::string_view base, std::string_view message_id, std::string_view key,
                         std::string_view type) {
  return fmt::format("{}/open-apis/im/v1/messages/{}/resources/{}?type={}", base, message_id, key,
                     type);
}

std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  return base::ascii_lower(type);
}

std::string_view extension_for(std::string_view content_type) {
  const std::string type = media_type(content_type);
  for (const auto& [known, extension] : kExtensions) {
    if (known == type) return extension;
  }
  return "";
}

}  // namespace lark
