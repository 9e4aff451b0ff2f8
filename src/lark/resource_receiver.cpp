#include "lark/resource_receiver.h"

#include <fmt/format.h>

#include "lark/refusals.h"
#include "lark/wire/answer.h"

namespace lark {

using channel::Error;

namespace {

// How much of an error answer is kept to be judged; the platform's are a few
// hundred bytes.
constexpr std::size_t kKeptAnswer = 64 * 1024;

constexpr std::uint64_t kMiB = 1024 * 1024;

bool success(unsigned status) {
  return status >= 200 && status < 300;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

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
