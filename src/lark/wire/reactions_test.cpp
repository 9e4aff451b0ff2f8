/*
 * Checks reactions from request to answer: the exact body and URLs, the reading of a page, the
 * search for the app's own reaction, and the id of an added one. The last test is about
 * outbound.h: the body of an edit and the size at which it stops fitting. Answers are parsed from
 * literal JSON, so each case shows the input the reader gets.
 */
#include "lark/wire/reactions.h"

#include <gtest/gtest.h>

#include "lark/wire/outbound.h"

namespace lark {
namespace {

using nlohmann::json;

TEST(Reactions, RequestsAreThePlatformsShapes) {
  EXPECT_EQ(reaction_body("THUMBSUP"), R"({"reaction_type":{"emoji_type":"THUMBSUP"}})");
  EXPECT_EQ(reaction_url("https://h", "om_1", "r-1_x"),
            "https://h/open-apis/im/v1/messages/om_1/reactions/r-1_x");
  EXPECT_EQ(reactions_page_url("https://h", "om_1", "OK", std::nullopt),
            "https://h/open-apis/im/v1/messages/om_1/reactions?reaction_type=OK&page_size=50");
  // A token is the platform's text, base64-like: its '+', '/' and '=' must
  // not reach the query raw, where '+' reads as a space.
  EXPECT_EQ(reactions_page_url("https://h", "om_1", "OK", std::string("a+b/c=d e~")),
            "https://h/open-apis/im/v1/messages/om_1/reactions?reaction_type=OK&page_size=50"
            "&page_token=a%2Bb%2Fc%3Dd%20e~");
  // The first character is two bytes in UTF-8 and each is encoded by itself. '%' is encoded too,
  // so encoding a value twice would change it.
  EXPECT_EQ(percent_encode("\xc3\xa9&?#%"), "%C3%A9%26%3F%23%25");
}

// Four items test one rule each: r1 is a user's, the second is the app's but has no id, r2 is
// another app's, and r3 is the one to find.
TEST(Reactions, APageIsReadAndTheAppsOwnFound) {
  const auto page = reaction_page(json::parse(R"({"code":0,"data":{"items":[
      {"reaction_id":"r1","operator":{"operator_id":"ou_a","operator_type":"user"},
       "reaction_type":{"emoji_type":"OK"}},
      {"operator":{"operator_id":"cli_x","operator_type":"app"}},
      {"reaction_id":"r2","operator":{"operator_id":"cli_other","operator_type":"app"}},
      {"reaction_id":"r3","operator":{"operator_id":"cli_x","operator_type":"app"}}],
      "has_more":true,"page_token":"t+1"}})"));
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 3u);  // the item without an id is skipped
  EXPECT_EQ(page->items[0].emoji_type, "OK");
  EXPECT_EQ(page->next_token, "t+1");
  // If the item without an id had been kept, it would match first and give an empty reaction_id.
  const auto own = own_reaction(page->items, "cli_x");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->reaction_id, "r3");
  // A user whose id happened to equal the app's is not the app.
  EXPECT_FALSE(own_reaction({{"r9", "user", "cli_x", "OK"}}, "cli_x").has_value());

  // An empty list is a good page, and its token is dropped because has_more is false.
  const auto last = reaction_page(json::parse(R"({"code":0,"data":{"items":[],"has_more":false,
      "page_token":"ignored"}})"));
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->next_token.has_value());
  // More, but no token to ask for it with: the listing ends, never loops.
  const auto stuck = reaction_page(json::parse(R"({"code":0,"data":{"has_more":true}})"));
  // This answer also lacks "items", which reads as an empty page; only a missing "data", as below,
  // is a failure.
  ASSERT_TRUE(stuck.ok());
  EXPECT_FALSE(stuck->next_token.has_value());
  EXPECT_FALSE(reaction_page(json::parse(R"({"code":0})")).ok());
}

TEST(Reactions, AnAddedReactionNeedsItsId) {
  EXPECT_EQ(added_reaction_id(json::parse(R"({"code":0,"data":{"reaction_id":"r1"}})")).value(),
            "r1");
  EXPECT_FALSE(added_reaction_id(json::parse(R"({"code":0,"data":{}})")).ok());
}

TEST(EditBody, IsTextOrAMarkdownPostWithinTheLimitOfItsKind) {
  // A quote in the text is escaped once for "content" and again for the body, so one byte grows to
  // four: a quote behind three backslashes.
  EXPECT_EQ(edit_body(false, "new \"text\""),
            R"({"msg_type":"text","content":"{\"text\":\"new \\\"text\\\"\"}"})");
  EXPECT_EQ(
      edit_body(true, "**b**"),
      R"({"msg_type":"post","content":"{\"zh_cn\":{\"title\":\"\",\"content\":[[{\"tag\":\"md\",\"text\":\"**b**\"}]]}}"})");
  // The size of the body around an empty text. Each 'x' then adds exactly one byte, since it needs
  // no escaping at either level, so the bodies below are 150000 and 150001 bytes long: the limit
  // itself still fits.
  const std::size_t text_overhead = edit_body(false, "").size();
  EXPECT_TRUE(edit_fits(false, std::string(kTextBodyLimit - text_overhead, 'x')));
  EXPECT_FALSE(edit_fits(false, std::string(kTextBodyLimit - text_overhead + 1, 'x')));
  // The post wrapper is longer and its limit lower, so it is measured separately; the edge is at
  // 30000 bytes.
  const std::size_t post_overhead = edit_body(true, "").size();
  EXPECT_TRUE(edit_fits(true, std::string(kPostBodyLimit - post_overhead, 'x')));
  EXPECT_FALSE(edit_fits(true, std::string(kPostBodyLimit - post_overhead + 1, 'x')));
}

}  // namespace
}  // namespace lark
