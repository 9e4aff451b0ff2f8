/*
 * Fails each call with a fixed message; the arguments go unread.
 */
#include "modules/lark/src/main/verbs.h"

namespace front {

Outcome recent(const Args&) {
  return base::fail("the `recent` verb is not built yet");
}

}  // namespace front
