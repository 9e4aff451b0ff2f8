// For libFuzzer targets: an invariant that does not hold must end the run
// with a crash the fuzzer records, together with the input that caused it.
#pragma once

#include <cstdlib>

namespace base {

inline void fuzz_check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace base
