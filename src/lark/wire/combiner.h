// Joins an event payload that the platform split over several frames. One
// combiner belongs to one WebSocket connection and is used by its task only,
// so it takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lark {

class Combiner {
 public:
  // The most parts one payload may announce; bounds the memory one message id
  // can pin.
  static constexpr std::uint64_t kMaxParts = 1024;
  // A payload still incomplete this many seconds after its first part is
  // given up.
  static constexpr std::int64_t kExpirySecs = 5;

  // Takes part `seq` of the `sum` parts of `message_id` (negative header
  // values already turned into 0), received at `now` (seconds since the Unix
  // epoch). Returns the whole payload once every part is in, or nothing.
  std::optional<std::string> add(std::string_view message_id, std::uint64_t sum, std::uint64_t seq,
                                 std::string part, std::int64_t now);

  // Message ids with parts still waiting.
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    std::vector<std::optional<std::string>> parts;  // one slot per announced part
    std::size_t filled = 0;
    std::int64_t started = 0;
  };

  void expire(std::int64_t now);

  std::unordered_map<std::string, Pending> pending_;
};

}  // namespace lark
