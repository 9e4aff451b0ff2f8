/*
 * Reads fields from the platform's JSON answers. A parse exception becomes an error result, and a
 * field that is absent or of the wrong type becomes null, nullopt or a default, so callers need no
 * exception handling for bad answers.
 */
#include "lark/wire/answer.h"

#include <limits>

namespace lark {

using json = nlohmann::json;

base::Result<json> parse_json(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return base::fail(std::string(e.what()));
  }
}

namespace {

std::optional<std::int64_t> as_i64(const json& value) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both are
  // handled; 1.0 is neither.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    // 9223372036854775808 is one too large and gives nullopt instead of wrapping to a negative
    // number.
    if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(unsigned_value);
    }
  }
  return std::nullopt;
}

const json* find_at(const json& answer, const char* pointer) {
  const json::json_pointer path(pointer);
  if (!answer.contains(path)) return nullptr;
  return &answer.at(path);
}

}  // namespace

std::int64_t code_of(const json& answer) {
  return int_at(answer, "/code").value_or(-1);
}

std::string msg_of(const json& answer) {
  const std::string* msg = string_at(answer, "/msg");
  return msg ? *msg : "no message";
}

const std::string* string_at(const json& answer, const char* pointer) {
  const json* found = find_at(answer, pointer);
  // The pointer refers into `answer` and is valid only while that value lives unchanged.
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> int_at(const json& answer, const char* pointer) {
  const json* found = find_at(answer, pointer);
  return found ? as_i64(*found) : std::nullopt;
}

}  // namespace lark
