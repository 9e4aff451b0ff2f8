#include "lark/resource.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/text.h"
#include "lark/refusal.h"
#include "lark/wire/answer.h"
#include "lark/wire/ids.h"

namespace lark {

using channel::Error;

namespace {

// How much of an error answer is kept to be judged; the platform's are a few
// hundred bytes.
constexpr std::size_t kKeptAnswer = 64 * 1024;

constexpr std::uint64_t kMiB = 1024 * 1024;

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

bool success(unsigned status) {
  return status >= 200 && status < 300;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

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

Error classify_download(std::int64_t code, const std::string& message) {
  if (code == 234043) {
    return Error::rejected(fmt::format(
        "{} ({}) — the platform serves no resources of the messages inside a forwarded message, "
        "nor of cards",
        message, code));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the download ({}): {}", code, message));
}

base::Status ResourceReceiver::refuse(std::string text) {
  refused_ = text;
  return base::fail(std::move(text));
}

base::Status ResourceReceiver::head(const HttpHead& head) {
  head_ = head;
  if (!success(head.status)) return {};
  if (head.content_length && *head.content_length > limit_) {
    return refuse(fmt::format("the resource is {} bytes, over the platform's limit of {}",
                              *head.content_length, size_text(limit_)));
  }
  streaming_ = true;
  json_ = media_type(head.content_type) == "application/json";
  if (auto begun = sink_.begin(head.content_type, head.content_length); !begun) {
    return refuse(begun.error());
  }
  return {};
}

base::Status ResourceReceiver::body(std::string_view piece) {
  received_ += piece.size();
  if (!streaming_ || json_) kept_.append(piece.substr(0, kKeptAnswer - kept_.size()));
  if (!streaming_) {
    // An error answer is judged by its start; the rest is not worth waiting for.
    if (received_ <= kKeptAnswer) return {};
    cut_ = true;
    return base::fail("the error answer is too long to read whole");
  }
  if (received_ > limit_) {
    return refuse(
        fmt::format("the resource runs past the platform's limit of {}", size_text(limit_)));
  }
  if (auto written = sink_.write(piece); !written) return refuse(written.error());
  return {};
}

base::Result<void, Error> ResourceReceiver::outcome(
    const base::Result<HttpHead, HttpError>& exchange) const {
  if (refused_) return base::fail(Error::other(*refused_));
  if (!exchange && !cut_) {
    return base::fail(Error::transport("download: " + scrub(exchange.error())));
  }
  if (!head_) return base::fail(Error::transport("download: the answer had no head"));
  // A JSON answer that carries a code and a message is the platform's word,
  // even under a success status; a JSON file without them is the resource.
  auto answer = parse_json(kept_);
  const bool judged = answer && answer->is_object() && int_at(*answer, "/code").has_value();
  if (streaming_) {
    if (json_ && judged && code_of(*answer) != 0 && string_at(*answer, "/msg") != nullptr) {
      return base::fail(classify_download(code_of(*answer), msg_of(*answer)));
    }
    return {};
  }
  if (judged && code_of(*answer) != 0) {
    return base::fail(classify_download(code_of(*answer), msg_of(*answer)));
  }
  return base::fail(Error::transport(fmt::format(
      "the platform answered HTTP {} {}, with no error code", head_->status, head_->reason)));
}

}  // namespace lark
