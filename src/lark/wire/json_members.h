// Null-safe reads of the members of the platform's JSON, for the readers of
// events and message content: a missing member, a member of another type or
// a parent that is no object all read as null, never as an exception.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lark {

inline const nlohmann::json* member(const nlohmann::json* object, const char* name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

inline const std::string* string_member(const nlohmann::json* object, const char* name) {
  const nlohmann::json* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace lark
