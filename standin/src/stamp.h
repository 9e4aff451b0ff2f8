// When something happened, on both clocks: the monotonic one to compare
// intervals (ping spacing, acknowledgement delays) with readings taken by
// other processes on the same machine, the wall one for humans and payloads.
#pragma once

#include <chrono>
#include <cstdint>

namespace standin {

struct Stamp {
  std::int64_t mono_us = 0;  // CLOCK_MONOTONIC, the clock std::steady_clock reads on Linux
  std::int64_t wall_us = 0;  // microseconds since the Unix epoch

  static Stamp now() {
    using namespace std::chrono;
    return {duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count(),
            duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
  }

  // Milliseconds since the Unix epoch, the platform's unit for event times.
  static std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace standin
