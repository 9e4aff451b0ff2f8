/*
 * Pins the codec to byte strings written out by hand, with no second implementation involved.
 * Tables of cases go through the wire-level readers first, then whole-frame decoding and encoding,
 * then header lookup and the ping and acknowledgement builders. Error texts are compared
 * literally, so rewording one in the codec fails here. Exact bytes are checked apart from the
 * round trip, because a round trip alone would also pass if encoder and decoder shared a mistake.
 */
#include "lark/wire/frame.h"

#include <gtest/gtest.h>

#include <limits>

namespace lark {
namespace {

using namespace std::string_literals;

// Takes ints so that bytes above 0x7F and character literals can be mixed in one list without
// casts. Zero bytes are kept, as the string knows its length.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

std::string repeat(int byte, std::size_t n) {
  return std::string(n, static_cast<char>(byte));
}

// An empty `error` means success is expected. `rest` is the number of bytes that must be left
// unread.
struct VarintCase {
  std::string name;
  std::string input;
  std::uint64_t value;  // when error is empty
  std::size_t rest;
  std::string error;
};

TEST(ReadVarint, ValuesAndErrors) {
  // Ten 0xFF bytes end while the value is still open, so they are truncated; an eleventh makes the
  // value too long. In the last row the tenth byte, 0x7E, has bit 0 clear and so adds nothing,
  // while 0x33 stays unread.
  const std::vector<VarintCase> cases = {
      {"empty", "", 0, 0, "truncated varint"},
      {"ends with continuation bit", bytes({0x80}), 0, 0, "truncated varint"},
      {"zero", bytes({0x00}), 0, 0, ""},
      {"two bytes, rest kept", bytes({0x96, 0x01, 0x7A}), 150, 1, ""},
      {"ten 0xFF", repeat(0xFF, 10), 0, 0, "truncated varint"},
      {"eleven 0xFF", repeat(0xFF, 11), 0, 0, "varint longer than 10 bytes"},
      {"ten 0xFF then more", repeat(0xFF, 10) + bytes({0x01}), 0, 0, "varint longer than 10 bytes"},
      {"nine 0xFF then 0x7F", repeat(0xFF, 9) + bytes({0x7F}),
       std::numeric_limits<std::uint64_t>::max(), 0, ""},
      {"tenth byte gives bit 63", repeat(0x80, 9) + bytes({0x01}), std::uint64_t{1} << 63, 0, ""},
      {"tenth byte's other bits dropped", repeat(0x80, 9) + bytes({0x7E, 0x33}), 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_varint(c.input);
    if (c.error.empty()) {
      // ASSERT leaves the test here, since a failed result has no value to look at below.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->rest.size(), c.rest);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ReadString, RepairsInvalidUtf8AndKeepsTheRest) {
  // Length 2 covers 0x66 and 0xFF, and 0x01 lies beyond it. 0xFF never occurs in UTF-8 and becomes
  // the three bytes EF BF BD, so the text grows while the rest is still counted from the original
  // length.
  const std::string input = bytes({0x02, 0x66, 0xFF, 0x01});
  const auto r = read_string(input);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->value, "f\xEF\xBF\xBD");
  EXPECT_EQ(r->rest, bytes({0x01}));

  // The length counts bytes, not characters: two for each é and one for the t make 5. Valid text
  // must come back unchanged.
  const auto valid = read_string(
      "\x05"
      "\xC3\xA9t\xC3\xA9");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->value, "\xC3\xA9t\xC3\xA9");
}

TEST(ReadString, Errors) {
  // The last row claims 2^64 - 1 bytes, a length that would wrap around if it were added to an
  // offset instead of being compared with what is left.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({0x0A}) + "abcd", "length 10 overruns the 4-byte buffer"},
      {bytes({0x01}), "length 1 overruns the 0-byte buffer"},
      {"", "truncated varint"},
      {bytes({0x80}), "truncated varint"},
      {repeat(0xFF, 9) + bytes({0x01}) + "x",
       "length 18446744073709551615 overruns the 1-byte buffer"},
  };
  for (const auto& [input, error] : cases) {
    const auto r = read_string(input);
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error(), error);
  }
}

// As in VarintCase, an empty `error` means success, but here `rest` is the expected remaining text
// itself.
struct SkipCase {
  std::uint32_t wire_type;
  std::string input;
  std::string rest;  // when error is empty
  std::string error;
};

TEST(Skip, EachWireType) {
  // The fixed-width rows stop one byte short of 8 and 4 to test the boundary. The type 6 row has
  // no input at all: an unsupported type is reported before anything is read.
  const std::vector<SkipCase> cases = {
      {0, bytes({0xAC, 0x02}) + "z", "z", ""},
      {0, bytes({0xAC}), "", "truncated varint"},
      {1, "12345678z", "z", ""},
      {1, "1234567", "", "truncated fixed64"},
      {2, bytes({0x03}) + "abcz", "z", ""},
      {2, bytes({0x0A}) + "abcd", "", "length 10 overruns the 4-byte buffer"},
      {5, "1234z", "z", ""},
      {5, "123", "", "truncated fixed32"},
      {3, "anything", "", "unsupported wire type 3"},
      {4, "anything", "", "unsupported wire type 4"},
      {6, "", "", "unsupported wire type 6"},
      {7, "x", "", "unsupported wire type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_type);
    const auto r = skip(c.input, c.wire_type);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.rest);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PutBytesField, KeyLengthThenBytes) {
  // Starts non-empty to show that the field is appended and the existing content kept.
  std::string out = "x";
  put_bytes_field(out, 8, std::string(200, 'p'));
  // After the 'x' come the key, 8 * 8 + 2 = 0x42, and the length 200 in two bytes: 0x48 (72) with
  // the continuation bit, then 1 for 128.
  EXPECT_EQ(out.substr(0, 4), bytes({'x', 0x42, 0xC8, 0x01}));
  EXPECT_EQ(out.size(), 4u + 200u);

  std::string empty;
  // An empty value still gets a key and a zero length; leaving empty fields out is the business of
  // encode(), not of this function.
  put_bytes_field(empty, 1, "");
  EXPECT_EQ(empty, bytes({0x0A, 0x00}));
}

TEST(FrameDecode, ErrorsAbortDecoding) {
  // The keys 0x0B, 0x0C and 0x09 are field 1 with wire types 3, 4 and 1; 0x7D is 125, field 15
  // with type 5. Rows starting 0x08 0x01 hold a good field first, which does not rescue the frame.
  // 0x2A opens an embedded header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({0x0B}), "unsupported wire type 3"},
      {bytes({0x08, 0x01, 0x0C}), "unsupported wire type 4"},
      {bytes({0x42, 0x0A}) + "abcd", "length 10 overruns the 4-byte buffer"},
      {bytes({0x08}), "truncated varint"},
      {bytes({0x08, 0x01, 0x10}), "truncated varint"},
      {repeat(0xFF, 11), "varint longer than 10 bytes"},
      {bytes({0x09}) + "1234567", "truncated fixed64"},
      {bytes({0x7D}) + "123", "truncated fixed32"},
      // Errors inside an embedded header are the frame's errors.
      {bytes({0x2A, 0x02, 0x0A, 0x05}), "length 5 overruns the 0-byte buffer"},
      {bytes({0x2A, 0x01, 0x0B}), "unsupported wire type 3"},
      {bytes({0x2A, 0x01, 0x08}), "truncated varint"},
      // A field that is fine on its own but runs past the embedded message.
      {bytes({0x2A, 0x02, 0x0A, 0x01, 0x61}), "length 1 overruns the 0-byte buffer"},
  };
  for (const auto& [input, error] : cases) {
    const auto r = Frame::decode(input);
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error(), error);
  }
}

