/*
 * Accepts an id by its length and then by explicit ASCII ranges, so the locale has no say.
 */
#include "lark/wire/ids.h"

#include <algorithm>

namespace lark {

bool path_safe_id(std::string_view id) {
  // all_of is true for an empty range, so emptiness needs its own check.
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace lark
