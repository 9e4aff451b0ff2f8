// The message API's calls on messages already sent: adding, listing and
// deleting reactions (…/messages/{message_id}/reactions[/{reaction_id}]),
// recalling a message (DELETE …/messages/{message_id}) and editing one
// (PUT …/messages/{message_id}), with the platform's checks and codes.
#pragma once

#include <optional>

#include "standin/src/http_types.h"
#include "standin/src/platform.h"
#include "standin/src/stamp.h"

namespace standin {

// The answer to a request for one of these paths; nothing for any other
// path, which the rest of the open API serves.
std::optional<HttpAnswer> serve_message_action(Platform& platform, const HttpRequest& request,
                                               Stamp at);

}  // namespace standin
