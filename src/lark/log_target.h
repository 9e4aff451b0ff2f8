// The log target of the long connection: its task, its socket and its
// frames log under one name, so that one filter shows all of it.
#pragma once

#include <string_view>

namespace lark {

inline constexpr std::string_view kWsLogTarget = "lark::ws";

}  // namespace lark
