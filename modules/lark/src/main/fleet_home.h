#pragma once

#include <filesystem>

#include "base/src/result.h"

namespace front {

// The fleet home for every verb: $ORVEX_HOME, else $HOME/.orvex when it is a
// directory, else $HOME/.claude; an error when neither variable is set.
base::Result<std::filesystem::path> fleet_home();

}  // namespace front
