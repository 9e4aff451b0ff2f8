// Verb dispatch.
#pragma once

#include <string_view>

#include "modules/lark/src/main/cli.h"

namespace front {

extern const std::string_view kUsage;
extern const std::string_view kDescription;

// Runs the verb named by args[0] with the rest of the arguments.
Outcome run(const Args& args);

}  // namespace front
