// The six verbs. Each takes the arguments after its verb word.
#pragma once

#include "modules/lark/src/main/cli.h"

namespace front {

Outcome status(const Args& args, const config::Settings& settings);
Outcome send_verb(const Args& args, const config::Settings& settings);
Outcome listen(const Args& args, const config::Settings& settings);
Outcome recent(const Args& args, const config::Settings& settings);
Outcome inbox_verb(const Args& args, const config::Settings& settings);
Outcome allow(const Args& args, const config::Settings& settings);

}  // namespace front
