/*
 * Checks base64, the card builders, the button value reader, the click acknowledgement and the
 * reading of platform events. The card tests parse the produced text again and compare members, so
 * member order and spacing do not matter to them. The event tests build their input with envelope,
 * whose fixed id and creation time reappear in the expected values. No state is shared between the
 * tests.
 */
#include "lark/wire/card.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lark/wire/event.h"
#include "lark/wire/frame.h"

namespace lark {
namespace {

using json = nlohmann::json;

TEST(Base64, StandardAlphabetWithPadding) {
  // The lengths cover no, one and two padding signs. The bytes above 0x7f would come out wrong if
  // char were sign-extended: ff fe fd splits into 63, 63, 59 and 61, which is "//79".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"},
      {"{\"a\":1}", "eyJhIjoxfQ=="},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(base64(bytes), text) << bytes;
}

TEST(ClickAcknowledgement, CarriesTheAnswerAsBase64OfItsJsonBesideCode200) {
  Frame received;
  received.seq_id = 7;
  received.method = Frame::kData;
  received.headers = {{"type", "event"}, {"message_id", "m1"}};
  received.payload = "{}";
  channel::ClickAnswer answer{
      "Answer recorded: Approve", "success",
      channel::ClickAnswer::Answered{"Go?", {"Approve", "Reject"}, "Approve", "Ada"}};
  // The 12 is expected back as the text of the "biz_rt" header, and the sequence number is that of
  // the received frame.
  const Frame ack = Frame::ack_with(received, 12, click_response(answer));
  EXPECT_EQ(ack.seq_id, 7u);
  EXPECT_EQ(ack.header("biz_rt"), "12");
  const auto payload = json::parse(ack.payload);
  EXPECT_EQ(payload["code"], 200);
  // Compares the encoded text exactly, which works because click_response gives the same text for
  // the same answer.
  EXPECT_EQ(payload["data"], base64(click_response(answer)));
  const auto response = json::parse(click_response(answer));
  EXPECT_EQ(response["toast"],
            json::parse(R"({"type":"success","content":"Answer recorded: Approve"})"));
  EXPECT_EQ(response["card"]["type"], "raw");
  // Reaching members below "data" also shows that the card is nested as an object and not as a
  // string.
  EXPECT_EQ(response["card"]["data"]["config"]["update_multi"], true);
  // A refusal carries a toast only.
  const auto refusal =
      json::parse(click_response({"You may not answer this", "error", std::nullopt}));
  EXPECT_FALSE(refusal.contains("card"));
}

TEST(QuestionCard, ButtonValuesNameTheQuestionAndTheirOptionAndReadBack) {
  const auto card = json::parse(question_card("Go?", {"Approve", "Reject"}, "n0nce"));
  const auto& elements = card["body"]["elements"];
  // The question's own element comes first, so the button for option i is at i + 1.
  ASSERT_EQ(elements.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    // This json type sorts its members, so the value is read back with "option" before "question":
    // the reader must not depend on their order.
    const auto value = parse_button_value(elements[i + 1]["behaviors"][0]["value"].dump());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->nonce, "n0nce");
    EXPECT_EQ(value->option, i);
  }
  // The inputs fail for different reasons: not an object, too few or too many members, a nonce
  // that is not a string, and a negative option, which parses as a signed number.
  for (const char* bad :
       {"", "[]", R"({"question":"n"})", R"({"question":1,"option":0})",
        R"({"question":"n","option":-1})", R"({"question":"n","option":0,"x":1})", R"("text")"}) {
    EXPECT_FALSE(parse_button_value(bad)) << bad;
  }
}

TEST(QuestionCard, TheAnsweredCardEscapesMarkdownInTheChoiceAndTheName) {
  const auto card = json::parse(answered_card({"Go?", {"*Yes*"}, "*Yes*", "a_b"}));
  const auto& elements = card["body"]["elements"];
  EXPECT_EQ(elements[1]["disabled"], true);
  // The outer asterisks are the card's own bold markup and stay bare, while those of the choice
  // and the underscore of the name are escaped.
  EXPECT_EQ(elements.back()["content"], "**\\*Yes\\*** — chosen by a\\_b");
}

// Wraps an event body in the platform's outer form. The creation time is in milliseconds, so an
// event dated by it is expected at second 1765780000.
json envelope(const std::string& type, json event) {
  return {
      {"schema", "2.0"},
      {"header", {{"event_id", "ev_9"}, {"event_type", type}, {"create_time", "1765780000123"}}},
      {"event", std::move(event)}};
}

TEST(ParseActionEvent, EachKindAndWhoDidIt) {
  // An empty optional means that the parsed event must lack that member, which differs from an
  // empty string.
  struct Case {
    std::string type;
    json event;
    std::string kind, actor;
    std::optional<std::string> message, chat, detail;
  };
  // Carries two ids, so that the expected actor "ou_u" shows that the open_id is the one taken.
  const json user = {{"open_id", "ou_u"}, {"union_id", "on_u"}};
  const Case cases[] = {
      {"im.message.recalled_v1",
       {{"message_id", "om_1"},
        {"chat_id", "oc_1"},
        {"recall_time", "1765780001000"},
        {"recall_type", "group_owner"}},
       "recall",
       "",
       "om_1",
       "oc_1",
       "group_owner"},
      {"im.message.reaction.created_v1",
       {{"message_id", "om_1"},
        {"reaction_type", {{"emoji_type", "OK"}}},
        {"operator_type", "user"},
        {"user_id", user}},
       "reaction",
       "ou_u",
       "om_1",
       std::nullopt,
       "OK"},
      {"im.message.reaction.deleted_v1",
       {{"message_id", "om_1"},
        {"reaction_type", {{"emoji_type", "OK"}}},
        {"operator_type", "user"},
        {"user_id", user}},
       "reaction_removed",
       "ou_u",
       "om_1",
       std::nullopt,
       "OK"},
      {"card.action.trigger",
       {{"operator", user},
        {"action", {{"value", {{"a", 1}}}, {"tag", "button"}}},
        {"context", {{"open_message_id", "om_c"}, {"open_chat_id", "oc_c"}}}},
       "click",
       "ou_u",
       "om_c",
       "oc_c",
       std::nullopt},
      {"im.chat.member.bot.added_v1",
       {{"chat_id", "oc_2"}, {"operator_id", user}, {"name", "T"}},
       "joined",
       "ou_u",
       std::nullopt,
       "oc_2",
       "T"},
      {"im.chat.member.bot.deleted_v1",
       {{"chat_id", "oc_2"}, {"operator_id", user}},
       "left",
       "ou_u",
       std::nullopt,
       "oc_2",
       std::nullopt},
      {"im.chat.access_event.bot_p2p_chat_entered_v1",
       {{"chat_id", "oc_3"}, {"operator_id", user}, {"last_message_id", ""}},
       "opened",
       "ou_u",
       std::nullopt,
       "oc_3",
       std::nullopt},
  };
  // The recall row names no person, hence its empty actor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto parsed = parse_action_event(envelope(c.type, c.event));
    // Both layers are checked before use: the result itself and the event inside it.
    ASSERT_TRUE(parsed && parsed->event);
    const auto& e = *parsed->event;
    EXPECT_EQ(e.id, "ev_9");
    EXPECT_EQ(parsed->platform_id, "ev_9");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.actor, c.actor);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.chat, c.chat);
    EXPECT_EQ(e.detail, c.detail);
    if (c.kind == "click") {
      // The button's value is kept as compact JSON text, the form parse_button_value reads.
      EXPECT_EQ(e.value, R"({"a":1})");
    }
    // A recall is dated by its own recall_time, 1765780001000 ms, one second after the envelope's
    // creation time. The others use the envelope, with the 123 ms dropped.
    EXPECT_EQ(e.at, c.kind == "recall" ? 1765780001 : 1765780000);
  }
}

TEST(ParseActionEvent, NothingForTheAppsOwnReactionsOtherTypesAndEventsWithoutAnId) {
  // Differs from the accepted reaction in its operator: "app" in place of "user", with an app_id
  // and no user_id.
  json own = envelope("im.message.reaction.created_v1",
                      {{"message_id", "om_1"}, {"operator_type", "app"}, {"app_id", "cli_x"}});
  EXPECT_FALSE(parse_action_event(own));
  EXPECT_FALSE(parse_action_event(envelope("im.chat.updated_v1", {{"chat_id", "oc_1"}})));
  EXPECT_FALSE(parse_action_event(envelope("im.message.receive_v1", json::object())));
  json no_id = envelope("im.chat.member.bot.added_v1", {{"chat_id", "oc_1"}});
  // The type is one accepted above, so the missing id is what must cause the refusal.
  no_id["header"].erase("event_id");
  EXPECT_FALSE(parse_action_event(no_id));
  // Here the id is present but the event body is a string, which must give nothing and not throw.
  EXPECT_FALSE(parse_action_event(envelope("im.chat.member.bot.added_v1", "not an object")));
}

}  // namespace
}  // namespace lark
