// The project's version, as the build names it.
#pragma once

#include <string_view>

namespace cli {

// "0.1.0" and the like.
std::string_view version();

}  // namespace cli
