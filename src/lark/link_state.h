// What the long connection knows about itself, kept on its thread and handed
// out as a copy: the state of the link, when the server was last heard, the
// ping interval in force, and whether the task that holds it has ended; and
// what that means for the health of the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channel/model.h"

namespace lark {

struct Link {
  enum class Kind { Connecting, Connected, Reconnecting };
  Kind kind = Kind::Connecting;
  std::string reason;  // why, for Reconnecting; empty otherwise

  static Link connecting() { return {Kind::Connecting, {}}; }
  static Link connected() { return {Kind::Connected, {}}; }
  static Link reconnecting(std::string why) { return {Kind::Reconnecting, std::move(why)}; }
  bool operator==(const Link&) const = default;
};

struct LinkState {
  Link link;
  // When the server last sent anything, in wall-clock seconds; nothing before
  // the first frame.
  std::optional<std::uint64_t> last_frame_at;
  // The ping interval in force, in seconds, as the platform last set it;
  // nothing before the first connection.
  std::optional<std::uint64_t> ping_interval;
  // The task has ended and will not come back; `link` says why when it can.
  bool ended = false;
  // What escaped the task or its thread, when something nobody expected
  // did; the task then ends.
  std::optional<std::string> unexpected;
  bool operator==(const LinkState&) const = default;
};

// How a channel's owner should see the link: healthy when connected,
// degraded while (re)connecting, down once the task has ended.
channel::Health health_of(const LinkState& state);

}  // namespace lark
