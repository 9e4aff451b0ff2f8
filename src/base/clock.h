// Wall-clock and monotonic time, the two clocks every Part reads.
#pragma once

#include <cstdint>
#include <optional>

namespace base {

// Whole seconds since the Unix epoch; nothing when the clock reads earlier.
std::optional<std::uint64_t> wall_secs_checked();

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t wall_secs();

}  // namespace base
