// Downloading the resources of a received message (its images, files, audio
// and video) through the platform's resource API: what may go into the
// request, which type the API wants, where the answer goes and what the
// downloaded file is called. Nothing here does I/O; the exchange itself is
// OpenApi::download, and ResourceReceiver reads its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "channel/model.h"

namespace lark {

// The platform serves no resource larger than 100 MB. Read as MiB, the
// larger of the two readings, so that nothing it serves is refused here.
inline constexpr std::uint64_t kResourceLimit = 100ull * 1024 * 1024;

// Message ids and resource keys come from outside and go into a URL path and
// a file name: only path-safe ids are taken (see wire/ids.h), so that none can
// climb out of a directory or change the request. `what` names the value in
// the error ("message id", "key").
base::Status check_platform_word(std::string_view what, std::string_view value);

// The `type` the resource API wants for an attachment of `kind`: image for
// images, file for files, audio and video. Stickers cannot be downloaded.
// `what` names the attachment in the error.
base::Result<std::string_view> resource_type(std::string_view kind, std::string_view what);

// The resource API's URL. The message id and key must have passed
// check_platform_word.
std::string resource_url(std::string_view base, std::string_view message_id, std::string_view key,
                         std::string_view type);

// The file name extension for a Content-Type (".png" for image/png), or ""
// when the type is unknown or says nothing about the bytes.
std::string_view extension_for(std::string_view content_type);

// The media type of a Content-Type, lower-cased, without its parameters.
std::string media_type(std::string_view content_type);

// One resource of one message. The type is what resource_type gave.
struct ResourceRequest {
  std::string message_id;
  std::string key;
  std::string type;
};

// Where a downloaded resource goes.
class ResourceSink {
 public:
  virtual ~ResourceSink() = default;
  // Once, when the answer shows that the resource is coming: its
  // Content-Type ("" when there is none) and the size the platform
  // announced, if it did.
  virtual base::Status begin(std::string_view content_type, std::optional<std::uint64_t> size) = 0;
  // Each piece of the resource, in order.
  virtual base::Status write(std::string_view bytes) = 0;
};

}  // namespace lark
