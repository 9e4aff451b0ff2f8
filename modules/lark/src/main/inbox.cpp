#include "modules/lark/src/main/verbs.h"

namespace front {

Outcome inbox_verb(const Args&) {
  return base::fail("the `inbox` verb is not built yet");
}

}  // namespace front
