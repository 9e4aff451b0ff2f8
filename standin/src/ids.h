// Identifiers in the platform's shapes ("ou_…", "oc_…", "om_…", tokens),
// random so that ids from one run never collide with another's.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace standin {

class Ids {
 public:
  Ids() : engine_(std::random_device{}()) {}

  // `prefix` followed by `hex_digits` random lower-case hexadecimal digits.
  std::string make(std::string_view prefix, int hex_digits = 32) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(prefix);
    for (int i = 0; i < hex_digits; ++i)
      out.push_back(kDigits[engine_() & 15]);
    return out;
  }

  std::uint64_t number() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace standin
