// The hand-written codec against Google's protobuf runtime, compiled from our
// own .proto of the frame: what one writes the other must read back with the
// same values, in both directions.
#include <gtest/gtest.h>

#include <limits>

#include "frame.pb.h"
#include "lark/wire/frame.h"

namespace lark {
namespace {

using namespace std::string_literals;

// Calls the setter for each member, defaults included. A member added to Frame needs a line here
// and in from_pb, or its non-default values get lost in the conversion and the comparisons fail.
pb::Frame to_pb(const Frame& f) {
  pb::Frame out;
  out.set_seq_id(f.seq_id);
  out.set_log_id(f.log_id);
  out.set_service(f.service);
  out.set_method(f.method);
  for (const Header& h : f.headers) {
    pb::Header* added = out.add_headers();
    added->set_key(h.key);
    added->set_value(h.value);
  }
  out.set_payload_encoding(f.payload_encoding);
  out.set_payload_type(f.payload_type);
  out.set_payload(f.payload);
  out.set_log_id_new(f.log_id_new);
  return out;
}

// Converts back so that the tests can compare with Frame's own operator==, which includes the
// order of headers.
Frame from_pb(const pb::Frame& p) {
  Frame out;
  out.seq_id = p.seq_id();
  out.log_id = p.log_id();
  out.service = p.service();
  out.method = p.method();
  for (const pb::Header& h : p.headers())
    out.headers.push_back({h.key(), h.value()});
  out.payload_encoding = p.payload_encoding();
  out.payload_type = p.payload_type();
  out.payload = p.payload();
  out.log_id_new = p.log_id_new();
  return out;
}

struct Case {
  std::string name;
  Frame frame;
};

// Built afresh on each call. The event frame must stay at index 2, where the unknown-field test
// picks it up.
std::vector<Case> frames() {
  std::vector<Case> cases;
  cases.push_back({"all defaults", Frame{}});
  cases.push_back({"ping with a negative service", Frame::ping(-1)});

  Frame event;
  event.seq_id = 7;
  event.log_id = 7251939394283;
  event.service = 33554678;
  event.method = 1;
  event.headers = {{"type", "event"},
                   {"message_id", "4f1c2a9e-5b7d-4c1e-9a3b-0d2e6f8a1b3c"},
                   {"sum", "1"},
                   {"seq", "0"},
                   {"trace_id", "9c6e0d3f7a2b4e18"},
                   {"handler", "im"}};
  event.payload = R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{}})";
  cases.push_back({"event frame", event});

  Frame ack = Frame::ack(event, 200, 3);
  cases.push_back({"acknowledgement", ack});

  Frame extremes;
  // All 64 bits set fills a ten-byte varint; 1 << 63 has its only bit in the tenth byte.
  extremes.seq_id = std::numeric_limits<std::uint64_t>::max();
  extremes.log_id = std::uint64_t{1} << 63;
  extremes.service = std::numeric_limits<std::int32_t>::min();
  extremes.method = -1;
  cases.push_back({"big seq ids, negative service and method", extremes});

  Frame empties;
  // Three headers must come back: one with both members empty is still an entry, not an absent
  // one.
  empties.headers = {{"", ""}, {"", "v"}, {"k", ""}};
  empties.method = 1;
  cases.push_back({"empty headers, empty payload", empties});

  Frame text;
  text.headers = {{"名字", "值 ✓"}, {"emoji", "🙂👍"}, {"type", "event"}, {"type", "ping"}};
  text.payload_encoding = "ü";
  text.payload_type = "Ж";
  // The `s` suffix keeps the leading zero byte, at which a plain literal would end. The bytes are
  // not valid UTF-8 and must pass unchanged.
  text.payload = "\x00\xFF\xFE binary \x80"s;
  text.log_id_new = "日志";
  cases.push_back({"UTF-8 text, duplicate keys in order, binary payload", text});

  Frame large;
  large.seq_id = 1;
  // Lengths past one varint byte: 200 takes two, 20000 and the payload's 100000 take three each.
  large.headers = {{std::string(200, 'k'), std::string(20000, 'v')}};
  large.payload = std::string(100000, 'p');
  cases.push_back({"multi-byte lengths", large});
  return cases;
}

TEST(FrameInterop, FramesWrittenByProtobufDecodeToTheSameValues) {
  for (const auto& c : frames()) {
    SCOPED_TRACE(c.name);
    std::string wire;
    // Only values are compared, not bytes, since two correct encoders may differ in which default
    // fields they write.
    ASSERT_TRUE(to_pb(c.frame).SerializeToString(&wire));
    const auto decoded = Frame::decode(wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, c.frame);
  }
}

TEST(FrameInterop, FramesWrittenByTheCodecParseWithProtobufToTheSameValues) {
  for (const auto& c : frames()) {
    SCOPED_TRACE(c.name);
    pb::Frame parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.frame.encode()));
    EXPECT_EQ(from_pb(parsed), c.frame);
    // Nothing we wrote was unknown to the reference.
    EXPECT_TRUE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  }
}

// A sender with a newer schema adds fields of every wire type, before and
// after ours; the codec skips them and still reads the known ones.
TEST(FrameInterop, FieldsUnknownToTheCodecAreSkipped) {
  // The event frame, which has headers and a payload, so the skipping happens next to fields of
  // several kinds.
  pb::Frame reference = to_pb(frames()[2].frame);
  auto* unknown = reference.GetReflection()->MutableUnknownFields(&reference);
  unknown->AddVarint(10, 123456789012345);
  unknown->AddFixed64(11, 0xDEADBEEFCAFEF00D);
  unknown->AddLengthDelimited(12, "future text");
  unknown->AddFixed32(13, 0xCAFEBABE);
  // The one key here longer than a byte: 1000 * 8 = 8000 needs two, while field 13 with type 5
  // gives 109 and fits one.
  unknown->AddVarint(1000, 1);
  std::string wire;
  ASSERT_TRUE(reference.SerializeToString(&wire));
  const auto decoded = Frame::decode(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // Equality with the untouched frame shows that the unknown fields neither leaked into a member
  // nor ended the decode early.
  EXPECT_EQ(*decoded, frames()[2].frame);
}

}  // namespace
}  // namespace lark
