#include "lark/wire/user_agent.h"

namespace lark {

// ORVEX_VERSION is defined for this file alone, so that a new version
// rebuilds one small file rather than the networking code.
std::string_view user_agent() {
  return "orvex-lark/" ORVEX_VERSION;
}

}  // namespace lark
