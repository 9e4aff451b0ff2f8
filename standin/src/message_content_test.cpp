#include "standin/src/message_content.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "standin/src/event_payload.h"

namespace standin {
namespace {

const EventOrigin kContentOrigin{"cli_a1b2c3d4e5f60718", "2ed263bf32cf1651", "v-token"};

// The message member of the event pushed with `given`.
Json message_of(const Json& given, Ids& ids) {
  const auto event = message_event(given, kContentOrigin, ids, 1);
  EXPECT_TRUE(event) << given.dump() << ": " << event.error();
  return event ? event->payload["event"]["message"] : Json();
}

bool platform_key(const std::string& key, const std::string& prefix) {
  static const std::regex kUuidTail(
      "[0-9a-f]{4}_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{11}g");
  return key.rfind(prefix, 0) == 0 && std::regex_match(key.substr(prefix.size()), kUuidTail);
}

// The content with each key checked for the platform's form and replaced by
// "<image>" or "<file>", so that the rest can be compared exactly.
Json with_keys_checked(Json content, std::set<std::string>& keys) {
  if (content.is_array()) {
    for (auto& element : content)
      element = with_keys_checked(element, keys);
  } else if (content.is_object()) {
    for (auto& [name, value] : content.items()) {
      if (name == "image_key" || name == "file_key") {
        const bool image = name == "image_key";
        EXPECT_TRUE(value.is_string() &&
                    platform_key(value.get<std::string>(), image ? "img_v3_" : "file_v3_"))
            << value.dump();
        keys.insert(value.dump());
        value = image ? "<image>" : "<file>";
      } else {
        value = with_keys_checked(value, keys);
      }
    }
  }
  return content;
}

TEST(MessageContent, EveryKindGetsThePlatformsShapeWithFreshKeys) {
  struct Case {
    const char* message_type;
    const char* content;  // keys written as <image> and <file>
    std::size_t keys;
  };
  const std::vector<Case> cases = {
      {"image", R"({"image_key":"<image>"})", 1},
      {"file", R"({"file_key":"<file>","file_name":"report.pdf"})", 1},
      {"audio", R"({"file_key":"<file>","duration":3210})", 1},
      {"media",
       R"({"file_key":"<file>","image_key":"<image>","file_name":"clip.mp4","duration":7250})", 2},
      {"sticker", R"({"file_key":"<file>"})", 1},
      {"merge_forward", R"({"content":"Merged and Forwarded Message"})", 0},
      {"post",
       R"({"title":"Weekly notes","content":[[{"tag":"text","text":"Everything is on track.","style":[]}]]})",
       0},
  };
  Ids ids;
  std::set<std::string> every_key;
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      const auto message = message_of(Json{{"message_type", c.message_type}}, ids);
      EXPECT_EQ(message["message_type"], c.message_type);
      ASSERT_TRUE(message["content"].is_string()) << c.message_type;
      const auto content = parse_json(message["content"].get<std::string>());
      ASSERT_TRUE(content) << message["content"];
      std::set<std::string> keys;
      // Compared as text, so that the members come in the platform's order.
      EXPECT_EQ(with_keys_checked(*content, keys).dump(), c.content) << c.message_type;
      EXPECT_EQ(keys.size(), c.keys) << c.message_type;
      every_key.insert(keys.begin(), keys.end());
    }
  }
  EXPECT_EQ(every_key.size(), 2 * (1 + 1 + 1 + 2 + 1)) << "keys are fresh for every message";
}

TEST(MessageContent, GivenContentIsPlacedAsThePlatformEncodesIt) {
  struct Case {
    const char* name;
    Json given;
    Json content;  // the message's content member; null: left out
  };
  const std::vector<Case> cases = {
      {"an object is encoded, its member order kept",
       Json::parse(R"({"message_type":"post","content":{"title":"Fix","content":[[
           {"tag":"code_block","language":"GO","text":"x := \"1\"\n"}]]}})"),
       R"({"title":"Fix","content":[[{"tag":"code_block","language":"GO","text":"x := \"1\"\n"}]]})"},
      {"an array is encoded", Json::parse(R"({"message_type":"post","content":[1,"a"]})"),
       R"([1,"a"])"},
      {"a string stays verbatim, JSON or not",
       Json::parse(R"({"message_type":"image","content":"{\"image_key\": 5"})"),
       R"({"image_key": 5)"},
      {"other values pass through", Json::parse(R"({"message_type":"file","content":7})"), 7},
      {"content wins over text", Json::parse(R"({"text":"t","content":{"text":"c"}})"),
       R"({"text":"c"})"},
      {"text makes the text content", Json::parse(R"({"text":"say \"hi\" \\ 你好"})"),
       R"({"text":"say \"hi\" \\ 你好"})"},
      {"text goes with any message_type", Json::parse(R"({"text":"t","message_type":"image"})"),
       R"({"text":"t"})"},
      {"null leaves the content out", Json::parse(R"({"message_type":"image","content":null})"),
       nullptr},
  };
  Ids ids;
  for (const auto& c : cases) {
    const auto message = message_of(c.given, ids);
    if (c.content.is_null()) {
      EXPECT_FALSE(message.contains("content")) << c.name;
    } else {
      EXPECT_EQ(message["content"], c.content) << c.name;
    }
  }
}

TEST(MessageContent, RefusesKindsItCannotFillIn) {
  struct Case {
    Json given;
    const char* says;
  };
  const std::vector<Case> cases = {
      {Json::object(), "\"message_type\""},
      {{{"message_type", "text"}}, "a text message needs \"text\""},
      {{{"message_type", "interactive"}}, "no content for interactive messages"},
      {{{"message_type", 5}}, "\"message_type\""},
      {{{"message_type", nullptr}}, "\"message_type\""},
  };
  Ids ids;
  for (const auto& c : cases) {
    const auto event = message_event(c.given, kContentOrigin, ids, 1);
    ASSERT_FALSE(event) << c.given.dump();
    EXPECT_NE(event.error().find(c.says), std::string::npos) << event.error();
  }
}

}  // namespace
}  // namespace standin
