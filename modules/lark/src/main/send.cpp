/*
 * Fails each call with a fixed message; nothing is sent.
 */
#include "modules/lark/src/main/verbs.h"

namespace front {

Outcome send_verb(const Args&) {
  return base::fail("the `send` verb is not built yet");
}

}  // namespace front
