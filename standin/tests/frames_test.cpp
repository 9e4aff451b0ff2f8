/*
 * Checks the binary frame format against bytes written out by hand, then the JSON view of frames,
 * payload splitting, hex, and the building of event payloads. Decoding and encoding are each
 * compared with fixed bytes first, because a round trip alone would also pass if both had the same
 * mistake. The event tests pass ids and time in, so that generated values can be told from given
 * ones.
 */
#include "standin/src/frames.h"

#include <gtest/gtest.h>

#include "standin/src/event_payload.h"

namespace standin {
namespace {

// Takes ints because values above 0x7f, such as 0xff, may not fit a char in a braced list. NUL
// bytes are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Bytes laid out by hand from the frame layout: field numbers and wire types
// must match what clients encode, or nothing else here means anything.
TEST(Frames, DecodesTheWireLayoutByteForByte) {
  // Each tag byte is the field number times 8 plus the wire type: 0x08 is field 1 as a varint,
  // 0x2a field 5 with a length. The first header is 13 bytes (0x0d): 2 + 4 for "type" and 2 + 5
  // for "event".
  const std::string wire =
      bytes({0x08, 0x05, 0x10, 0x07,
             // service -1: a varint of the value sign-extended to 64 bits
             0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x20, 0x01}) +
      bytes({0x2a, 0x0d, 0x0a, 0x04}) + "type" + bytes({0x12, 0x05}) + "event" +
      bytes({0x2a, 0x08, 0x0a, 0x03}) + "sum" + bytes({0x12, 0x01}) + "2" + bytes({0x32, 0x01}) +
      "e" + bytes({0x3a, 0x01}) + "t" + bytes({0x42, 0x02}) + "{}" + bytes({0x4a, 0x02}) + "ab";
  const auto frame = decode_frame(wire);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->seq_id, 5u);
  EXPECT_EQ(frame->log_id, 7u);
  EXPECT_EQ(frame->service, -1);
  EXPECT_EQ(frame->method, 1);
  const std::vector<std::pair<std::string, std::string>> headers = {{"type", "event"},
                                                                    {"sum", "2"}};
  EXPECT_EQ(frame->headers, headers);
  EXPECT_EQ(frame->payload_encoding, "e");
  EXPECT_EQ(frame->payload_type, "t");
  EXPECT_EQ(frame->payload, "{}");
  EXPECT_EQ(frame->log_id_new, "ab");
}

TEST(Frames, EncodesFieldsInTableOrderWithZeroIntegersWritten) {
  Frame pong;
  pong.seq_id = 1;
  pong.log_id = 2;
  pong.service = 3;
  pong.method = 0;
  pong.headers = {{"type", "pong"}};
  // The method's zero is present as "2000", after "1803" for the service. The empty payload,
  // encoding and type are left out, so the frame ends with its header.
  EXPECT_EQ(to_hex(encode_frame(pong)), "08011002180320002a0c0a04747970651204706f6e67");
}

TEST(Frames, RoundTripKeepsHeaderOrderAndBinaryPayload) {
  Frame frame;
  // The largest value needs the longest varint, ten bytes.
  frame.seq_id = UINT64_MAX;
  frame.method = 1;
  // "seq" appears twice on purpose: headers are a list, and a map would lose the second one and
  // the order.
  frame.headers = {{"seq", "1"}, {"sum", "2"}, {"seq", "0"}};
  // 0xff cannot occur in UTF-8, so this payload cannot be shown as text and appears as hex
  // instead.
  frame.payload = bytes({0x00, 0xff, 0x7b});
  const auto back = decode_frame(encode_frame(frame));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq_id, UINT64_MAX);
  EXPECT_EQ(back->headers, frame.headers);
  EXPECT_EQ(back->payload, frame.payload);
  EXPECT_EQ(back->header("seq"), "1");  // the first match

  const auto shown = frame_json(*back);
  EXPECT_EQ(shown["payload_hex"], "00ff7b");
  EXPECT_FALSE(shown.contains("payload"));
  // Headers are shown as pairs, not as an object, which keeps the repeated name.
  EXPECT_EQ(shown["headers"][2], Json::array({"seq", "0"}));
}

TEST(Frames, ShowsJsonPayloadsParsedAndUndecodableBytesRefused) {
  Frame ack;
  ack.method = 1;
  ack.headers = {{"type", "event"}};
  ack.payload = R"({"code":200})";
  const auto shown = frame_json(*decode_frame(encode_frame(ack)));
  EXPECT_EQ(shown["type"], "event");
  // The payload's exact text is shown beside its parsed form.
  EXPECT_EQ(shown["payload"], R"({"code":200})");
  EXPECT_EQ(shown["payload_json"]["code"], 200);

  EXPECT_FALSE(decode_frame(std::string(11, '\xff')));  // a varint that never ends
}

