// The platform's ids and keys (om_…, img_v3_…, file_v3_…) as they may be
// put into a request path or a file name.
#pragma once

#include <cstddef>
#include <string_view>

namespace lark {

// The longest id taken; the platform's are about 60 characters.
inline constexpr std::size_t kMaxIdLength = 128;

// Whether `id` is 1 to kMaxIdLength letters, digits, '_' or '-': nothing
// that could end a path segment, start a query, or climb out of a directory.
bool path_safe_id(std::string_view id);

}  // namespace lark
