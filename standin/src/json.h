// JSON as the stand-in reads and writes it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace standin {

// Members keep the order they were added in, as the platform's answers show them.
using Json = nlohmann::ordered_json;

// Compact JSON that never throws: bytes that are not UTF-8 become U+FFFD.
inline std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text as JSON, or nothing when it is not JSON.
inline std::optional<Json> parse_json(std::string_view text) {
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace standin
