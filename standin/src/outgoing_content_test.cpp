/*
 * Runs outgoing_text over two tables, one of contents it must accept, with the text expected back,
 * and one of contents it must refuse. The function keeps no state between calls, so the rows are
 * independent and their order carries no meaning. body_limit is not exercised here.
 */
#include "standin/src/outgoing_content.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(OutgoingContent, ReadsTheTextOfTextMessagesAndPosts) {
  // `text` is nullopt for a kind without text, which is not the same as "", the result for a post
  // that has only a title.
  struct Case {
    const char* msg_type;
    const char* content;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"text", R"({"text":"hi \"you\""})", "hi \"you\""},
      {"post", R"({"zh_cn":{"title":"","content":[[{"tag":"md","text":"**bold**\n- item"}]]}})",
       "**bold**\n- item"},
      // Text and md elements make the text, paragraph by paragraph; the
      // title, links, mentions and the like do not.
      {"post",
       R"({"en_us":{"title":"Notes","content":[
           [{"tag":"text","text":"see ","style":["bold"]},{"tag":"a","text":"here","href":"https://x"}],
           [{"tag":"hr"}],
           [{"tag":"at","user_id":"ou_1"},{"tag":"md","text":"done"}]]}})",
       "see \n\ndone"},
      // The first language is the one read back.
      {"post",
       R"({"ja_jp":{"content":[[{"tag":"text","text":"one"}]]},
           "zh_cn":{"content":[[{"tag":"text","text":"two"}]]}})",
       "one"},
      {"post", R"({"zh_cn":{"title":"only a title","content":[]}})", ""},
      {"interactive", R"({"elements":[{"tag":"markdown","content":"x"}]})", std::nullopt},
      {"image", R"({"image_key":"img_v3_1"})", std::nullopt},
  };
  // Every row runs in turn, with its content printed on failure to tell which one it was.
  for (const auto& c : cases) {
    const auto text = outgoing_text(c.msg_type, c.content);
    // Has to be an ASSERT: the next line dereferences the result, which holds no value after a
    // refusal.
    ASSERT_TRUE(text) << c.content << ": " << text.error();
    // Compares two optionals, so an empty text where none is expected fails, and the other way
    // round.
    EXPECT_EQ(*text, c.text) << c.content;
  }
}

// Covers each level where a refusal can arise: the JSON itself, the language, the post, the
// paragraph and the element with its members.
TEST(OutgoingContent, RefusesWhatThePlatformCannotRead) {
  struct Case {
    const char* msg_type;
    const char* content;
  };
  const std::vector<Case> cases = {
      {"text", R"({})"},
      {"text", R"({"text":5})"},
      {"text", R"("hi")"},
      {"post", R"(not json)"},
      {"post", R"([])"},
      {"post", R"({})"},
      // Received posts may come without a language; sent ones may not.
      {"post", R"({"title":"","content":[[{"tag":"md","text":"x"}]]})"},
      {"post", R"({"post":{"zh_cn":{"content":[[{"tag":"md","text":"x"}]]}}})"},
      {"post", R"({"xx_yy":{"content":[[{"tag":"md","text":"x"}]]}})"},
      {"post", R"({"zh_cn":"x"})"},
      {"post", R"({"zh_cn":{"title":"t"}})"},
      {"post", R"({"zh_cn":{"content":"x"}})"},
      {"post", R"({"zh_cn":{"title":1,"content":[[{"tag":"md","text":"x"}]]}})"},
      {"post", R"({"zh_cn":{"content":[{"tag":"md","text":"x"}]}})"},
      {"post", R"({"zh_cn":{"content":[["x"]]}})"},
      {"post", R"({"zh_cn":{"content":[[{"text":"x"}]]}})"},
      {"post", R"({"zh_cn":{"content":[[{"tag":1,"text":"x"}]]}})"},
      {"post", R"({"zh_cn":{"content":[[{"tag":"markdown","text":"x"}]]}})"},
      {"post", R"({"zh_cn":{"content":[[{"tag":"md"}]]}})"},
      {"post", R"({"zh_cn":{"content":[[{"tag":"md","text":["x"]}]]}})"},
      {"post", R"({"zh_cn":{"content":[[{"tag":"a","text":"x"}]]}})"},
      {"post", R"({"zh_cn":{"title":"","content":[[]]}})"},
      // Every language must hold a valid post, not only the first.
      {"post", R"({"zh_cn":{"content":[[{"tag":"md","text":"x"}]]},"en_us":{"content":[[{}]]}})"},
      {"interactive", R"([])"},
  };
  // Only the fact of a refusal is checked, not its message. A new row should therefore be wrong in
  // one respect only, or it may pass for another reason than the one it was added for.
  for (const auto& c : cases)
    EXPECT_FALSE(outgoing_text(c.msg_type, c.content)) << c.msg_type << " " << c.content;
}

}  // namespace
}  // namespace standin
