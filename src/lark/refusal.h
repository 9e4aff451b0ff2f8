// The refusals any open-API call can meet, whatever it asked for: a rate
// limit, a token the platform no longer takes, app credentials it refuses.
// Each call judges its own codes first and falls back on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channel/model.h"

namespace lark {

// The error for `code` when it is one of the shared refusals.
std::optional<channel::Error> common_refusal(std::int64_t code, const std::string& message);

}  // namespace lark
