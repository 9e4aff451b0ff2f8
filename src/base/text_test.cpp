/*
 * Pins the text helpers to literal inputs, mostly where bytes and scalar values part ways:
 * multi-byte characters, broken UTF-8, and the limits of a signed 64-bit number.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\u00A0\u3000x\u2028"), "x");  // no-break, ideographic, line separator
  EXPECT_EQ(trim(" \u200B "), "\u200B");        // zero-width space is not White_Space
  EXPECT_EQ(trim(" \xFF "), "\xFF");            // invalid bytes are never whitespace
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  x  "), "x  ");
}

TEST(SplitWhiteSpace, CollapsesRunsAndDropsEnds) {
  // The no-break space sits between two plain spaces, so all three have to act as one separator.
  const auto pieces = split_white_space("  a \u00A0 b\nc  ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(Chars, CountAndCutOnScalarBoundaries) {
  // The four characters take 1, 2, 3 and 4 bytes, so counting bytes would give 10.
  EXPECT_EQ(char_count("h\u00E9\u4E2D\U0001F600"), 4u);
  EXPECT_EQ(cut_chars("h\u00E9\u4E2D\U0001F600", 2), "h\u00E9");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
  EXPECT_EQ(cut_chars("ab", 0), "");
}

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  EXPECT_TRUE(valid_utf8("plain \u00E9"));
  EXPECT_FALSE(valid_utf8("f\xFF"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_EQ(repair_utf8("f\xFF"), "f\uFFFD");
  EXPECT_EQ(repair_utf8("\xE2\x82"), "\uFFFD");  // truncated 3-byte sequence: one
  // The x cannot continue the sequence, so it ends the invalid part and must survive the repair.
  EXPECT_EQ(repair_utf8("\xE2\x82x"), "\uFFFDx");
  EXPECT_EQ(repair_utf8("\xC0\xAF"), "\uFFFD\uFFFD");  // overlong lead: each byte
}

TEST(Quoted, EscapesLikeADebugString) {
  struct Case {
    // A std::string rather than a C string, so that the row with an embedded NUL keeps all three
    // of its characters.
    std::string in, out;
  };
  const Case cases[] = {
      {"ou_1", "\"ou_1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\u200Bz\u00E9", "\"\\u{200b}z\u00E9\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

TEST(ParseI64, AcceptsSignAndDigitsOnly) {
  EXPECT_EQ(parse_i64("007"), 7);
  EXPECT_EQ(parse_i64("+7"), 7);
  EXPECT_EQ(parse_i64("-1500"), -1500);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  // The digits alone are one more than INT64_MAX, so building the positive value first and
  // negating it would overflow.
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1 ", " 1", "1e3", "0x10"}) {
    EXPECT_EQ(parse_i64(bad), std::nullopt) << bad;
  }
}

TEST(PadRight, CountsScalarValues) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // Two characters in five bytes: a width counted in bytes would add no space.
  EXPECT_EQ(pad_right("\u00E9\u4E2D", 3), "\u00E9\u4E2D ");
  EXPECT_EQ(pad_right("longer", 3), "longer");
}

TEST(AsciiLower, LeavesNonAsciiAlone) {
  EXPECT_EQ(ascii_lower("LaRK\u00C9"), "lark\u00C9");
}

}  // namespace
}  // namespace base
