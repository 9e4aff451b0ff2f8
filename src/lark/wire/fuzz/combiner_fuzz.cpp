// Drives the combiner with arbitrary message ids, part counts, part numbers
// and clock values, and compares every answer with a plain model of the same
// rules: a linear scan for expiry with exact (128-bit) arithmetic and a full
// check of the slots instead of a count.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lark/wire/combiner.h"

namespace {

class Input {
 public:
  explicit Input(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  std::uint64_t bytes_le(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
  std::string text(std::size_t n) {
    const std::string out(data_.substr(0, n));
    data_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view data_;
};

// Small values most of the time, so that parts meet; full range sometimes.
std::uint64_t number(Input& in, unsigned mode) {
  switch (mode & 3) {
    case 0:
      return in.byte() % 8;
    case 1:
      return in.bytes_le(2);
    case 2:
      return in.bytes_le(8);
    default:
      return in.byte();
  }
}

struct Model {
  struct Entry {
    std::vector<std::optional<std::string>> parts;
    std::int64_t started;
  };
  std::map<std::string, Entry> entries;

  std::optional<std::string> add(const std::string& id, std::uint64_t sum, std::uint64_t seq,
                                 const std::string& part, std::int64_t now) {
    for (auto it = entries.begin(); it != entries.end();) {
      const __int128 elapsed = static_cast<__int128>(now) - it->second.started;
      it = elapsed > 5 ? entries.erase(it) : std::next(it);
    }
    if (sum < 2) return part;
    if (sum > 1024 || seq >= sum) return std::nullopt;
    auto found = entries.find(id);
    if (found == entries.end()) {
      found = entries.emplace(id, Entry{std::vector<std::optional<std::string>>(sum), now}).first;
    }
    Entry& e = found->second;
    if (e.parts.size() != sum) return std::nullopt;
    e.parts[seq] = part;
    std::string whole;
    for (const auto& p : e.parts) {
      if (!p) return std::nullopt;
      whole += *p;
    }
    entries.erase(found);
    return whole;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::string_view(reinterpret_cast<const char*>(data), size));
  lark::Combiner combiner;
  Model model;
  std::int64_t now = 1'700'000'000;
  while (!in.empty()) {
    const std::uint8_t flags = in.byte();
    const std::string id =
        (flags & 0x04) ? in.text(in.byte() % 8) : "m" + std::to_string(flags & 3);
    const std::uint64_t sum = number(in, flags >> 3);
    const std::uint64_t seq = number(in, flags >> 5);
    if (flags & 0x80) {
      now = static_cast<std::int64_t>(in.bytes_le(8));
    } else {
      const auto step = static_cast<std::int8_t>(in.byte());
      if (__builtin_add_overflow(now, step, &now)) now = 0;
    }
    const std::string part = in.text(in.byte() % 32);

    const auto got = combiner.add(id, sum, seq, part, now);
    const auto expected = model.add(id, sum, seq, part, now);
    if (got != expected || combiner.pending() != model.entries.size()) std::abort();
  }
  return 0;
}
