/*
 * Holds the history reader to the live event reader: same_message writes one message in both wire
 * shapes, and the Inbound records made from them must be equal. The other tests cover what has no
 * such twin: the app's own message, items that make no message, the end of a listing, and the
 * exact URLs. All input is built in memory, so no test depends on another or on a network.
 */
#include "lark/wire/history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lark/wire/event.h"

namespace lark {
namespace {

using json = nlohmann::json;

// One history item and the event the long connection would have delivered
// for the same message.
struct Pair {
  // In the platform's two shapes, `item` is an element of a history answer's "items", and `event`
  // is the whole envelope with its header.
  json item;
  json event;
};

// The values are shared and only the layout differs, so a difference between the two parsed
// records comes from the readers and not from the data.
Pair same_message(const std::string& type, const std::string& content, const std::string& chat_type,
                  const std::string& sender_type = "user") {
  // The history shape is flat: the type is under "msg_type", the content under "body", and the
  // sender's and the mention's ids are plain strings. It has no chat_type, which is why the tests
  // pass that through HistoryContext.
  json item = {{"message_id", "om_M"},
               {"root_id", "om_R"},
               {"parent_id", "om_R"},
               {"thread_id", "omt_T"},
               {"msg_type", type},
               {"create_time", "1700000000123"},
               {"deleted", false},
               {"updated", false},
               {"chat_id", "oc_C"},
               {"sender",
                {{"id", sender_type == "app" ? "cli_7e57000000000003" : "ou_U"},
                 {"id_type", sender_type == "app" ? "app_id" : "open_id"},
                 {"sender_type", sender_type},
                 {"tenant_key", "t"}}},
               {"body", {{"content", content}}},
               {"mentions",
                {{{"key", "@_user_1"}, {"id", "ou_A"}, {"id_type", "open_id"}, {"name", "Ann"}}}}};
  // The event shape nests the ids as {"open_id": ...}, calls the type "message_type", and says
  // "bot" where history says "app".
  json event = {{"schema", "2.0"},
                {"header", {{"event_type", "im.message.receive_v1"}}},
                {"event",
                 {{"sender",
                   {{"sender_id", {{"open_id", "ou_U"}}},
                    {"sender_type", sender_type == "app" ? "bot" : "user"}}},
                  {"message",
                   {{"message_id", "om_M"},
                    {"root_id", "om_R"},
                    {"parent_id", "om_R"},
                    {"thread_id", "omt_T"},
                    {"chat_id", "oc_C"},
                    {"chat_type", chat_type},
                    {"message_type", type},
                    {"create_time", "1700000000123"},
                    {"content", content},
                    {"mentions",
                     {{{"key", "@_user_1"}, {"id", {{"open_id", "ou_A"}}}, {"name", "Ann"}}}}}}}}};
  return {item, event};
}

TEST(HistoryMessage, IsTheInboundTheEventOfTheSameMessageMakes) {
  // A post's content is a list of rows. The first row holds a mention and a text, the second an
  // image, so both the flattening and the attachments are exercised. The mention's user_id is the
  // key "@_user_1", which is looked up in "mentions".
  const json post = {
      {"title", "T"},
      {"content",
       {{{{"tag", "at"}, {"user_id", "@_user_1"}}, {{"tag", "text"}, {"text", " x"}}},
        {{{"tag", "img"}, {"image_key", "img_k"}}}}}};
  struct Case {
    std::string type;
    std::string content;
  };
  // One case for each message type under test. merge_forward has an empty object as content and
  // must still make a message on both paths.
  for (const auto& c : std::vector<Case>{{"text", R"({"text":"hi @_user_1"})"},
                                         {"post", post.dump()},
                                         {"image", R"({"image_key":"img_k"})"},
                                         {"file", R"({"file_key":"file_k","file_name":"a.log"})"},
                                         {"audio", R"({"file_key":"file_a","duration":3000})"},
                                         {"sticker", R"({"file_key":"file_s"})"},
                                         {"merge_forward", "{}"}}) {
    // Each type runs in both kinds of chat because the sender's address depends on it: "ou_U" in
    // p2p, "oc_C:ou_U" in a group.
    for (const std::string chat_type : {"p2p", "group"}) {
      SCOPED_TRACE(c.type + " " + chat_type);
      const auto [item, event] = same_message(c.type, c.content, chat_type);
      const auto live = parse_message_event(event);
      // ASSERT, not EXPECT: the optional is dereferenced below, which would be undefined if it
      // were empty.
      ASSERT_TRUE(live.has_value());
      const auto caught = history_message(item, {"oc_C", chat_type == "group"});
      ASSERT_TRUE(caught.has_value());
      // Compares the whole records, so a member that only one reader fills in makes this fail.
      EXPECT_EQ(*caught, *live);
      // Equality alone would also hold if both readers left the chat empty, so its value is
      // checked by itself.
      EXPECT_EQ(caught->chat, "oc_C");
    }
  }
}

// The context says group, yet the sender's id must stay bare, without the "oc_C:" prefix, and
// is_group must be false: being the app's own outweighs the chat's kind.
TEST(HistoryMessage, TheAppsOwnIsStoredAsItsOwnSendIs) {
  const auto [item, event] = same_message("text", R"({"text":"mine"})", "group", "app");
  const auto caught = history_message(item, {"oc_C", true});
  ASSERT_TRUE(caught.has_value());
  EXPECT_TRUE(caught->from_me);
  EXPECT_EQ(caught->from.id, "cli_7e57000000000003");
  EXPECT_FALSE(caught->from.is_group);
}

// Four items go in and one message comes out; the other three each fail at a different check in
// history_message.
TEST(HistoryPage, SkipsWhatMakesNoMessageAndFollowsTheToken) {
  auto [item, event] = same_message("text", R"({"text":"a"})", "p2p");
  json recalled = item;
  recalled["message_id"] = "om_gone";
  recalled["deleted"] = true;
  // The content is valid JSON and the type is still "text", but the member that holds the text is
  // missing.
  json no_text = item;
  no_text["body"]["content"] = R"({"nottext":1})";
  json no_sender = item;
  no_sender.erase("sender");
  const json answer = {{"code", 0},
                       {"data",
                        {{"has_more", true},
                         {"page_token", "p2"},
                         {"items", {item, recalled, no_text, no_sender}}}}};
  const auto page = history_page(answer, {"oc_C", false});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->unreadable, 3u);
  EXPECT_EQ(page->next_token, "p2");

