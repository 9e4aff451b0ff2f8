/*
 * Turns a link state into a health verdict, testing for an ended task first because `link` keeps
 * its last value after the end.
 */
#include "lark/link_state.h"

namespace lark {

channel::Health health_of(const LinkState& state) {
  if (state.ended) {
    if (state.unexpected) {
      return channel::Health::down("the long connection stopped unexpectedly: " +
                                   *state.unexpected);
    }
    if (state.link.kind == Link::Kind::Reconnecting)
      return channel::Health::down(state.link.reason);
    return channel::Health::down("the socket task ended");
  }
  switch (state.link.kind) {
    case Link::Kind::Connecting:
      return channel::Health::degraded("connecting to the gateway");
    case Link::Kind::Connected:
      return channel::Health::healthy();
    case Link::Kind::Reconnecting:
      return channel::Health::degraded("reconnecting: " + state.link.reason);
  }
  // Reached only when `kind` is none of the enumerators; without a default, compilers can warn
  // about an unhandled one.
  return channel::Health::down("the socket task ended");
}

}  // namespace lark
