/*
 * Reads the system clock as whole seconds since the epoch.
 */
#include "base/clock.h"

#include <chrono>

namespace base {

std::optional<std::uint64_t> wall_secs_checked() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Tests the uncut count: half a second before the epoch is cut to 0 seconds and would pass.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

std::uint64_t wall_secs() {
  return wall_secs_checked().value_or(0);
}

}  // namespace base