// No bytes at all is a valid message in which each field is absent, not a truncated one.
TEST(FrameDecode, EmptyInputIsTheDefaultFrame) {
  const auto r = Frame::decode("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Frame{});
  EXPECT_EQ(r->seq_id, 0u);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_TRUE(r->payload.empty());
}

struct DecodeCase {
  std::string name;
  std::string input;
  Frame expected;
};

TEST(FrameDecode, FieldsSkipsAndRepeats) {
  // In the row with every wire type, the keys are 0x50, 0x59, 0x62 and 0x6D for fields 10 to 13;
  // 0x7A is the one content byte of field 12, not a key. The closing 0x08 0x07 proves that
  // decoding was still aligned after the skips. Expected frames name only the members that differ
  // from the defaults.
  const std::vector<DecodeCase> cases = {
      {"payload sent as a varint is skipped", bytes({0x40, 0x05}), Frame{}},
      {"log id sent length-delimited is skipped", bytes({0x12, 0x03}) + "abc", Frame{}},
      {"unknown fields of every wire type are skipped",
       bytes({0x50, 0x01, 0x59}) + "12345678" + bytes({0x62, 0x01, 0x7A, 0x6D}) + "1234" +
           bytes({0x08, 0x07}),
       Frame{.seq_id = 7}},
      {"field number zero is skipped", bytes({0x00, 0x05, 0x08, 0x02}), Frame{.seq_id = 2}},
      {"service keeps the low 32 bits", bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10}),  // 2^32 + 5
       Frame{.service = 5}},
      {"service -1 in ten bytes", bytes({0x18}) + repeat(0xFF, 9) + bytes({0x01}),
       Frame{.service = -1}},
      {"method 0xFFFFFFFF in five bytes is -1", bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       Frame{.method = -1}},
      {"seq id keeps all 64 bits", bytes({0x08}) + repeat(0xFF, 9) + bytes({0x01}),
       Frame{.seq_id = std::numeric_limits<std::uint64_t>::max()}},
      {"a repeated scalar: the last wins", bytes({0x08, 0x01, 0x08, 0x02}), Frame{.seq_id = 2}},
      {"a repeated text: the last wins", bytes({0x32, 0x01, 'a', 0x32, 0x01, 'b'}),
       Frame{.payload_encoding = "b"}},
      {"repeated headers append in order",
       bytes({0x2A, 0x06, 0x0A, 0x01, 'b', 0x12, 0x01, '2', 0x2A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01,
              '1'}),
       Frame{.headers = {{"b", "2"}, {"a", "1"}}}},
      {"an empty embedded header", bytes({0x2A, 0x00}), Frame{.headers = {{"", ""}}}},
      {"a header with only a value; unknown member skipped",
       bytes({0x2A, 0x07, 0x18, 0x01, 0x12, 0x03, 'v', 'a', 'l'}), Frame{.headers = {{"", "val"}}}},
      {"a header key sent as a varint is skipped", bytes({0x2A, 0x02, 0x08, 0x01}),
       Frame{.headers = {{"", ""}}}},
      {"text fields repair bad UTF-8", bytes({0x3A, 0x02, 0x66, 0xFF, 0x4A, 0x01, 0xC3}),
       Frame{.payload_type = "f\xEF\xBF\xBD", .log_id_new = "\xEF\xBF\xBD"}},
      {"header text is repaired too", bytes({0x2A, 0x03, 0x0A, 0x01, 0x80}),
       Frame{.headers = {{"\xEF\xBF\xBD", ""}}}},
      {"the payload is bytes, kept as they are", bytes({0x42, 0x03, 0x00, 0xFF, 0x66}),
       Frame{.payload = bytes({0x00, 0xFF, 0x66})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Frame::decode(c.input);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(FrameEncode, ExactBytes) {
  EXPECT_EQ(Frame{}.encode(), bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00}));

  Frame f;
  f.seq_id = 300;
  f.log_id = 1;
  f.service = -1;
  f.method = 1;
  f.headers = {{"type", "event"}, {"", ""}};
  f.payload_type = "t";
  f.payload = "{}";
  // The first header is 0x0D = 13 bytes long: 2 + 4 for "type" and 2 + 5 for "event". The empty
  // one is still written, with 4 bytes for two keys and two zero lengths. The unset
  // payload_encoding and log_id_new leave no trace.
  const std::string expected =
      bytes({0x08, 0xAC, 0x02, 0x10, 0x01, 0x18}) + repeat(0xFF, 9) + bytes({0x01, 0x20, 0x01}) +
      bytes({0x2A, 0x0D, 0x0A, 0x04}) + "type" + bytes({0x12, 0x05}) + "event" +
      bytes({0x2A, 0x04, 0x0A, 0x00, 0x12, 0x00}) + bytes({0x3A, 0x01, 't', 0x42, 0x02, '{', '}'});
  EXPECT_EQ(f.encode(), expected);
}

TEST(FrameEncode, OptionalTextAndBytesOnlyWhenNonEmpty) {
  // Fields 6 and 9 are set, with keys 0x32 and 0x4A. Fields 7 and 8 between them are empty and
  // must add nothing.
  Frame f;
  f.payload_encoding = "gzip";
  f.log_id_new = "n";
  EXPECT_EQ(f.encode(), bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00, 0x32, 0x04}) +
                            "gzip" + bytes({0x4A, 0x01, 'n'}));
}

