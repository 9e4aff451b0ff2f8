// Reading the platform's JSON answers, which are judged by their "code"
// member (0 is success), never by the HTTP status alone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark {

// The body parsed as JSON, or the JSON reader's error text.
base::Result<nlohmann::json> parse_json(std::string_view body);

// "code" when it is an integer that fits a signed 64-bit value, else -1.
std::int64_t code_of(const nlohmann::json& answer);

// "msg" when it is a string, else "no message".
std::string msg_of(const nlohmann::json& answer);

// The member at a JSON pointer when it is a string.
const std::string* string_at(const nlohmann::json& answer, const char* pointer);

// An integer member at a JSON pointer when it fits a signed 64-bit value.
std::optional<std::int64_t> int_at(const nlohmann::json& answer, const char* pointer);

}  // namespace lark
