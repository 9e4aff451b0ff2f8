#include "lark/wire/split.h"

#include "base/text.h"

namespace lark {
namespace {

// What the encoders make of a line break: "\n" in the content, "\\n" in the
// body.
constexpr std::size_t kLineBreakCost = 3;
// The encoder writes U+FFFD, three bytes, for each invalid sequence.
constexpr std::size_t kReplacementCost = 3;

std::size_t ascii_cost(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
      return 4;  // \" in the content, \\\" in the body
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return kLineBreakCost;
    default:
      return c < 0x20 ? 7 : 1;  // \u0001 in the content, \\u0001 in the body
  }
}

struct Char {
  std::size_t length;
  std::size_t cost;
};

// The character at the front of `s` (not empty) as the encoder sees it:
// either a scalar, kept as it is, or a maximal invalid subpart, which the
// encoder replaces by one U+FFFD whatever its length. Costs therefore add up
// across any cut between two such characters.
Char front_char(std::string_view s) {
  const auto byte = static_cast<unsigned char>(s.front());
  if (byte < 0x80) return {1, ascii_cost(byte)};
  if (const auto scalar = base::decode_utf8(s)) return {scalar->length, scalar->length};
  return {base::cut_chars(s, 1).size(), kReplacementCost};
}

}  // namespace

std::size_t twice_encoded_size(std::string_view text) {
  std::size_t total = 0;
  while (!text.empty()) {
    const Char c = front_char(text);
    total += c.cost;
    text.remove_prefix(c.length);
  }
  return total;
}

}  // namespace lark
