#include "lark/wire/combiner.h"

namespace lark {
namespace {

// now - started > limit, for any two values: the plain signed subtraction
// could overflow on clock values far apart. An entry started in the future
// never expires by this test.
bool older_than(std::int64_t started, std::int64_t now, std::int64_t limit) {
  if (started >= now) return false;
  const std::uint64_t elapsed =
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(started);
  return elapsed > static_cast<std::uint64_t>(limit);
}

}  // namespace

void Combiner::expire(std::int64_t now) {
  std::erase_if(pending_, [now](const auto& entry) {
    return older_than(entry.second.started, now, kExpirySecs);
  });
}

std::optional<std::string> Combiner::add(std::string_view message_id, std::uint64_t sum,
                                         std::uint64_t seq, std::string part, std::int64_t now) {
  expire(now);
  if (sum < 2) return part;
  if (sum > kMaxParts || seq >= sum) return std::nullopt;

  auto [it, created] = pending_.try_emplace(std::string(message_id));
  Pending& entry = it->second;
  if (created) {
    entry.parts.resize(sum);
    entry.started = now;
  }
  // A part that disagrees with the first one about the number of parts cannot
  // belong to the same payload.
  if (entry.parts.size() != sum) return std::nullopt;

  auto& slot = entry.parts[seq];
  if (!slot) ++entry.filled;
  slot = std::move(part);
  if (entry.filled < entry.parts.size()) return std::nullopt;

  std::size_t size = 0;
  for (const auto& p : entry.parts)
    size += p->size();
  std::string whole;
  whole.reserve(size);
  for (const auto& p : entry.parts)
    whole += *p;
  pending_.erase(it);
  return whole;
}

}  // namespace lark
