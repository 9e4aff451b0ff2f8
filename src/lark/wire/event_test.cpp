#include "lark/wire/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "lark/wire/content.h"

namespace lark {
namespace {

using json = nlohmann::json;

// A one-to-one text message as the platform delivers it.
json text_event() {
  return json::parse(R"({
    "schema": "2.0",
    "header": {"event_id": "ev_1", "event_type": "im.message.receive_v1", "app_id": "cli_7e57000000000003"},
    "event": {
      "sender": {"sender_id": {"open_id": "ou_U", "union_id": "on_X"}, "sender_type": "user"},
      "message": {
        "message_id": "om_M",
        "chat_id": "oc_C",
        "chat_type": "p2p",
        "message_type": "text",
        "create_time": "1700000000123",
        "content": "{\"text\":\"hi @_user_1\"}",
        "mentions": [{"key": "@_user_1", "id": {"open_id": "ou_A"}, "name": "Ann"}]
      }
    }
  })");
}

json changed(const char* pointer, json value) {
  json e = text_event();
  e[json::json_pointer(pointer)] = std::move(value);
  return e;
}

json without(const char* parent, const char* member) {
  json e = text_event();
  e[json::json_pointer(parent)].erase(member);
  return e;
}

TEST(ParseMessageEvent, ATextMessage) {
  const auto in = parse_message_event(text_event());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->body, channel::Body{channel::Text{"hi @Ann"}});
  EXPECT_EQ(in->from.id, "ou_U");
  EXPECT_EQ(in->from.display, std::nullopt);
  EXPECT_FALSE(in->from.is_group);
  EXPECT_EQ(in->platform_id, "om_M");
  EXPECT_EQ(in->at, 1700000000);
  EXPECT_FALSE(in->from_me);
}

TEST(ParseMessageEvent, GroupMessagesAreFromChatAndSender) {
  const auto in = parse_message_event(changed("/event/message/chat_type", "group"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->from.id, "oc_C:ou_U");
  EXPECT_TRUE(in->from.is_group);

  for (const json& other : {json("Group"), json("topic"), json(1), json(nullptr)}) {
    const auto one = parse_message_event(changed("/event/message/chat_type", other));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->from.id, "ou_U");
    EXPECT_FALSE(one->from.is_group);
  }
  const auto absent = parse_message_event(without("/event/message", "chat_type"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->from.id, "ou_U");
}

TEST(ParseMessageEvent, EventsThatAreNotRecordedTextMessages) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"another event type", changed("/header/event_type", "im.message.read_v1")},
      {"event type in other case", changed("/header/event_type", "IM.MESSAGE.RECEIVE_V1")},
      {"event type not a string", changed("/header/event_type", 1)},
      {"no header", without("", "header")},
      {"header not an object", changed("/header", json::array({"im.message.receive_v1"}))},
      {"message type not a string", changed("/event/message/message_type", 3)},
      {"no message type", without("/event/message", "message_type")},
      {"no event", without("", "event")},
      {"no message", without("/event", "message")},
      {"message not an object", changed("/event/message", "text")},
      {"content not a string", changed("/event/message/content", json{{"text", "hi"}})},
      {"content not JSON", changed("/event/message/content", "hi there")},
      {"content JSON but text a number", changed("/event/message/content", R"({"text":5})")},
      {"content without text", changed("/event/message/content", R"({"title":"t"})")},
      {"content an array", changed("/event/message/content", R"(["text"])")},
      {"no sender", without("/event", "sender")},
      {"no open id", without("/event/sender/sender_id", "open_id")},
      {"open id not a string", changed("/event/sender/sender_id/open_id", 7)},
      {"no chat id", without("/event/message", "chat_id")},
      {"no chat id in a group",
       [] {
         json e = changed("/event/message/chat_type", "group");
         e["event"]["message"].erase("chat_id");
         return e;
       }()},
      {"no message id", without("/event/message", "message_id")},
      {"message id not a string", changed("/event/message/message_id", 12)},
      {"not an object at all", json::array()},
      {"null", json(nullptr)},
  };
  for (const auto& [name, event] : cases) {
    EXPECT_EQ(parse_message_event(event), std::nullopt) << name;
  }
}

TEST(ParseMessageEvent, OtherKindsCarryTypeAttachmentsParentAndThread) {
  json e = changed("/event/message/message_type", "file");
  e["event"]["message"]["content"] = R"({"file_key":"file_v3_k","file_name":"a.pdf"})";
  e["event"]["message"]["parent_id"] = "om_parent";
  e["event"]["message"]["root_id"] = "om_root";
  e["event"]["message"]["thread_id"] = "omt_thread";
  const auto in = parse_message_event(e);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->type, "file");
  EXPECT_EQ(in->body, channel::Body{channel::Text{"[file a.pdf file_v3_k]"}});
  EXPECT_EQ(in->attachments, (std::vector<channel::Attachment>{{"file", "file_v3_k", "a.pdf"}}));
  EXPECT_EQ(in->reply_to, "om_parent");
  EXPECT_EQ(in->thread, "omt_thread");
}

