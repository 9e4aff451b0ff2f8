// The history and chat list APIs: paging, time windows in seconds, the
// page size, the rate limit, and what enters the history (pushed while a
// client was connected or not, sent by an app, recalled).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "standin/src/open_api_fixture.h"

namespace standin {
namespace {

// Adds short ways to query the history and to fill it through the control interface. The bearer is
// obtained anew for each test, since the framework builds one fixture per test, and it is a plain
// member so that a test can replace it.
struct HistoryTest : ControlTest {
  std::string bearer = token();

  HttpRequest get(std::string target) {
    return {"GET", std::move(target), {{"Authorization", "Bearer " + bearer}}, ""};
  }
  Json history(const std::string& query, unsigned status = 200) {
    return answer(get(std::string(kMessagesPath) + "?" + query), status);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, and needs the void
  // return type.
  void missed(Json messages) {
    const auto answered = control("POST", "/push/missed", {{"messages", std::move(messages)}});
    ASSERT_EQ(answered.status, 200u) << answered.body;
  }
  static Json at_second(std::string id, std::string chat, std::int64_t secs) {
    // The text copies `id` before the next line moves from it. Members in braces are evaluated
    // left to right, so these two must keep their order.
    return {{"text", id},
            {"message_id", std::move(id)},
            {"chat_id", std::move(chat)},
            {"chat_type", "group"},
            {"sender", "ou_a"},
            {"create_time", std::to_string(secs * 1000 + 5)}};
  }
  // Every id of a chat's history, page by page.
  std::vector<std::string> all_ids(const std::string& query, std::size_t& pages) {
    std::vector<std::string> ids;
    // Hides the fixture's token() inside this method; empty means that the first page is asked for
    // without a token.
    std::string token;
    pages = 0;
    for (;;) {
      const auto page = history(query + (token.empty() ? "" : "&page_token=" + token));
      ++pages;
      for (const auto& item : page["data"]["items"])
        ids.push_back(item["message_id"]);
      if (!page["data"]["has_more"].get<bool>()) return ids;
      token = page["data"]["page_token"];
    }
  }
};

TEST_F(HistoryTest, PagesAChatsMessagesInCreationOrderWithinTheWindow) {
  // Seconds 1000 to 1119, one message each. The ids all have four digits, so sorting them as text
  // equals sorting by time, which the is_sorted check below needs.
  Json messages = Json::array();
  for (int i = 0; i < 120; ++i)
    messages.push_back(at_second("om_" + std::to_string(1000 + i), "oc_a", 1000 + i));
  // Its time lies inside the window asked for, so it would show up if chats were mixed.
  messages.push_back(at_second("om_other", "oc_b", 1050));
  // Pushed out of order: the history sorts by creation time.
  std::reverse(messages.begin(), messages.end());
  missed(messages);

  std::size_t pages = 0;
  const auto ids = all_ids(
      "container_id_type=chat&container_id=oc_a&start_time=1010&end_time=1109&page_size=50", pages);
  ASSERT_EQ(ids.size(), 100u);  // both ends included
  EXPECT_EQ(ids.front(), "om_1010");
  EXPECT_EQ(ids.back(), "om_1109");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // The second page is exactly full and must still be the last.
  EXPECT_EQ(pages, 2u);

  const auto desc =
      history("container_id_type=chat&container_id=oc_a&sort_type=ByCreateTimeDesc&page_size=1");
  // The newest message is number 119, created at second 1119, hence 1119 * 1000 + 5 below.
  EXPECT_EQ(desc["data"]["items"][0]["message_id"], "om_1119");
  const auto item = desc["data"]["items"][0];
  EXPECT_EQ(item["chat_id"], "oc_a");
  EXPECT_EQ(item["msg_type"], "text");
  EXPECT_EQ(item["create_time"], "1119005");
  EXPECT_EQ(item["sender"]["id"], "ou_a");
  EXPECT_EQ(item["sender"]["id_type"], "open_id");
  EXPECT_EQ(item["sender"]["sender_type"], "user");
  EXPECT_EQ(item["body"]["content"], R"({"text":"om_1119"})");
  EXPECT_EQ(item["deleted"], false);
}

TEST_F(HistoryTest, RefusesWhatThePlatformRefuses) {
  // The chat exists, so the bad parameters in the first cases are what gets refused, not the chat.
  missed(Json::array({at_second("om_1", "oc_a", 1)}));
  const std::string chat = "container_id_type=chat&container_id=oc_a";
  struct Case {
    std::string query;
    std::int64_t code;
  };
  for (const auto& c : std::vector<Case>{
           {chat + "&page_size=51", 99992402},
           {chat + "&page_size=0", 99992402},
           {chat + "&start_time=1.5", 99992402},
           {chat + "&end_time=-1", 99992402},
           {chat + "&sort_type=ByTime", 99992402},
           {chat + "&page_token=made-up", 99992402},
           {"container_id_type=thread&container_id=oc_a", 99992402},
           {"container_id_type=chat", 99992402},
           {"container_id_type=chat&container_id=oc_unknown", 230002},
       }) {
    EXPECT_EQ(history(c.query, 400)["code"], c.code) << c.query;
  }
  // The largest size allowed, next to the 51 refused above.
  EXPECT_EQ(history(chat + "&page_size=50")["data"]["items"].size(), 1u);
  // Comes last because the forged bearer stays in place for every later request of this test.
  bearer = "t-forged";
  EXPECT_EQ(history(chat, 400)["code"], 99991663);
}

TEST_F(HistoryTest, AGroupLeftIsRefusedAndNoLongerListed) {
  missed(Json::array({at_second("om_1", "oc_a", 1), at_second("om_2", "oc_b", 1)}));
  // This chat has no messages, so only the join can put it on the list.
  ASSERT_EQ(control("POST", "/chats/join", {{"chat_id", "oc_quiet"}, {"name", "Quiet"}}).status,
            200u);
  // Three groups in pages of two: oc_a and oc_b in the order they were first seen, then oc_quiet
  // alone.
  auto chats = answer(get(std::string(kChatsPath) + "?page_size=2"));
  ASSERT_EQ(chats["data"]["items"].size(), 2u);
  ASSERT_TRUE(chats["data"]["has_more"].get<bool>());
  const auto rest = answer(get(std::string(kChatsPath) + "?page_size=2&page_token=" +
                               chats["data"]["page_token"].get<std::string>()));
  EXPECT_EQ(rest["data"]["items"][0]["chat_id"], "oc_quiet");
  EXPECT_EQ(rest["data"]["items"][0]["name"], "Quiet");
  EXPECT_FALSE(rest["data"]["has_more"].get<bool>());
  EXPECT_EQ(answer(get(std::string(kChatsPath) + "?page_size=101"), 400)["code"], 99992402);

  ASSERT_EQ(control("POST", "/chats/leave", {{"chat_id", "oc_a"}}).status, 200u);
  EXPECT_EQ(history("container_id_type=chat&container_id=oc_a", 400)["code"], 230002);
  chats = answer(get(std::string(kChatsPath)));
  // Of the three, oc_b and oc_quiet remain, and oc_b moves up to the front.
  ASSERT_EQ(chats["data"]["items"].size(), 2u);
  EXPECT_EQ(chats["data"]["items"][0]["chat_id"], "oc_b");
}

TEST_F(HistoryTest, LimitsTheRateAsThePlatformDoes) {
  missed(Json::array({at_second("om_1", "oc_a", 1)}));
  const std::string query = "container_id_type=chat&container_id=oc_a";
  // Fifty calls 1 ms apart all fall within one second and just fill its limit.
  for (int i = 0; i < 50; ++i) {
    at.mono_us += 1000;
    history(query);
  }
  at.mono_us += 1000;
  // Called directly because the headers are checked too, while answer() gives back only the parsed
  // body.
  const auto refused = serve_open_api(platform, get(std::string(kMessagesPath) + "?" + query), at);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(parse_json(refused.body).value()["code"], 99991400);
  ASSERT_EQ(refused.headers.size(), 2u);
  EXPECT_EQ(refused.headers[0],
            (std::pair<std::string, std::string>("x-ogw-ratelimit-limit", "50")));
  // The first call expires 950 ms from now, which is rounded up to one second.
  EXPECT_EQ(refused.headers[1],
            (std::pair<std::string, std::string>("x-ogw-ratelimit-reset", "1")));
  // The chat list counts against the same limit.
  EXPECT_EQ(answer(get(std::string(kChatsPath)), 429)["code"], 99991400);
  // A second later the first calls have left the window.
  at.mono_us += 1'000'000;
  history(query);

  // A thousand a minute, whatever the pace.
  for (int i = 0; i < 1000 - 51; ++i) {
    at.mono_us += 30'000;
    history(query);
  }
  at.mono_us += 30'000;
  const auto minute = serve_open_api(platform, get(std::string(kMessagesPath) + "?" + query), at);
  EXPECT_EQ(minute.status, 429u);
  // The limit reported is that of the minute, which shows which window refused the call.
  EXPECT_EQ(minute.headers[0].second, "1000");
}

TEST_F(HistoryTest, HoldsWhatWasPushedSentAndRecalledAndDeliversTheMissedToNoOne) {
  ASSERT_EQ(control("POST", "/push/message",
                    {{"text", "live"},
                     {"message_id", "om_live"},
                     {"chat_id", "oc_a"},
                     {"chat_type", "group"},
                     {"sender", "ou_a"}})
                .status,
            200u);
  missed(Json::array({at_second("om_missed", "oc_a", 1'700'000'001)}));
  // Only the live push counts as an event; the missed one enters the history without being
  // delivered.
  EXPECT_EQ(platform.recorder.counters.events, 1);
  const auto sent = answer(send_request(
      bearer, {{"receive_id", "oc_a"}, {"msg_type", "text"}, {"content", dump({{"text", "mine"}})}},
      "chat_id"));
  const std::string sent_id = sent["data"]["message_id"];
  // Recalled after the other two were added, to show that it stays in the history and is only
  // marked.
  ASSERT_EQ(control("POST", "/recall", {{"message_id", "om_live"}}).status, 200u);

  const auto page = history("container_id_type=chat&container_id=oc_a&page_size=50");
  // Keyed by message id, so that the checks do not depend on how the three creation times sort.
  std::map<std::string, Json> items;
  for (const auto& item : page["data"]["items"])
    items[item["message_id"]] = item;
  ASSERT_EQ(items.size(), 3u) << page.dump();
  EXPECT_EQ(items["om_live"]["deleted"], true);
  EXPECT_EQ(items["om_missed"]["body"]["content"], R"({"text":"om_missed"})");
  EXPECT_EQ(items[sent_id]["sender"]["sender_type"], "app");
  // A message sent by an app has the app id as its sender, where a pushed one has an open id.
  EXPECT_EQ(items[sent_id]["sender"]["id"], "cli_9f1e000000000001");
  EXPECT_EQ(items[sent_id]["body"]["content"], R"({"text":"mine"})");
}

}  // namespace
}  // namespace standin
