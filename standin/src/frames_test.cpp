/*
 * Checks the frame codec and the builders of event payloads by comparing their output with
 * literals written by hand. The frame tests go from raw bytes to fields, from fields to hex, and
 * through a full round trip. The event tests pass partial JSON requests together with a fixed
 * origin, an id source and a clock value, and look at the envelope that comes back. Each event
 * test has an id source of its own and shares it between its calls, which the tests of lasting
 * sender ids depend on.
 */
#include "standin/src/frames.h"

#include <gtest/gtest.h>

#include "standin/src/event_payload.h"

namespace standin {
namespace {

// Takes ints so that values above 0x7f can stand in the braces as plain hex literals; as chars
// they would be narrowing errors where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Bytes laid out by hand from the frame layout: field numbers and wire types
// must match what clients encode, or nothing else here means anything.
TEST(Frames, DecodesTheWireLayoutByteForByte) {
  // A tag byte is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, 0x2a
  // is field 5 with a length. Each header is a nested message, so its length covers its own tags:
  // 0x0d is 13, made of 2 + 4 bytes for "type" and 2 + 5 for "event". Changing a text here means
  // changing both lengths.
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
  // The pair 20 00 is method 0 written out although it is zero. The unset strings and the empty
  // payload add no bytes, so the output ends with the header, whose length 0c is 6 for "type" plus
  // 6 for "pong".
  EXPECT_EQ(to_hex(encode_frame(pong)), "08011002180320002a0c0a04747970651204706f6e67");
}

TEST(Frames, RoundTripKeepsHeaderOrderAndBinaryPayload) {
  Frame frame;
  // The largest value needs all 64 bits, so a narrower type anywhere on the way would show.
  frame.seq_id = UINT64_MAX;
  frame.method = 1;
  // The repeated "seq" key checks that headers stay an ordered list; a map would drop one of the
  // two or reorder them.
  frame.headers = {{"seq", "1"}, {"sum", "2"}, {"seq", "0"}};
  // The zero byte would cut the payload short if it were handled as a C string, and 0xff occurs
  // nowhere in UTF-8, which forces the hex form checked below.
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
  EXPECT_EQ(shown["headers"][2], Json::array({"seq", "0"}));
}

TEST(Frames, ShowsJsonPayloadsParsedAndUndecodableBytesRefused) {
  Frame ack;
  ack.method = 1;
  ack.headers = {{"type", "event"}};
  ack.payload = R"({"code":200})";
  const auto shown = frame_json(*decode_frame(encode_frame(ack)));
  EXPECT_EQ(shown["type"], "event");
  // The text stays next to the parsed form, so the exact bytes sent can still be compared.
  EXPECT_EQ(shown["payload"], R"({"code":200})");
  EXPECT_EQ(shown["payload_json"]["code"], 200);

  // Eleven bytes, because a varint may take at most ten and every 0xff says that another byte
  // follows.
  EXPECT_FALSE(decode_frame(std::string(11, '\xff')));  // a varint that never ends
}

TEST(Frames, SplitsPayloadsIntoNearlyEqualParts) {
  struct Case {
    std::string payload;
    std::size_t parts;
    std::vector<std::string> expected;
  };
  // Seven bytes in three parts give 7 / 3 = 2 each with 1 left over, which goes to the first. Two
  // bytes in three parts give 0 each with 2 left over, so the last part is empty. An empty payload
  // still yields as many parts as were asked for.
  for (const auto& c : std::vector<Case>{{"abcdefg", 3, {"abc", "de", "fg"}},
                                         {"ab", 3, {"a", "b", ""}},
                                         {"x", 1, {"x"}},
                                         {"", 2, {"", ""}}})
    EXPECT_EQ(split_payload(c.payload, c.parts), c.expected) << c.payload << " / " << c.parts;
}

TEST(Frames, HexRoundTripAndRejectsBadDigits) {
  // Digits are accepted in either case; an odd number of digits and characters outside the hex
  // range are refused.
  EXPECT_EQ(from_hex("00ff7B"), bytes({0x00, 0xff, 0x7b}));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

// Set by position: these come back in the envelopes as app_id, tenant_key and token, in that
// order.
const EventOrigin kOrigin{"cli_a1b2c3d4e5f60718", "2ed263bf32cf1651", "v-token"};

TEST(MessageEvent, CarriesThePlatformsEnvelopeWithTheMembersGiven) {
  Ids ids;
  const auto given = Json::parse(R"({
    "text": "hi @_user_1", "sender": "ou_1", "sender_type": "bot", "chat_type": "group",
    "chat_id": "oc_1", "message_id": "om_1", "create_time": "1700000000123",
    "root_id": "om_0", "parent_id": "om_0", "thread_id": "omt_1", "event_id": "ev1",
    "sender_union_id": "on_1", "sender_user_id": "u1",
    "mentions": [{"key": "@_user_1", "name": "Ann",
                  "id": {"open_id": "ou_ann", "union_id": "on_ann", "user_id": "ann"}}]})");
  // All ids and the creation time are given, so nothing is generated and the whole payload can be
  // compared. The clock value 42 therefore appears nowhere in the result.
  const auto event = message_event(given, kOrigin, ids, 42);
  ASSERT_TRUE(event) << event.error();
  const auto expected = Json::parse(R"({
    "schema": "2.0",
    "header": {"event_id": "ev1", "event_type": "im.message.receive_v1",
               "create_time": "1700000000123", "token": "v-token",
               "app_id": "cli_a1b2c3d4e5f60718", "tenant_key": "2ed263bf32cf1651"},
    "event": {
      "sender": {"sender_id": {"open_id": "ou_1", "union_id": "on_1", "user_id": "u1"},
                 "sender_type": "bot", "tenant_key": "2ed263bf32cf1651"},
      "message": {"message_id": "om_1", "root_id": "om_0", "parent_id": "om_0",
                  "thread_id": "omt_1", "create_time": "1700000000123", "chat_id": "oc_1",
                  "chat_type": "group", "message_type": "text",
                  "content": "{\"text\":\"hi @_user_1\"}",
                  "mentions": [{"key": "@_user_1",
                                "id": {"open_id": "ou_ann", "union_id": "on_ann",
                                       "user_id": "ann"},
                                "name": "Ann", "tenant_key": "2ed263bf32cf1651"}]}}})");
  EXPECT_EQ(event->payload, expected) << event->payload.dump();
  // Member order as the platform writes it.
  EXPECT_EQ(event->payload.dump(), expected.dump());
  EXPECT_EQ(event->event_id, "ev1");
}

TEST(MessageEvent, GeneratesIdsAndLeavesOutMembersGivenAsNull) {
  Ids ids;
  // Null and absent differ: a null root_id is left out, while parent_id, not mentioned at all,
  // gets its default of an empty string.
  const auto event = message_event(
      Json{{"text", "x"}, {"chat_id", nullptr}, {"create_time", 5}, {"root_id", nullptr}}, kOrigin,
      ids, 1234);
  ASSERT_TRUE(event) << event.error();
  const auto& message = event->payload["event"]["message"];
  EXPECT_FALSE(message.contains("chat_id"));
  EXPECT_FALSE(message.contains("root_id"));
  EXPECT_FALSE(message.contains("mentions"));
  EXPECT_FALSE(message.contains("thread_id"));
  EXPECT_EQ(message["parent_id"], "");
  EXPECT_EQ(message["create_time"], 5);  // any JSON passes through, numbers included
  EXPECT_EQ(event->payload["header"]["create_time"], 5);
  EXPECT_EQ(message["chat_type"], "p2p");
  EXPECT_EQ(message["message_id"].get<std::string>().substr(0, 3), "om_");
  // Three characters of prefix plus 32 generated ones; the event id below has no prefix and so has
  // 32.
  EXPECT_EQ(message["message_id"].get<std::string>().size(), 35u);
  const auto& sender_id = event->payload["event"]["sender"]["sender_id"];
  EXPECT_EQ(sender_id["open_id"].get<std::string>().substr(0, 3), "ou_");
  EXPECT_EQ(sender_id["union_id"].get<std::string>().substr(0, 3), "on_");
  EXPECT_EQ(sender_id["user_id"].get<std::string>().size(), 8u);
  EXPECT_EQ(event->payload["event"]["sender"]["sender_type"], "user");
  EXPECT_EQ(event->payload["header"]["event_id"].get<std::string>().size(), 32u);

  // Without a create_time the clock argument is used, written as a string in both the header and
  // the message.
  const auto dated = message_event(Json{{"text", "x"}}, kOrigin, ids, 1234);
  EXPECT_EQ(dated->payload["event"]["message"]["create_time"], "1234");
  EXPECT_EQ(dated->payload["header"]["create_time"], "1234");
  EXPECT_EQ(dated->payload["event"]["message"]["chat_id"].get<std::string>().substr(0, 3), "oc_");
  EXPECT_NE(dated->payload["header"]["event_id"], event->payload["header"]["event_id"]);

  // A null sender removes the whole sender_id object, and a null tenant_key disappears from the
  // sender and the header alike.
  const auto bare = message_event(
      Json{{"text", "x"}, {"sender", nullptr}, {"event_type", nullptr}, {"tenant_key", nullptr}},
      kOrigin, ids, 1);
  EXPECT_FALSE(bare->payload["event"]["sender"].contains("sender_id"));
  EXPECT_FALSE(bare->payload["event"]["sender"].contains("tenant_key"));
  EXPECT_FALSE(bare->payload["header"].contains("event_type"));
  EXPECT_FALSE(bare->payload["header"].contains("tenant_key"));
}

TEST(MessageEvent, OneSenderKeepsItsIdsAcrossEvents) {
  Ids ids;
  // Returns a copy, since the deduced return type drops the reference; the event it is read from
  // is a temporary that ends with the statement.
  const auto ids_of = [&](const char* sender) {
    return message_event(Json{{"text", "x"}, {"sender", sender}}, kOrigin, ids, 1)
        ->payload["event"]["sender"]["sender_id"];
  };
  EXPECT_EQ(ids_of("ou_ann"), ids_of("ou_ann"));
  EXPECT_NE(ids_of("ou_ann")["union_id"], ids_of("ou_bob")["union_id"]);
  EXPECT_NE(ids_of("ou_ann")["user_id"], ids_of("ou_bob")["user_id"]);
}

TEST(MessageEvent, CompletesMentionsMemberByMember) {
  Ids ids;
  // The first mention lacks its ids and tenant key, the second lacks its key and name and has
  // nulls to leave out, and the third is no object and must pass through unchanged.
  const auto event =
      message_event(Json::parse(R"({"text": "@_user_1 @_user_2 @_user_3", "mentions": [
        {"key": "@_user_1", "name": "Bot"},
        {"id": {"open_id": "ou_x", "user_id": null}, "tenant_key": null},
        "not an object"]})"),
                    kOrigin, ids, 1);
  ASSERT_TRUE(event) << event.error();
  const auto& mentions = event->payload["event"]["message"]["mentions"];
  ASSERT_EQ(mentions.size(), 3u);
  EXPECT_EQ(mentions[0]["key"], "@_user_1");
  EXPECT_EQ(mentions[0]["name"], "Bot");
  EXPECT_EQ(mentions[0]["tenant_key"], kOrigin.tenant_key);
  EXPECT_EQ(mentions[0]["id"]["open_id"].get<std::string>().substr(0, 3), "ou_");
  EXPECT_EQ(mentions[0]["id"]["union_id"].get<std::string>().substr(0, 3), "on_");
  // The missing key is made from the position, so the second mention becomes number 2.
  EXPECT_EQ(mentions[1]["key"], "@_user_2");
  // The same user has the same ids whether it sends or is mentioned.
  const auto as_sender = message_event(Json{{"text", "x"}, {"sender", "ou_x"}}, kOrigin, ids, 1)
                             ->payload["event"]["sender"]["sender_id"];
  // Comparing the whole object also proves that the null user_id was left out and not generated.
  EXPECT_EQ(mentions[1]["id"], (Json{{"open_id", "ou_x"}, {"union_id", as_sender["union_id"]}}));
  EXPECT_FALSE(mentions[1].contains("tenant_key"));
  EXPECT_EQ(mentions[2], "not an object");
}

