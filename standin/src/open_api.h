// The platform's HTTPS side as clients see it: the tenant token exchange,
// the message API (sending, replying, and the resources of messages), image
// and file uploads, the long-connection gateway and the WebSocket upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "standin/src/http_types.h"
#include "standin/src/platform.h"
#include "standin/src/stamp.h"

namespace standin {

inline constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
inline constexpr std::string_view kMessagesPath = "/open-apis/im/v1/messages";
// Replies are posted to kMessagesPath/{message_id}/reply; resources are at
// kMessagesPath/{message_id}/resources/{file_key}?type=image|file.
inline constexpr std::string_view kImagesPath = "/open-apis/im/v1/images";
inline constexpr std::string_view kFilesPath = "/open-apis/im/v1/files";
inline constexpr std::string_view kGatewayPath = "/callback/ws/endpoint";
inline constexpr std::string_view kLongConnectionPath = "/ws";

// Answers one request on the HTTPS port (other than a WebSocket upgrade)
// and records it.
HttpAnswer serve_open_api(Platform& platform, const HttpRequest& request, Stamp at);

struct Upgrade {
  std::optional<HttpAnswer> refusal;  // set when the upgrade is refused
  std::string app_id;
  std::int32_t service_id = 0;
};

// Decides a WebSocket upgrade request and records it: it must name the
// long-connection path and carry a ticket the gateway issued.
Upgrade check_upgrade(Platform& platform, const HttpRequest& request, Stamp at);

}  // namespace standin