TEST(ParseMessageEvent, ARootWithoutAThreadIsNoThreadAndEmptyIdsAreNone) {
  json e = text_event();
  e["event"]["message"]["root_id"] = "om_root";
  e["event"]["message"]["parent_id"] = "";
  e["event"]["message"]["thread_id"] = "";
  const auto in = parse_message_event(e);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->type, "text");
  EXPECT_EQ(in->reply_to, std::nullopt);
  EXPECT_EQ(in->thread, std::nullopt);
  EXPECT_TRUE(in->attachments.empty());
}

TEST(ParseMessageEvent, EmptyTextsAreAccepted) {
  json e = changed("/event/message/content", R"({"text":""})");
  e["event"]["message"]["chat_id"] = "";
  e["event"]["message"]["message_id"] = "";
  e["event"]["sender"]["sender_id"]["open_id"] = "";
  const auto in = parse_message_event(e);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->body, channel::Body{channel::Text{""}});
  EXPECT_EQ(in->platform_id, "");
}

TEST(ParseMessageEvent, TextIsTakenAsItIs) {
  const auto in =
      parse_message_event(changed("/event/message/content", R"({"text":"  two\nlines  "})"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->body, channel::Body{channel::Text{"  two\nlines  "}});
}

TEST(ParseMessageEvent, CreateTimeInMillisecondsTruncatedTowardZero) {
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {"1700000000999", 1700000000},
      {"-1500", -1},
      {"+2000", 2},
      {"999", 0},
      {"9223372036854775807", 9223372036854775},
      {"9223372036854775808", 0},
      {"", 0},
      {"12a", 0},
      {" 1000", 0},
      {"1.5e3", 0},
      {1700000000999, 0},  // a number, not a string
      {nullptr, 0},
  };
  for (const auto& [value, expected] : cases) {
    const auto in = parse_message_event(changed("/event/message/create_time", value));
    ASSERT_TRUE(in.has_value()) << value;
    EXPECT_EQ(in->at, expected) << value;
  }
  const auto absent = parse_message_event(without("/event/message", "create_time"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->at, 0);
}

TEST(ParseMessageEvent, OnlyTheBotSenderTypeIsFromMe) {
  for (const auto& [value, expected] : std::vector<std::pair<json, bool>>{
           {"bot", true}, {"user", false}, {"Bot", false}, {true, false}}) {
    const auto in = parse_message_event(changed("/event/sender/sender_type", value));
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->from_me, expected) << value;
  }
  const auto absent = parse_message_event(without("/event/sender", "sender_type"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->from_me);
}

struct MentionCase {
  std::string name;
  std::string text;
  json mentions;  // null stands for absent
  std::string expected;
};

TEST(ResolveMentions, Table) {
  const json ann = {{"key", "@_user_1"}, {"name", "Ann"}};
  const std::vector<MentionCase> cases = {
      {"absent", "hi @_user_1", nullptr, "hi @_user_1"},
      {"one placeholder", "hi @_user_1", json::array({ann}), "hi @Ann"},
      {"every occurrence", "@_user_1 and @_user_1", json::array({ann}), "@Ann and @Ann"},
      {"an object instead of an array", "hi @_user_1", ann, "hi @_user_1"},
      {"elements without a string name or key are skipped", "hi @_user_1",
       json::array({{{"key", "@_user_1"}},
                    {{"key", "@_user_1"}, {"name", 3}},
                    {{"name", "Bob"}},
                    "x",
                    ann}),
       "hi @Ann"},
      {"applied in order, each to the previous output", "A B",
       json::array({{{"key", "A"}, {"name", "xBx"}}, {{"key", "B"}, {"name", "yAy"}}}),
       "@x@yAyx @yAy"},
      {"left to right without overlap", "aaaa", json::array({{{"key", "aa"}, {"name", "b"}}}),
       "@b@b"},
      {"an empty key goes before every character and at the end", "hé",
       json::array({{{"key", ""}, {"name", "N"}}}), "@Nh@Né@N"},
      {"an empty key on an empty text", "", json::array({{{"key", ""}, {"name", "N"}}}), "@N"},
      {"an empty name leaves the at sign", "x K", json::array({{{"key", "K"}, {"name", ""}}}),
       "x @"},
      {"no match", "hello", json::array({ann}), "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_mentions(c.text, c.mentions.is_null() ? nullptr : &c.mentions), c.expected);
  }
}

// A name that contains its own placeholder doubles the text each time it is
// applied; the text stops growing at a mebibyte instead of exhausting memory.
TEST(ResolveMentions, SelfReferentialNamesCannotGrowTheTextWithoutBound) {
  json mentions = json::array();
  for (int i = 0; i < 24; ++i)
    mentions.push_back({{"key", "a"}, {"name", "aa"}});
  const std::string out = resolve_mentions("a", &mentions);
  EXPECT_LE(out.size(), std::size_t{1} << 20);
  EXPECT_GT(out.size(), std::size_t{1} << 19);  // it did grow up to the limit

  json empty_keys = json::array();
  for (int i = 0; i < 24; ++i)
    empty_keys.push_back({{"key", ""}, {"name", "x"}});
  EXPECT_LE(resolve_mentions("some text", &empty_keys).size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace lark
