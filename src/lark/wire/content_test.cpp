#include "lark/wire/content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lark {
namespace {

using json = nlohmann::json;
using channel::Attachment;

const json kMentions = json::parse(R"([{"key":"@_user_1","id":{"open_id":"ou_A"},"name":"Ann"}])");

std::string post_of(const json& paragraphs, std::string_view title = "") {
  return json{{"title", title}, {"content", paragraphs}}.dump();
}

struct PostCase {
  const char* name;
  json paragraphs;
  std::string expected;
};

TEST(FlattenPost, EachElementKind) {
  const std::vector<PostCase> cases = {
      {"text", json::parse(R"([[{"tag":"text","text":"plain","style":["bold"]}]])"), "plain"},
      {"link with a title",
       json::parse(R"([[{"tag":"a","text":"docs","href":"https://d.example"}]])"),
       "docs (https://d.example)"},
      {"link titled by its address",
       json::parse(R"([[{"tag":"a","text":"https://d.example","href":"https://d.example"}]])"),
       "https://d.example"},
      {"link without a title", json::parse(R"([[{"tag":"a","href":"https://d.example"}]])"),
       "https://d.example"},
      {"mention resolved", json::parse(R"([[{"tag":"at","user_id":"@_user_1","user_name":"x"}]])"),
       "@Ann"},
      {"mention by its own name",
       json::parse(R"([[{"tag":"at","user_id":"@_user_9","user_name":"Bo"}]])"), "@Bo"},
      {"mention unresolved", json::parse(R"([[{"tag":"at","user_id":"@_user_9"}]])"), "@_user_9"},
      {"mention of everyone", json::parse(R"([[{"tag":"at","user_id":"all"}]])"), "@all"},
      {"emotion", json::parse(R"([[{"tag":"emotion","emoji_type":"SMILE"}]])"), ":SMILE:"},
      {"rule",
       json::parse(R"([[{"tag":"text","text":"a"},{"tag":"hr"},{"tag":"text","text":"b"}]])"),
       "a\n---\nb"},
      {"code block",
       json::parse(R"([[{"tag":"code_block","language":"GO","text":"x := 1\n\ty()\n"}]])"),
       "```GO\nx := 1\n\ty()\n```"},
      {"code block without a final newline or language",
       json::parse(R"([[{"tag":"code_block","text":"a  \"b\""}]])"), "```\na  \"b\"\n```"},
      {"code block amid words",
       json::parse(
           R"([[{"tag":"text","text":"see "},{"tag":"code_block","language":"sh","text":"ls\n"},{"tag":"text","text":" ok"}]])"),
       "see \n```sh\nls\n```\n ok"},
      {"image", json::parse(R"([[{"tag":"img","image_key":"img_v3_1","width":300}]])"),
       "[image img_v3_1]"},
      {"video", json::parse(R"([[{"tag":"media","file_key":"file_v3_2","image_key":"img_v3_3"}]])"),
       "[video file_v3_2]"},
      {"unknown tag with text", json::parse(R"([[{"tag":"sparkle","text":"kept"}]])"), "kept"},
      {"unknown tag without text",
       json::parse(R"([[{"tag":"sparkle"},{"tag":"text","text":"x"}]])"), "x"},
      {"element not an object", json::parse(R"([[7, "s", {"tag":"text","text":"x"}]])"), "x"},
      {"paragraphs on lines of their own, an empty one kept",
       json::parse(R"([[{"tag":"text","text":"one"}],[],[{"tag":"text","text":"two"}]])"),
       "one\n\ntwo"},
  };
  for (const auto& c : cases) {
    const auto flat = message_content("post", post_of(c.paragraphs), &kMentions);
    ASSERT_TRUE(flat.has_value()) << c.name;
    EXPECT_EQ(flat->body, c.expected) << c.name;
  }
}

TEST(FlattenPost, TheTitleStandsOnItsOwnLine) {
  const auto flat = message_content(
      "post", post_of(json::parse(R"([[{"tag":"text","text":"body"}]])"), "Title"), nullptr);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->body, "Title\nbody");
}

TEST(FlattenPost, ImagesAndVideosBecomeAttachmentsInOrder) {
  const auto flat = message_content(
      "post",
      post_of(json::parse(
          R"([[{"tag":"img","image_key":"img_1"}],[{"tag":"media","file_key":"file_2"},{"tag":"img","image_key":""}]])")),
      nullptr);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->body, "[image img_1]\n[video file_2][image]");
  EXPECT_EQ(flat->attachments, (std::vector<Attachment>{{"image", "img_1", std::nullopt},
                                                        {"video", "file_2", std::nullopt}}));
}

TEST(FlattenPost, TheThreeShapesSendersUse) {
  const json post = {{"title", "T"}, {"content", json::parse(R"([[{"tag":"text","text":"x"}]])")}};
  const std::vector<std::pair<const char*, json>> shapes = {
      {"bare", post},
      {"under a language key", {{"zh_cn", post}}},
      {"under another language key", {{"en_us", post}}},
      {"under post", {{"post", post}}},
      {"under post and a language key", {{"post", {{"ja_jp", post}}}}},
  };
  for (const auto& [name, document] : shapes) {
    const auto flat = message_content("post", document.dump(), nullptr);
    ASSERT_TRUE(flat.has_value()) << name;
    EXPECT_EQ(flat->body, "T\nx") << name;
  }
  const json both = {{"en_us", {{"title", "en"}, {"content", json::array()}}},
                     {"zh_cn", {{"title", "zh"}, {"content", json::array()}}}};
  EXPECT_EQ(message_content("post", both.dump(), nullptr)->body, "zh");
}

