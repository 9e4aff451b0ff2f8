#include "cli/version.h"

namespace cli {

// ORVEX_VERSION is defined for this file alone, so that a new version
// rebuilds one small file.
std::string_view version() {
  return ORVEX_VERSION;
}

}  // namespace cli
