/*
 * Fails each call with a fixed message; nothing is checked.
 */
#include "modules/lark/src/main/verbs.h"

namespace front {

Outcome status(const Args&) {
  return base::fail("the `status` verb is not built yet");
}

}  // namespace front
