// How the adapter names itself to the platform in every HTTP request, so that
// the platform's side can tell this client and its version apart.
#pragma once

#include <string_view>

namespace lark {

// "orvex-lark/<version>".
std::string_view user_agent();

}  // namespace lark