  // A token is present here, but has_more is false, so it must not be returned. The empty "items"
  // is a good page, not a failure.
  const json last = {
      {"code", 0}, {"data", {{"has_more", false}, {"page_token", "p3"}, {"items", json::array()}}}};
  EXPECT_EQ(history_page(last, {"oc_C", false})->next_token, std::nullopt);
  // Without "data" the whole answer is refused, although its code is 0.
  EXPECT_FALSE(history_page(json{{"code", 0}}, {"oc_C", false}).ok());

  // The middle chat has a name but no id; it is left out and the two around it keep their order.
  const json chats = {
      {"code", 0},
      {"data",
       {{"has_more", true},
        {"page_token", "c2"},
        {"items", {{{"chat_id", "oc_1"}}, {{"name", "no id"}}, {{"chat_id", "oc_2"}}}}}}};
  const auto listed = chat_page(chats);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->chat_ids, (std::vector<std::string>{"oc_1", "oc_2"}));
  EXPECT_EQ(listed->next_token, "c2");
}

// Compares whole strings, so a change in the order of the parameters fails too, even where the
// platform would not care.
TEST(HistoryUrl, AsksForOnePageOfFiftyOldestFirstWithEveryValueEncoded) {
  EXPECT_EQ(history_url("https://h", "oc_a", 10, 20, std::nullopt),
            "https://h/open-apis/im/v1/messages?container_id_type=chat&container_id=oc_a"
            "&start_time=10&end_time=20&sort_type=ByCreateTimeAsc&page_size=50");
  EXPECT_TRUE(history_url("https://h", "oc_a", 10, 20, std::string("a+b/c"))
                  .ends_with("&page_size=50&page_token=a%2Bb%2Fc"));
  EXPECT_EQ(chats_url("https://h", std::nullopt), "https://h/open-apis/im/v1/chats?page_size=100");
}

}  // namespace
}  // namespace lark