TEST(FlattenPost, EmptyAndMalformedPostsArePlaceholders) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty post", post_of(json::array())},
      {"only empty paragraphs", post_of(json::parse("[[],[]]"))},
      {"not JSON", "{\"title\":"},
      {"not an object", "[1,2]"},
      {"no content", R"({"title":"t"})"},
      {"content not a list", R"({"title":"t","content":{"a":1}})"},
      {"a paragraph not a list", R"({"title":"t","content":[[{"tag":"text","text":"x"}],"y"]})"},
      {"under a key that holds no post", R"({"zh_cn":{"title":"t"},"post":[]})"},
  };
  for (const auto& [name, content] : cases) {
    const auto flat = message_content("post", content, nullptr);
    ASSERT_TRUE(flat.has_value()) << name;
    EXPECT_EQ(flat->body, "[post message]") << name;
    EXPECT_TRUE(flat->attachments.empty()) << name;
  }
}

TEST(FlattenPost, AHostilePostStaysWithinTheSizeLimit) {
  const json mentions = json::array({{{"key", "@_user_1"}, {"name", std::string(100'000, 'n')}}});
  json paragraph = json::array();
  for (int i = 0; i < 100; ++i)
    paragraph.push_back({{"tag", "at"}, {"user_id", "@_user_1"}});
  const auto flat = message_content("post", post_of(json::array({paragraph})), &mentions);
  ASSERT_TRUE(flat.has_value());
  EXPECT_LE(flat->body.size(), std::size_t{1} << 20);
  EXPECT_GE(flat->body.size(), std::size_t{500'000});
}

struct KindCase {
  const char* type;
  const char* content;
  std::string body;
  std::vector<Attachment> attachments;
};

TEST(MessageContent, EveryOtherKind) {
  const std::vector<KindCase> cases = {
      {"image", R"({"image_key":"img_v3_1"})", "[image img_v3_1]", {{"image", "img_v3_1", {}}}},
      {"file",
       R"({"file_key":"file_v3_2","file_name":"report q3.pdf"})",
       "[file report q3.pdf file_v3_2]",
       {{"file", "file_v3_2", "report q3.pdf"}}},
      {"file", R"({"file_key":"file_v3_2"})", "[file file_v3_2]", {{"file", "file_v3_2", {}}}},
      {"audio",
       R"({"file_key":"file_v3_3","duration":3999})",
       "[audio 3s file_v3_3]",
       {{"audio", "file_v3_3", {}}}},
      {"audio",
       R"({"file_key":"file_v3_3","duration":999})",
       "[audio 0s file_v3_3]",
       {{"audio", "file_v3_3", {}}}},
      {"audio",
       R"({"file_key":"file_v3_3","duration":-5})",
       "[audio 0s file_v3_3]",
       {{"audio", "file_v3_3", {}}}},
      {"audio",
       R"({"file_key":"file_v3_3","duration":1e300})",
       "[audio 0s file_v3_3]",
       {{"audio", "file_v3_3", {}}}},
      {"media",
       R"({"file_key":"file_v3_4","image_key":"img_v3_5","file_name":"clip.mp4","duration":2000})",
       "[video clip.mp4 file_v3_4]",
       {{"video", "file_v3_4", "clip.mp4"}}},
      {"sticker", R"({"file_key":"file_v3_6"})", "[sticker]", {{"sticker", "file_v3_6", {}}}},
      {"sticker", "not json", "[sticker]", {}},
      {"merge_forward",
       R"({"content":"Merged and Forwarded Message"})",
       "[forwarded messages]",
       {}},
      {"share_chat", R"({"chat_id":"oc_1"})", "[share_chat message]", {}},
      {"interactive", R"({"elements":[]})", "[interactive message]", {}},
      {"image", R"({"file_key":"wrong member"})", "[image message]", {}},
      {"image", "not json", "[image message]", {}},
  };
  for (const auto& c : cases) {
    const auto content = message_content(c.type, c.content, nullptr);
    ASSERT_TRUE(content.has_value()) << c.type << " " << c.content;
    EXPECT_EQ(content->body, c.body) << c.type << " " << c.content;
    EXPECT_EQ(content->attachments, c.attachments) << c.type << " " << c.content;
  }
}

TEST(MessageContent, TextWithoutATextMemberIsNotAMessage) {
  EXPECT_EQ(message_content("text", R"({"title":"t"})", nullptr), std::nullopt);
  EXPECT_EQ(message_content("text", "nope", nullptr), std::nullopt);
  const auto text = message_content("text", R"({"text":"hi @_user_1"})", &kMentions);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->body, "hi @Ann");
}

}  // namespace
}  // namespace lark