TEST(MessageEvent, RefusesRequestsWithoutText) {
  Ids ids;
  EXPECT_FALSE(message_event(Json::object(), kOrigin, ids, 0));
  EXPECT_FALSE(message_event(Json{{"text", 5}}, kOrigin, ids, 0));
  // Text is needed only when the request does not bring its own type and content.
  const auto image =
      message_event(Json{{"message_type", "image"}, {"content", "{}"}}, kOrigin, ids, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->payload["event"]["message"]["content"], "{}");
}

TEST(OtherEvent, WrapsTypedEventsAndSendsPayloadsAsGiven) {
  Ids ids;
  const auto wrapped = other_event_payload(
      Json{{"event_type", "im.chat.member.bot.added_v1"}, {"event_id", "ev9"}}, kOrigin, ids, 77);
  ASSERT_TRUE(wrapped) << wrapped.error();
  // The payload is a string here, so member order and spacing are part of the comparison.
  EXPECT_EQ(
      wrapped->payload,
      R"({"schema":"2.0","header":{"event_id":"ev9","event_type":"im.chat.member.bot.added_v1",)"
      R"("create_time":"77","token":"v-token","app_id":"cli_a1b2c3d4e5f60718",)"
      R"("tenant_key":"2ed263bf32cf1651"},"event":{}})");
  EXPECT_EQ(wrapped->event_id, "ev9");
  const auto generated =
      other_event_payload(Json{{"event_type", "im.chat.updated_v1"}}, kOrigin, ids, 77);
  // The id returned beside the payload must be the one inside it, also when it was generated.
  EXPECT_EQ(Json::parse(generated->payload)["header"]["event_id"], generated->event_id);
  // Text given as payload_text goes out untouched, even when it is not JSON.
  EXPECT_EQ(other_event_payload(Json{{"payload_text", "not json"}}, kOrigin, ids, 0)->payload,
            "not json");
  EXPECT_EQ(other_event_payload(Json{{"payload", {{"a", 1}}}}, kOrigin, ids, 0)->payload,
            R"({"a":1})");
  // An event body alone is refused, because nothing says which event_type to put in the header.
  EXPECT_FALSE(other_event_payload(Json{{"event", Json::object()}}, kOrigin, ids, 0));
}

}  // namespace
}  // namespace standin
