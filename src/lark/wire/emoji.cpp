#include "lark/wire/emoji.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace lark {

namespace {

constexpr std::size_t kLongestName = 64;

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Edits (insertions, deletions, substitutions and swaps of neighbours)
// between the two names, ignoring ASCII case.
std::size_t distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && upper(a[i - 1]) == upper(b[j - 2]) &&
          upper(a[i - 2]) == upper(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

// How far a name may be from a known one and still be taken for a typo of
// it: one edit for a short name, two for a longer one.
std::size_t tolerance(std::string_view known) {
  return known.size() <= 5 ? 1 : 2;
}

bool word_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string known_list() {
  std::string out;
  for (const auto name : kKnownEmojiTypes)
    out += fmt::format("{}{}", out.empty() ? "" : ", ", name);
  return out;
}

}  // namespace

base::Status check_emoji_type(std::string_view name) {
  if (std::find(kKnownEmojiTypes.begin(), kKnownEmojiTypes.end(), name) != kKnownEmojiTypes.end()) {
    return {};
  }
  if (name.empty() || name.size() > kLongestName ||
      !std::all_of(name.begin(), name.end(), word_character)) {
    return base::fail(fmt::format(
        "an emoji type is one word of letters and digits, as the platform names it ({})",
        known_list()));
  }
  std::string_view nearest;
  std::size_t best = kLongestName;
  for (const auto known : kKnownEmojiTypes) {
    const std::size_t d = distance(name, known);
    if (d <= tolerance(known) && d < best) {
      best = d;
      nearest = known;
    }
  }
  if (!nearest.empty()) {
    return base::fail(fmt::format("unknown emoji type \"{}\" — did you mean {}?", name, nearest));
  }
  return {};
}

}  // namespace lark
