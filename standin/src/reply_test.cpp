// POST /open-apis/im/v1/messages/{message_id}/reply, and POST /recall.
#include <gtest/gtest.h>

#include "standin/src/open_api_fixture.h"

namespace standin {
namespace {

struct ReplyTest : ControlTest {
  std::string bearer = token();

  HttpRequest reply_request(const std::string& target, const Json& body,
                            std::optional<std::string> with = std::nullopt) {
    return post(std::string(kMessagesPath) + "/" + target + "/reply", body,
                {{"Authorization", "Bearer " + with.value_or(bearer)}});
  }
  static Json text_reply(const std::string& text, Json more = Json::object()) {
    Json body = {{"msg_type", "text"}, {"content", dump({{"text", text}})}};
    body.update(more);
    return body;
  }
  void push(const Json& message) {
    const auto pushed = control("POST", "/push/message", message);
    ASSERT_EQ(pushed.status, 200u) << pushed.body;
  }
  // The data of the answer to a reply that was accepted.
  Json replied(const std::string& target, const Json& body) {
    const auto answered = answer(reply_request(target, body));
    EXPECT_EQ(answered["code"], 0) << answered.dump();
    return answered.value("data", Json::object());
  }
  std::string sent(const std::string& receive_id_type, const std::string& receive_id) {
    Json body = text_body("sent");
    body["receive_id"] = receive_id;
    return answer(send_request(bearer, body, receive_id_type))["data"]["message_id"];
  }
};

TEST_F(ReplyTest, RepliesBesideTheTargetOrInAThreadMadeOnceForIt) {
  push({{"text", "question"}, {"message_id", "om_q"}, {"chat_id", "oc_team"}});
  const auto plain = replied("om_q", text_reply("quoted"));
  EXPECT_EQ(plain["root_id"], "om_q");
  EXPECT_EQ(plain["parent_id"], "om_q");
  EXPECT_EQ(plain["chat_id"], "oc_team");
  EXPECT_EQ(plain["msg_type"], "text");
  EXPECT_FALSE(plain.contains("thread_id"));

  const auto first = replied("om_q", text_reply("one", {{"reply_in_thread", true}}));
  const auto thread = first.value("thread_id", "");
  EXPECT_EQ(thread.substr(0, 4), "omt_");
  const auto second = replied("om_q", text_reply("two", {{"reply_in_thread", true}}));
  EXPECT_EQ(second["thread_id"], thread);
  EXPECT_NE(second["message_id"], first["message_id"]);
  // Once the target has a thread, every reply to it goes there.
  EXPECT_EQ(replied("om_q", text_reply("three"))["thread_id"], thread);
  // So does a reply to a message in the thread, in the same conversation.
  const auto nested = replied(first["message_id"], text_reply("four"));
  EXPECT_EQ(nested["thread_id"], thread);
  EXPECT_EQ(nested["root_id"], "om_q");
  EXPECT_EQ(nested["parent_id"], first["message_id"]);
  EXPECT_EQ(nested["chat_id"], "oc_team");

  const auto records = platform.recorder.messages_json();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["reply_to"], "om_q");
  EXPECT_EQ(records[0]["reply_in_thread"], false);
  EXPECT_FALSE(records[0].contains("thread_id"));
  EXPECT_EQ(records[1]["message_id"], first["message_id"]);
  EXPECT_EQ(records[1]["app_id"], "cli_9f1e000000000001");
  EXPECT_EQ(records[1]["reply_in_thread"], true);
  EXPECT_EQ(records[1]["thread_id"], thread);
  EXPECT_EQ(records[1]["text"], "one");
  EXPECT_EQ(records[1]["content"], dump({{"text", "one"}}));
  EXPECT_EQ(records[2]["text"], "two");
  EXPECT_EQ(records[3]["reply_in_thread"], false);
  EXPECT_EQ(records[3]["thread_id"], thread);
  EXPECT_EQ(records[4]["reply_to"], first["message_id"]);
}

TEST_F(ReplyTest, PlacesRepliesWhereTheirTargetIs) {
  push({{"text", "in a topic"},
        {"message_id", "om_topic"},
        {"chat_id", "oc_topics"},
        {"root_id", "om_root"},
        {"parent_id", "om_root"},
        {"thread_id", "omt_given"}});
  const auto to_chat = sent("chat_id", "oc_team");
  struct Case {
    const char* name;
    std::string target;
    bool in_thread;
    Json expected;  // root_id, parent_id, thread_id when in one, chat_id
  };
  const std::vector<Case> cases = {
      {"already in a thread",
       "om_topic",
       false,
       {{"root_id", "om_root"},
        {"parent_id", "om_topic"},
        {"thread_id", "omt_given"},
        {"chat_id", "oc_topics"}}},
      {"already in a thread, asked for one",
       "om_topic",
       true,
       {{"root_id", "om_root"},
        {"parent_id", "om_topic"},
        {"thread_id", "omt_given"},
        {"chat_id", "oc_topics"}}},
      {"sent to a chat",
       to_chat,
       false,
       {{"root_id", to_chat}, {"parent_id", to_chat}, {"chat_id", "oc_team"}}},
  };
  for (const auto& c : cases) {
    auto data = replied(c.target, text_reply(c.name, {{"reply_in_thread", c.in_thread}}));
    for (const char* member : {"message_id", "msg_type", "create_time"})
      data.erase(member);
    EXPECT_EQ(data, c.expected) << c.name;
  }

  // Messages to one user share their chat with that user, and only that one.
  const auto first = replied(sent("open_id", "ou_1"), text_reply("a"))["chat_id"];
  const auto again = replied(sent("open_id", "ou_1"), text_reply("b"))["chat_id"];
  const auto other = replied(sent("open_id", "ou_2"), text_reply("c"))["chat_id"];
  EXPECT_EQ(first.get<std::string>().substr(0, 3), "oc_");
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

TEST_F(ReplyTest, RefusesRepliesAsThePlatformDoes) {
  push({{"text", "x"}, {"message_id", "om_q"}});
  push({{"text", "x"}, {"message_id", "om_gone"}});
  push({{"text", "x"}, {"message_id", "om.dotted"}});  // known, but no valid id
  ASSERT_EQ(control("POST", "/recall", {{"message_id", "om_gone"}}).status, 200u);
  EXPECT_EQ(control("POST", "/recall", {{"message_id", "om_nobody"}}).status, 400u);
  EXPECT_EQ(control("POST", "/recall", {{"message_id", 5}}).status, 400u);

  struct Case {
    const char* name;
    HttpRequest request;
    unsigned status;
    std::int64_t code;
  };
  const auto path = std::string(kMessagesPath) + "/om_q/reply";
  const std::vector<Case> cases = {
      {"no token", post(path, text_reply("x")), 400, 99991661},
      {"unknown token", reply_request("om_q", text_reply("x"), "t-forged"), 400, 99991663},
      {"no content", reply_request("om_q", {{"msg_type", "text"}}), 400, 99992402},
      {"empty content", reply_request("om_q", {{"msg_type", "text"}, {"content", ""}}), 400,
       99992402},
      {"no msg_type", reply_request("om_q", {{"content", dump({{"text", "x"}})}}), 400, 99992402},
      {"reply_in_thread a string",
       reply_request("om_q", text_reply("x", {{"reply_in_thread", "true"}})), 400, 99992402},
      {"reply_in_thread a number", reply_request("om_q", text_reply("x", {{"reply_in_thread", 1}})),
       400, 99992402},
      {"uuid a number", reply_request("om_q", text_reply("x", {{"uuid", 5}})), 400, 99992402},
      {"text without text", reply_request("om_q", {{"msg_type", "text"}, {"content", "{}"}}), 400,
       230001},
      {"post without a language",
       reply_request("om_q", {{"msg_type", "post"},
                              {"content", R"({"content":[[{"tag":"md","text":"x"}]]})"}}),
       400, 230001},
      {"unknown target", reply_request("om_nobody", text_reply("x")), 400, 230001},
      {"target with a dot", reply_request("om.dotted", text_reply("x")), 400, 230001},
      {"target escaped", reply_request("om%5Fq", text_reply("x")), 400, 230001},
      {"no target", reply_request("", text_reply("x")), 400, 230001},
      {"recalled target", reply_request("om_gone", text_reply("x")), 400, 230011},
      {"not POST", {"GET", path, {{"Authorization", "Bearer " + bearer}}, ""}, 405, 405},
  };
  for (const auto& c : cases) {
    const auto refused = answer(c.request, c.status);
    EXPECT_EQ(refused["code"], c.code) << c.name;
    EXPECT_FALSE(refused.contains("data")) << c.name;
  }
  EXPECT_NE(answer(reply_request("om_nobody", text_reply("x")), 400)["msg"].get<std::string>().find(
                "invalid message_id"),
            std::string::npos);
  EXPECT_EQ(platform.recorder.counters.messages, 0);
}

TEST_F(ReplyTest, ARepeatedUuidAnswersTheFirstMessageAcrossSendAndReply) {
  push({{"text", "x"}, {"message_id", "om_q"}});
  auto body = text_body("once");
  body["uuid"] = "u-1";
  const auto first = answer(send_request(bearer, body))["data"]["message_id"];
  EXPECT_EQ(replied("om_q", text_reply("again", {{"uuid", "u-1"}}))["message_id"], first);

  const auto reply = replied("om_q", text_reply("r", {{"uuid", "u-2"}}));
  const auto repeat =
      replied("om_q", text_reply("r", {{"uuid", "u-2"}, {"reply_in_thread", true}}));
  EXPECT_EQ(repeat, reply);
  // The repeat sent nothing, so it made no thread either.
  EXPECT_FALSE(replied("om_q", text_reply("plain")).contains("thread_id"));

  const auto records = platform.recorder.messages_json();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["uuid"], "u-1");
  EXPECT_EQ(records[1]["uuid"], "u-2");
  EXPECT_EQ(records[1]["text"], "r");
  EXPECT_FALSE(records[2].contains("uuid"));
}

TEST_F(ReplyTest, TakesMarkdownPostsWithinTheSizeLimits) {
  push({{"text", "x"}, {"message_id", "om_q"}});
  const auto content = dump(Json::parse(
      R"({"en_us":{"title":"Fix","content":[[{"tag":"md","text":"Try `make`"}],[{"tag":"md","text":"then run"}]]}})"));
  replied("om_q", {{"msg_type", "post"}, {"content", content}});
  const auto recorded = platform.recorder.messages_json()[0];
  EXPECT_EQ(recorded["text"], "Try `make`\nthen run");
  EXPECT_EQ(recorded["content"], content);

  std::int64_t accepted = 1;
  for (const auto& c : kSizeCases) {
    const auto request = reply_request("om_q", sized_body(Json::object(), c.msg_type, c.size));
    const auto answered = answer(request, c.accepted ? 200 : 400);
    EXPECT_EQ(answered["code"], c.accepted ? 0 : 230025) << c.msg_type << " " << c.size;
    accepted += c.accepted;
  }
  EXPECT_EQ(platform.recorder.counters.messages, accepted);
}

TEST_F(ReplyTest, FollowsItsOwnScripts) {
  push({{"text", "x"}, {"message_id", "om_q"}});
  platform.scripts.add(*parse_script(Json::parse(
      R"({"endpoint":"reply","times":1,"status":429,"code":99991400,
          "msg":"request trigger frequency limit","headers":{"x-ogw-ratelimit-reset":"2"}})")));
  const auto limited = serve_open_api(platform, reply_request("om_q", text_reply("x")), at);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(parse_json(limited.body),
            Json::parse(R"({"code":99991400,"msg":"request trigger frequency limit"})"));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-ogw-ratelimit-reset", "2"}, {"x-ogw-ratelimit-limit", "50"}};
  EXPECT_EQ(limited.headers, headers);
  // Sends have their own queue; the reply's script is used up.
  EXPECT_EQ(answer(send_request(bearer, text_body("x")))["code"], 0);
  EXPECT_EQ(replied("om_q", text_reply("x"))["root_id"], "om_q");
  EXPECT_EQ(platform.recorder.counters.messages, 2);

  const auto logged = platform.recorder.requests_json(std::string(kMessagesPath) + "/om_q/reply");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["answer_headers"]["x-ogw-ratelimit-reset"], "2");
}

}  // namespace
}  // namespace standin
