// The checks every call of the message API makes, shared by its handlers in
// open_api.cpp and message_action_api.cpp: the tenant token, the fields of a
// body, the content and its size, the characters of a message id, and the
// platform's shape of a refusal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "standin/src/http_types.h"
#include "standin/src/platform.h"
#include "standin/src/scripts.h"
#include "standin/src/stamp.h"

namespace standin {

// {"code": code, "msg": msg} with `status`.
HttpAnswer platform_error(unsigned status, std::int64_t code, std::string_view msg);

// The app whose tenant token a request carries, while that token is valid;
// else the platform's refusal.
base::Result<std::string, HttpAnswer> bearer_app(Platform& platform, const HttpRequest& request,
                                                 Stamp at);

// The refusal of a body without the string members `required`, or whose
// uuid is not a string; nothing when the fields are acceptable.
std::optional<HttpAnswer> field_refusal(const std::optional<Json>& body,
                                        std::initializer_list<const char*> required);

// The text of the content of a request whose fields are acceptable, or the
// platform's refusal of its size (counted on the whole body) or content.
base::Result<std::optional<std::string>, HttpAnswer> content_text(const HttpRequest& request,
                                                                  const Json& body);

// A message API answer (JSON) as the endpoint's script, if any, patches it.
HttpAnswer scripted(const std::optional<Script>& script, HttpAnswer answer);

// Whether `id` has only the characters of the platform's message ids.
bool valid_message_id(std::string_view id);

}  // namespace standin
