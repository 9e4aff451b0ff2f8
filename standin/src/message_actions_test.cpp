// Reactions, recalls and edits on the message API, and what the control
// interface lists of them.
#include <gtest/gtest.h>

#include "standin/src/open_api_fixture.h"
#include "standin/src/uploads.h"

namespace standin {
namespace {

constexpr const char* kApp = "cli_9f1e000000000001";

struct ActionsTest : ControlTest {
  std::string bearer = token();
  std::string other_bearer;

  ActionsTest() {
    platform.credentials.add_app("cli_9f1e000000000002", "other");
    other_bearer = answer(post(std::string(kTokenPath),
                               {{"app_id", "cli_9f1e000000000002"}, {"app_secret", "other"}}))
                       .value("tenant_access_token", "");
  }

  HttpRequest call(std::string method, const std::string& path, const Json& body = nullptr,
                   std::optional<std::string> with = std::nullopt) {
    return {std::move(method),
            std::string(kMessagesPath) + "/" + path,
            {{"Authorization", "Bearer " + with.value_or(bearer)}},
            body.is_null() ? "" : dump(body)};
  }
  // The answer's code and msg, whatever its status.
  std::pair<std::int64_t, std::string> refusal(const HttpRequest& request) {
    const auto answered = serve_open_api(platform, request, at);
    const auto body = parse_json(answered.body).value_or(Json());
    return {body.value("code", std::int64_t{-1}), body.value("msg", "")};
  }
  std::string sent(const std::string& msg_type = "text") {
    Json body = text_body("hello");
    if (msg_type != "text") {
      // The platform takes only keys of the app's own uploads.
      Upload image;
      image.app_id = "cli_9f1e000000000001";
      image.type = ResourceType::image;
      image.bytes = "\x89PNG";
      const auto& kept = platform.uploads.add(std::move(image), platform.ids);
      body["msg_type"] = msg_type;
      body["content"] = dump({{"image_key", kept.key}});
    }
    const auto answered = answer(send_request(bearer, body));
    return answered["data"].value("message_id", "");
  }
  void push(const std::string& id) {
    const auto pushed = control("POST", "/push/message", {{"text", "hi"}, {"message_id", id}});
    ASSERT_EQ(pushed.status, 200u) << pushed.body;
  }
  static Json reaction_body(const std::string& emoji) {
    return {{"reaction_type", {{"emoji_type", emoji}}}};
  }
  static Json edit_body(const std::string& text) {
    return {{"msg_type", "text"}, {"content", dump({{"text", text}})}};
  }
};

TEST_F(ActionsTest, AReactionIsAddedOnceListedAndDeletedByItsOwnApp) {
  push("om_u");
  const auto added = answer(call("POST", "om_u/reactions", reaction_body("THUMBSUP")));
  ASSERT_EQ(added["code"], 0) << added.dump();
  const std::string id = added["data"]["reaction_id"];
  EXPECT_EQ(added["data"]["operator"], Json({{"operator_id", kApp}, {"operator_type", "app"}}));
  EXPECT_EQ(added["data"]["reaction_type"], Json({{"emoji_type", "THUMBSUP"}}));
  // The same operator, message and type: the same reaction.
  EXPECT_EQ(
      answer(call("POST", "om_u/reactions", reaction_body("THUMBSUP")))["data"]["reaction_id"], id);

  const auto listed = answer(call("GET", "om_u/reactions?reaction_type=THUMBSUP"));
  ASSERT_EQ(listed["data"]["items"].size(), 1u);
  EXPECT_EQ(listed["data"]["items"][0]["reaction_id"], id);
  EXPECT_EQ(listed["data"]["has_more"], false);

  // Another app may neither delete it nor see it as its own.
  EXPECT_EQ(refusal(call("DELETE", "om_u/reactions/" + id, nullptr, other_bearer)).first, 231007);
  EXPECT_EQ(answer(call("DELETE", "om_u/reactions/" + id))["code"], 0);
  EXPECT_EQ(refusal(call("DELETE", "om_u/reactions/" + id)).first, 231011);
  EXPECT_TRUE(answer(call("GET", "om_u/reactions"))["data"]["items"].empty());

  const auto records = control("GET", "/reactions");
  const auto listed_records = parse_json(records.body).value()["reactions"];
  ASSERT_EQ(listed_records.size(), 1u);
  EXPECT_EQ(listed_records[0]["deleted"], true);
  EXPECT_EQ(platform.recorder.counters.reactions, 2);
  EXPECT_EQ(platform.recorder.counters.reactions_deleted, 1);
}

TEST_F(ActionsTest, ListingPagesWithTokensThatMustBeEncoded) {
  push("om_u");
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(
        control(
            "POST", "/reactions",
            {{"message_id", "om_u"}, {"emoji_type", "OK"}, {"operator", "ou_" + std::to_string(i)}})
            .status,
        200u);
  const auto first = answer(call("GET", "om_u/reactions?reaction_type=OK&page_size=2"));
  ASSERT_EQ(first["data"]["items"].size(), 2u);
  ASSERT_EQ(first["data"]["has_more"], true);
  const std::string token = first["data"]["page_token"];
  // Sent raw, its '+' reads as a space: not a token the platform gave.
  EXPECT_EQ(
      refusal(call("GET", "om_u/reactions?reaction_type=OK&page_size=2&page_token=" + token)).first,
      231012);
  std::string encoded;
  for (const char c : token)
    encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  const auto second =
      answer(call("GET", "om_u/reactions?reaction_type=OK&page_size=2&page_token=" + encoded));
  ASSERT_EQ(second["data"]["items"].size(), 2u);
  EXPECT_NE(second["data"]["items"][0]["reaction_id"], first["data"]["items"][0]["reaction_id"]);
  EXPECT_EQ(second["data"]["items"][0]["operator"]["operator_type"], "user");
}

TEST_F(ActionsTest, ReactionRefusals) {
  push("om_u");
  push("om_gone");
  ASSERT_EQ(control("POST", "/recall", {{"message_id", "om_gone"}}).status, 200u);
  push("om_v");
  const std::string on_v =
      answer(call("POST", "om_v/reactions", reaction_body("OK")))["data"].value("reaction_id", "");
  const struct {
    HttpRequest request;
    std::int64_t code;
  } cases[] = {
      {call("POST", "om_nope/reactions", reaction_body("OK")), 231003},
      {call("POST", "om_gone/reactions", reaction_body("OK")), 231003},
      {call("POST", "om_u/reactions", reaction_body("NOSUCHEMOJI")), 231001},
      {call("POST", "om_u/reactions", Json::object()), 99992402},
      {call("GET", "om_u/reactions?reaction_type=NOSUCHEMOJI"), 231001},
      {call("GET", "om_u/reactions?page_size=51"), 99992402},
      {call("GET", "om_u/reactions?page_token=made-up"), 231012},
      {call("DELETE", "om_u/reactions/" + on_v), 231010},
      {call("DELETE", "om_u/reactions/nope"), 231011},
      {call("POST", "om_u/reactions", reaction_body("OK"), "t-forged"), 99991663},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.request).first, c.code) << c.request.method << " " << c.request.target;
}

TEST_F(ActionsTest, AnAppRecallsItsOwnMessagesWithinTheWindow) {
  const auto mine = sent();
  EXPECT_EQ(answer(call("DELETE", mine))["code"], 0);
  const auto again = refusal(call("DELETE", mine));
  EXPECT_EQ(again.first, 230011);
  EXPECT_EQ(again.second, "The message is recalled.");
  // Recalled, it takes no answer and no edit.
  EXPECT_EQ(refusal(call("PUT", mine, edit_body("x"))).first, 230011);

  push("om_u");
  const auto theirs = sent();
  EXPECT_EQ(refusal(call("DELETE", "om_u")).first, 230026);
  EXPECT_EQ(refusal(call("DELETE", theirs, nullptr, other_bearer)).first, 230026);
  EXPECT_EQ(refusal(call("DELETE", "om_nope")).first, 230001);
  platform.settings.recall_window_s = 0;
  EXPECT_EQ(refusal(call("DELETE", theirs)).first, 230009);

  const auto recalls = parse_json(control("GET", "/recalls").body).value()["recalls"];
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(recalls[0]["message_id"], mine);
  EXPECT_EQ(recalls[0]["app_id"], kApp);
}

TEST_F(ActionsTest, AnAppEditsItsOwnTextAtMostTwentyTimes) {
  const auto mine = sent();
  for (int i = 1; i <= kMostEdits; ++i)
    ASSERT_EQ(answer(call("PUT", mine, edit_body("v" + std::to_string(i))))["code"], 0) << i;
  EXPECT_EQ(refusal(call("PUT", mine, edit_body("one too many"))).first, 230072);
  const auto edits = parse_json(control("GET", "/edits").body).value()["edits"];
  ASSERT_EQ(edits.size(), static_cast<std::size_t>(kMostEdits));
  EXPECT_EQ(edits.back()["text"], "v20");
  EXPECT_EQ(edits.back()["edit"], kMostEdits);

  push("om_u");
  const auto image = sent("image");
  const auto fresh = sent();
  const Json markdown = {
      {"msg_type", "post"},
      {"content",
       dump({{"zh_cn", {{"title", ""}, {"content", {{{{"tag", "md"}, {"text", "**b**"}}}}}}}})}};
  EXPECT_EQ(answer(call("PUT", fresh, markdown))["code"], 0);
  const struct {
    HttpRequest request;
    std::int64_t code;
  } cases[] = {
      {call("PUT", "om_u", edit_body("x")), 230026},
      {call("PUT", fresh, edit_body("x"), other_bearer), 230026},
      {call("PUT", image, edit_body("x")), 230054},
      {call("PUT", "om_nope", edit_body("x")), 230001},
      {call("PUT", fresh, {{"msg_type", "image"}, {"content", "{}"}}), 230001},
      {call("PUT", fresh, {{"msg_type", "text"}, {"content", dump({{"nottext", 1}})}}), 230001},
      {call("PUT", fresh, {{"msg_type", "text"}}), 99992402},
      {call("PUT", fresh, sized_body(Json::object(), "text", 150'001)), 230025},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.request).first, c.code) << c.request.target << " " << c.request.body;
  platform.settings.edit_window_s = 0;
  EXPECT_EQ(refusal(call("PUT", fresh, edit_body("late"))).first, 230031);
}

TEST_F(ActionsTest, ScriptsShapeEachEndpoint) {
  push("om_u");
  const auto mine = sent();
  for (const auto& [endpoint, request] : std::vector<std::pair<std::string, HttpRequest>>{
           {"reaction", call("POST", "om_u/reactions", reaction_body("OK"))},
           {"recall", call("DELETE", mine)},
           {"edit", call("PUT", mine, edit_body("x"))}}) {
    ASSERT_EQ(control("POST", "/script",
                      {{"endpoint", endpoint},
                       {"times", 1},
                       {"status", 429},
                       {"code", 99991400},
                       {"msg", "too fast"}})
                  .status,
              200u);
    const auto answered = serve_open_api(platform, request, at);
    EXPECT_EQ(answered.status, 429u) << endpoint;
    EXPECT_NE(answered.body.find("99991400"), std::string::npos) << endpoint;
  }
  EXPECT_EQ(platform.recorder.counters.reactions, 0);
  EXPECT_EQ(platform.recorder.counters.recalls, 0);
}

// Cards: only a shared card is updated, by its own app, with a shared card,
// within 14 days and 5 times a second.
struct CardsTest : ActionsTest {
  static std::string card_content(bool shared) {
    Json card = {{"schema", "2.0"},
                 {"body", {{"elements", Json::array({{{"tag", "markdown"}, {"content", "q"}}})}}}};
    if (shared) card["config"] = {{"update_multi", true}};
    return dump(card);
  }
  std::string sent_card(bool shared) {
    Json body = text_body("x");
    body["msg_type"] = "interactive";
    body["content"] = card_content(shared);
    return answer(send_request(bearer, body))["data"].value("message_id", "");
  }
  static Json update(bool shared) { return {{"content", card_content(shared)}}; }
};

TEST_F(CardsTest, OnlyASharedCardOfTheAppsOwnIsUpdatedWithASharedCard) {
  const auto shared = sent_card(true);
  const auto unshared = sent_card(false);
  const auto text = sent();
  EXPECT_EQ(answer(call("PATCH", shared, update(true)))["code"], 0);
  const std::pair<HttpRequest, std::int64_t> refused[] = {
      {call("PATCH", shared, update(false)), 230001},
      {call("PATCH", unshared, update(true)), 230001},
      {call("PATCH", text, update(true)), 230054},
      {call("PATCH", shared, update(true), other_bearer), 230026},
      {call("PATCH", "om_nope", update(true)), 230001},
      {call("PATCH", shared, Json::object()), 99992402},
      {call("PATCH", shared, {{"content", "[]"}}), 230001},
  };
  for (const auto& [request, code] : refused)
    EXPECT_EQ(refusal(request).first, code) << request.body;
  const auto updates = parse_json(control("GET", "/card_updates").body).value()["card_updates"];
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["message_id"], shared);
}

TEST_F(CardsTest, FiveUpdatesASecondWithinFourteenDaysAndNoneOnceRecalled) {
  const auto recalled = sent_card(true);
  EXPECT_EQ(answer(call("DELETE", recalled))["code"], 0);
  EXPECT_EQ(refusal(call("PATCH", recalled, update(true))).first, 230011);
  const auto card = sent_card(true);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(answer(call("PATCH", card, update(true)))["code"], 0);
  EXPECT_EQ(refusal(call("PATCH", card, update(true))).first, 230020);
  at.mono_us += 1'000'000;
  at.wall_us += 1'000'000;
  EXPECT_EQ(answer(call("PATCH", card, update(true)))["code"], 0);
  at.wall_us += 14LL * 24 * 3600 * 1'000'000;
  at.mono_us += 14LL * 24 * 3600 * 1'000'000;
  bearer = token();  // the first one has long expired
  EXPECT_EQ(refusal(call("PATCH", card, update(true))).first, 230031);
}

TEST_F(CardsTest, AClickIsPushedOnlyForACardTheStandInHolds) {
  const auto card = sent_card(true);
  const auto text = sent();
  push("om_u");
  for (const Json& body :
       {Json{{"operator", "ou_a"}, {"message_id", text}, {"value", 1}},
        Json{{"operator", "ou_a"}, {"message_id", "om_u"}, {"value", 1}},
        Json{{"operator", "ou_a"}, {"message_id", "om_nope"}, {"value", 1}},
        Json{{"message_id", card}, {"value", 1}}, Json{{"operator", "ou_a"}, {"message_id", card}},
        Json{{"operator", "ou_a"}, {"message_id", card}, {"value", 1}, {"x", 1}}}) {
    EXPECT_EQ(control("POST", "/push/card_action", body).status, 400u) << body.dump();
  }
}

}  // namespace
}  // namespace standin
