// Reads one answer of the platform's resource API as it streams in: a
// resource goes to its sink, within kResourceLimit; an error answer is kept
// (up to 64 KiB) to be judged once it has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "channel/model.h"
#include "lark/http_session.h"
#include "lark/resource.h"

namespace lark {

class ResourceReceiver final : public BodySink {
 public:
  explicit ResourceReceiver(ResourceSink& sink, std::uint64_t limit = kResourceLimit)
      : sink_(sink), limit_(limit) {}

  base::Status head(const HttpHead& head) override;
  base::Status body(std::string_view piece) override;

  // What the exchange came to, given how it ended: success when the whole
  // resource reached the sink.
  base::Result<void, channel::Error> outcome(
      const base::Result<HttpHead, HttpError>& exchange) const;

 private:
  base::Status refuse(std::string text);

  ResourceSink& sink_;
  std::uint64_t limit_;
  bool streaming_ = false;  // the answer is the resource
  bool json_ = false;       // it says it is JSON: maybe an error after all
  std::uint64_t received_ = 0;
  std::string kept_;  // the start of a JSON or error answer
  bool cut_ = false;  // an error answer left unread after its start
  std::optional<std::string> refused_;
  std::optional<HttpHead> head_;
};

}  // namespace lark
