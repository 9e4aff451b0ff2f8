/*
 * Answers the `allow` verb with an error, whatever its arguments.
 */
#include "modules/lark/src/main/verbs.h"

namespace front {

Outcome allow(const Args&) {
  return base::fail("the `allow` verb is not built yet");
}

}  // namespace front
