// The six verbs. Each takes the arguments after its verb word.
#pragma once

#include "modules/lark/src/main/cli.h"

namespace front {

Outcome status(const Args& args);
Outcome send_verb(const Args& args);
Outcome listen(const Args& args);
Outcome recent(const Args& args);
Outcome inbox_verb(const Args& args);
Outcome allow(const Args& args);

}  // namespace front
