// Text helpers shared by every layer. Lengths, widths and cuts count Unicode
// scalar values, not bytes; "whitespace" means the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool is_white_space(char32_t c);

// Decodes one UTF-8 scalar at the front of `s`. Returns the scalar and the
// number of bytes it took, or nothing when the bytes there are not valid UTF-8.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};
std::optional<Decoded> decode_utf8(std::string_view s);

bool valid_utf8(std::string_view s);

// Replaces each invalid UTF-8 sequence by U+FFFD, one per maximal invalid
// subpart, as WHATWG and most standard libraries do.
std::string repair_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t c);

// Removes Unicode whitespace at both ends. Invalid UTF-8 is never whitespace.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// Splits at runs of Unicode whitespace, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter).
std::string_view cut_chars(std::string_view s, std::size_t n);

// `s` followed by spaces up to `width` scalar values (unchanged when longer).
std::string pad_right(std::string_view s, std::size_t width);

// ASCII-only lower-casing; other bytes stay as they are.
std::string ascii_lower(std::string_view s);

// The quoted form used wherever a message shows a value that came from the
// user or a file: "..." with \" \\ \0 \t \n \r, and \u{hex} for other control
// or non-printable characters.
std::string quoted_form(std::string_view s);

// Parses an optional sign followed by decimal digits into a signed 64-bit
// value; nothing for anything else or on overflow.
std::optional<long long> parse_i64(std::string_view s);

}  // namespace base
