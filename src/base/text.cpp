/*
 * Decodes, repairs, trims, splits, measures and quotes UTF-8 text, and parses decimal integers.
 * Nearly all the text functions step through their input with one decoder, `scan`, which reports
 * either a scalar or a run of invalid bytes together with its length. An invalid run therefore
 * counts as one non-space character throughout. The functions that return views point into the
 * caller's buffer, which must outlive them.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <cstdint>
#include <limits>

namespace base {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Length of the valid scalar at the front of `s`, or, when it is invalid, the
// negated length of its maximal invalid subpart (at least 1).
struct Scan {
  // `length` is in bytes and at least 1 in both cases, so a loop that skips it always advances;
  // `scalar` is 0 when `valid` is false.
  bool valid;
  std::size_t length;
  char32_t scalar;
};

// `s` must not be empty, since the first byte is read at once. For E2 82 AC the lead byte gives
// 0x2, the next makes it 0x82 and the last 0x20AC, with length 3.
Scan scan(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {true, 1, b0};

  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above 0x10FFFF (after F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, 0};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The offending byte is not part of the run and is scanned afresh: E2 82 followed by "A" gives
    // an invalid length of 2, then a valid "A".
    if (i >= n) return {false, i, 0};
    const unsigned char b = p[i];
    const bool ok = (i == 1) ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {false, i, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return {true, i, value};
}

bool non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Separators other than the plain space, and line/paragraph separators.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
      c == 0x202F || c == 0x205F || c == 0x3000)
    return true;
  // Format characters (invisible controls of text direction, joiners, ...).
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
      c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F))
    return true;
  // Private use and noncharacters.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  // The mask catches the last two code points of every plane: 0x1FFFE and 0x1FFFF both reduce to
  // 0xFFFE.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
  return false;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<Decoded> decode_utf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const Scan r = scan(s);
  if (!r.valid) return std::nullopt;
  return Decoded{r.scalar, r.length};
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const Scan r = scan(s);
    if (!r.valid) return false;
    s.remove_prefix(r.length);
  }
  return true;
}

// `c` must be a Unicode scalar value; it is encoded without a check. U+00E9 takes the two-byte
// form: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Scan r = scan(s);
    if (r.valid) {
      out.append(s.substr(0, r.length));
    } else {
      // These bytes are U+FFFD, the replacement character, written once for each invalid run
      // rather than for each byte.
      out.append("\xEF\xBF\xBD");
    }
    s.remove_prefix(r.length);
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const Scan r = scan(s);
    if (!r.valid || !is_white_space(r.scalar)) break;
    s.remove_prefix(r.length);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Walk forward, remembering where the last non-whitespace scalar ended, so
  // that multi-byte whitespace at the end is recognised without decoding
  // backwards.
  std::size_t end = 0, pos = 0;
  while (pos < s.size()) {
    const Scan r = scan(s.substr(pos));
    pos += r.length;
    // For "a b " `end` goes 1, 1, 3, 3, so the inner space stays and the last one is cut.
    if (!r.valid || !is_white_space(r.scalar)) end = pos;
  }
  return s.substr(0, end);
}

// Runs of whitespace yield no empty pieces: "  ab c" gives "ab" and "c", and blank text gives
// none.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0;
  bool in_piece = false;
  while (pos < s.size()) {
    const Scan r = scan(s.substr(pos));
    const bool space = r.valid && is_white_space(r.scalar);
    if (space && in_piece) {
      pieces.push_back(s.substr(start, pos - start));
      in_piece = false;
    } else if (!space && !in_piece) {
      start = pos;
      in_piece = true;
    }
    pos += r.length;
  }
  // A piece that reaches the end of the text has no space after it to close it.
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

// Counts scalars, not bytes or screen columns. The count is the same before and after
// `repair_utf8`, as an invalid run and its replacement both count as one.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(scan(s).length);
    ++count;
  }
  return count;
}

// Cuts only between scalars, so no character is split; text shorter than `n` comes back whole.
std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i)
    pos += scan(s.substr(pos)).length;
  return s.substr(0, pos);
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t count = char_count(s);
  // Text already at or over the width is left uncut; the test also keeps the unsigned subtraction
  // from wrapping.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted_form(std::string_view raw) {
  // After the repair each scan below is valid, so a scalar of 0 can only be a real NUL.
  const std::string s = repair_utf8(raw);
  std::string out = "\"";
  std::string_view rest = s;
  while (!rest.empty()) {
    const Scan r = scan(rest);
    const char32_t c = r.scalar;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (non_printable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(rest.substr(0, r.length));
        }
    }
    rest.remove_prefix(r.length);
  }
  out += '"';
  return out;
}

// Takes an optional sign and then digits only; a lone sign, a space or a value out of range gives
// nullopt.
std::optional<long long> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a negative number so that the minimum value fits.
  long long value = 0;
  for (char c : s) {
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With value -922337203685477580 a
    // digit 8 still fits and gives the minimum, while for 9 the bound is -922337203685477579 and
    // the number is refused.
    if (value < (std::numeric_limits<long long>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign.
    if (value == std::numeric_limits<long long>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace base