std::vector<Frame> sample_frames() {
  std::vector<Frame> frames;
  frames.push_back(Frame{});
  frames.push_back(Frame::ping(-5));
  Frame event;
  // Limits of each scalar: the two unsigned values and the negative service take ten varint bytes,
  // the largest int32 takes five.
  event.seq_id = std::numeric_limits<std::uint64_t>::max();
  event.log_id = std::uint64_t{1} << 63;
  event.service = std::numeric_limits<std::int32_t>::min();
  event.method = std::numeric_limits<std::int32_t>::max();
  // Repeated keys and the empty header must survive in order. The 300-byte key makes the embedded
  // message 1 + 2 + 300 + 2 = 305 bytes, so both its own length and the key's need two bytes.
  event.headers = {{"type", "event"}, {"sum", "2"},  {"sum", "9"},
                   {"", ""},          {"中文", "ü"}, {std::string(300, 'k'), ""}};
  event.payload_encoding = "json";
  event.payload_type = "event";
  // Zero bytes and a final 0xFF would be lost or changed if the payload were treated as a C string
  // or as text.
  event.payload = std::string(70000, '\0') + "\xFF";
  event.log_id_new = "🙂";
  frames.push_back(event);
  return frames;
}

// Holds only for frames whose text members are valid UTF-8, as they are in the samples: decode()
// repairs the rest, and the result would then differ.
TEST(FrameEncode, DecodingWhatWasEncodedGivesTheSameFrame) {
  for (const Frame& f : sample_frames()) {
    const auto r = Frame::decode(f.encode());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, f);
  }
}

