#include "modules/lark/src/main/verbs.h"

namespace front {

Outcome listen(const Args&) {
  return base::fail("the `listen` verb is not built yet");
}

}  // namespace front
