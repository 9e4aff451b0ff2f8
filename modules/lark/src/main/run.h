// Verb dispatch.
#pragma once

#include <string>
#include <string_view>

#include "modules/lark/src/main/cli.h"

namespace front {

// The usage text, a block per verb.
std::string usage_text();

extern const std::string_view kDescription;

// Runs the verb named by args[0] with the rest of the arguments.
Outcome run(const Args& args, const config::Settings& settings);

}  // namespace front