TEST(FrameEncode, NegativeServiceTakesTenVarintBytes) {
  Frame f;
  f.service = -1;
  const std::string out = f.encode();
  // seq_id and log_id are zero and take two bytes each, so the service key sits at offset 4,
  // followed by its ten value bytes.
  EXPECT_EQ(out.substr(4, 11), bytes({0x18}) + repeat(0xFF, 9) + bytes({0x01}));
}

TEST(FrameHeader, FirstExactMatch) {
  Frame f;
  // The key must match in case and in full length, so "TYPE" and "typ" find nothing.
  f.headers = {{"Type", "x"}, {"type", "event"}, {"type", "ping"}};
  EXPECT_EQ(f.header("type"), "event");
  EXPECT_EQ(f.header("Type"), "x");
  EXPECT_EQ(f.header("TYPE"), std::nullopt);
  EXPECT_EQ(f.header("typ"), std::nullopt);

  f.headers = {{"message_id", ""}};
  // Present but empty, which must not be mistaken for a missing header.
  EXPECT_EQ(f.header("message_id"), "");
}

TEST(FrameHeaderInt, ParsesTheFirstMatchOnly) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The fallback in this table is 1, which none of the parsable rows yields, so a 1 can only come
  // from a refused value. Numbers one past either end of the 64-bit range fall back rather than
  // clamp, and so do surrounding spaces, other notations and non-ASCII digits.
  const std::vector<std::pair<std::string, std::int64_t>> values = {
      {"3", 3},
      {"+7", 7},
      {"007", 7},
      {"-12", -12},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"9223372036854775808", 1},
      {"-9223372036854775809", 1},
      {"", 1},
      {"+", 1},
      {"-", 1},
      {" 7", 1},
      {"7 ", 1},
      {"0x10", 1},
      {"1e3", 1},
      {"٣", 1},
  };
  for (const auto& [value, expected] : values) {
    Frame f;
    f.headers = {{"sum", value}};
    EXPECT_EQ(f.header_int("sum", 1), expected) << '"' << value << '"';
  }

  // The first "sum" does not parse, and the second, which would, must not be tried in its place.
  Frame f;
  f.headers = {{"sum", "x"}, {"sum", "3"}};
  EXPECT_EQ(f.header_int("sum", 1), 1);
  EXPECT_EQ(f.header_int("seq", -4), -4);
}

