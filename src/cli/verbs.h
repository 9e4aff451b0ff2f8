// The seven verbs. Each takes the arguments after its verb word.
#pragma once

#include "cli/args.h"

namespace cli {

Outcome status(const Args& args, const fleet::Settings& settings);
Outcome send_verb(const Args& args, const fleet::Settings& settings);
Outcome listen(const Args& args, const fleet::Settings& settings);
Outcome recent(const Args& args, const fleet::Settings& settings);
Outcome inbox_verb(const Args& args, const fleet::Settings& settings);
Outcome allow(const Args& args, const fleet::Settings& settings);
Outcome fetch_verb(const Args& args, const fleet::Settings& settings);

}  // namespace cli