TEST(Frames, SplitsPayloadsIntoNearlyEqualParts) {
  struct Case {
    std::string payload;
    std::size_t parts;
    std::vector<std::string> expected;
  };
  // Seven bytes in three parts: 7 / 3 is 2 with 1 left over, which goes to the first part, giving
  // 3, 2 and 2. With fewer bytes than parts the last ones are empty, so the number of parts is the
  // one asked for.
  for (const auto& c : std::vector<Case>{{"abcdefg", 3, {"abc", "de", "fg"}},
                                         {"ab", 3, {"a", "b", ""}},
                                         {"x", 1, {"x"}},
                                         {"", 2, {"", ""}}})
    EXPECT_EQ(split_payload(c.payload, c.parts), c.expected) << c.payload << " / " << c.parts;
}

TEST(Frames, HexRoundTripAndRejectsBadDigits) {
  // Digits of either case are read.
  EXPECT_EQ(from_hex("00ff7B"), bytes({0x00, 0xff, 0x7b}));
  // An odd number of digits does not make whole bytes.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(MessageEvent, CarriesExactlyTheMembersGiven) {
  Ids ids;
  // Whatever could be generated is given, so neither a new id nor the time 42 may show up in the
  // result.
  const auto given = Json::parse(R"({
    "text": "hi @_user_1", "sender": "ou_1", "sender_type": "bot", "chat_type": "group",
    "chat_id": "oc_1", "message_id": "om_1", "create_time": "1700000000123",
    "mentions": [{"key": "@_user_1", "name": "Ann"}]})");
  const auto event = message_event(given, ids, 42);
  ASSERT_TRUE(event) << event.error();
  // The text moves into "content", which is a string holding JSON. The whole payload is compared,
  // so an added member fails as well as a missing one.
  const auto expected = Json::parse(R"({
    "header": {"event_type": "im.message.receive_v1"},
    "event": {
      "sender": {"sender_id": {"open_id": "ou_1"}, "sender_type": "bot"},
      "message": {"message_id": "om_1", "chat_id": "oc_1", "chat_type": "group",
                  "message_type": "text", "content": "{\"text\":\"hi @_user_1\"}",
                  "mentions": [{"key": "@_user_1", "name": "Ann"}],
                  "create_time": "1700000000123"}}})");
  EXPECT_EQ(event->payload, expected) << event->payload.dump();
}

TEST(MessageEvent, GeneratesIdsAndLeavesOutMembersGivenAsNull) {
  Ids ids;
  // chat_id is null, which leaves the member out; sender and message_id are absent, which makes
  // new ones.
  const auto event =
      message_event(Json{{"text", "x"}, {"chat_id", nullptr}, {"create_time", 5}}, ids, 1234);
  ASSERT_TRUE(event) << event.error();
  const auto& message = event->payload["event"]["message"];
  EXPECT_FALSE(message.contains("chat_id"));
  EXPECT_FALSE(message.contains("mentions"));
  EXPECT_EQ(message["create_time"], 5);  // any JSON passes through, numbers included
  EXPECT_EQ(message["chat_type"], "p2p");
  EXPECT_EQ(message["message_id"].get<std::string>().substr(0, 3), "om_");
  // "om_" and 32 more characters.
  EXPECT_EQ(message["message_id"].get<std::string>().size(), 35u);
  EXPECT_EQ(
      event->payload["event"]["sender"]["sender_id"]["open_id"].get<std::string>().substr(0, 3),
      "ou_");
  EXPECT_EQ(event->payload["event"]["sender"]["sender_type"], "user");

  const auto dated = message_event(Json{{"text", "x"}}, ids, 1234);
  // With no create_time given, the time passed in is used, written as a string.
  EXPECT_EQ(dated->payload["event"]["message"]["create_time"], "1234");
  EXPECT_EQ(dated->payload["event"]["message"]["chat_id"].get<std::string>().substr(0, 3), "oc_");
}

TEST(MessageEvent, RefusesRequestsWithoutText) {
  Ids ids;
  // Without a message_type the message is a text message and needs "text" as a string.
  EXPECT_FALSE(message_event(Json::object(), ids, 0));
  EXPECT_FALSE(message_event(Json{{"text", 5}}, ids, 0));
  // Another message type brings its own "content", which is passed on unchanged.
  const auto image = message_event(Json{{"message_type", "image"}, {"content", "{}"}}, ids, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->payload["event"]["message"]["content"], "{}");
}

TEST(OtherEvent, WrapsTypedEventsAndSendsPayloadsAsGiven) {
  EXPECT_EQ(*other_event_payload(Json{{"event_type", "im.chat.member.bot.added_v1"}}),
            R"({"header":{"event_type":"im.chat.member.bot.added_v1"},"event":{}})");
  // payload_text is sent exactly as given, so a test can send something that is not JSON.
  EXPECT_EQ(*other_event_payload(Json{{"payload_text", "not json"}}), "not json");
  EXPECT_EQ(*other_event_payload(Json{{"payload", {{"a", 1}}}}), R"({"a":1})");
  // An event body without its event_type is refused.
  EXPECT_FALSE(other_event_payload(Json{{"event", Json::object()}}));
}

}  // namespace
}  // namespace standin