TEST(FramePing, ControlFrameWithOneTypeHeader) {
  const Frame p = Frame::ping(42);
  Frame expected;
  expected.service = 42;
  expected.method = 0;
  expected.headers = {{"type", "ping"}};
  EXPECT_EQ(p, expected);
  // 0x2A stands here twice: first as the service value 42, then as the key of the header field.
  // Its length 0x0C is 12, two strings of 4 bytes with 2 bytes of key and length each.
  EXPECT_EQ(p.encode(), bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x2A, 0x20, 0x00, 0x2A, 0x0C, 0x0A,
                               0x04, 't',  'y',  'p',  'e',  0x12, 0x04, 'p',  'i',  'n',  'g'}));
}

TEST(FrameAck, CopiesTheFrameAppendsBizRtAndReplacesThePayload) {
  // Each member gets a value other than its default, so one that ack() failed to copy would show
  // up in the comparison with the copy of `received` below.
  Frame received;
  received.seq_id = 11;
  received.log_id = 22;
  received.service = -3;
  received.method = 1;
  received.headers = {{"type", "event"}, {"biz_rt", "old"}};
  received.payload_encoding = "e";
  received.payload_type = "t";
  received.payload = R"({"schema":"2.0"})";
  received.log_id_new = "n";

  const Frame a = Frame::ack(received, 200, 17);
  Frame expected = received;
  expected.headers.push_back({"biz_rt", "17"});
  expected.payload = R"({"code":200})";
  EXPECT_EQ(a, expected);
  EXPECT_EQ(a.payload.size(), 12u);
  EXPECT_EQ(a.header("biz_rt"), "old");  // the earlier one stays first

  EXPECT_EQ(Frame::ack(received, 0, -250).headers.back(), (Header{"biz_rt", "-250"}));
  EXPECT_EQ(Frame::ack(received, 0, 0).payload, R"({"code":0})");
  // The largest code a uint16 can hold, printed as a number without a sign.
  EXPECT_EQ(Frame::ack(received, 65535, 0).payload, R"({"code":65535})");
  // With no headers to copy, the appended one is the only one.
  EXPECT_EQ(Frame::ack(Frame{}, 200, 0).headers, (std::vector<Header>{{"biz_rt", "0"}}));
}

}  // namespace
}  // namespace lark
