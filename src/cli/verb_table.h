// Verb dispatch.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"

namespace cli {

// The usage text, a block per verb.
std::string usage_text();

extern const std::string_view kDescription;

// Runs the verb named by args[0] with the rest of the arguments.
Outcome run(const Args& args, const fleet::Settings& settings);

}  // namespace cli
