#include "standin/src/open_api.h"

#include <gtest/gtest.h>

#include "standin/src/open_api_fixture.h"

namespace standin {
namespace {

// The lifetime excludes its last second: a token issued at 1700000000 with expire 7200 still names
// its app at +7199 and no longer does at +7200.
TEST_F(OpenApiTest, IssuesTokensToRegisteredAppsOnly) {
  const auto issued = answer(post(std::string(kTokenPath),
                                  {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}}));
  EXPECT_EQ(issued["code"], 0);
  EXPECT_EQ(issued["expire"], 7200);
  EXPECT_EQ(platform.credentials.app_of(issued["tenant_access_token"].get<std::string>(),
                                        1'700'000'000 + 7199),
            "cli_9f1e000000000001");
  EXPECT_FALSE(platform.credentials.app_of(issued["tenant_access_token"].get<std::string>(),
                                           1'700'000'000 + 7200));

  struct Case {
    Json body;
    std::int64_t code;
  };
  // A known app with a wrong secret gets 10014, while an unknown app and a body lacking the secret
  // both get 10003. The unknown app is sent with a secret that is right for the other one, so only
  // the id can cause its refusal.
  for (const auto& c :
       std::vector<Case>{{{{"app_id", "cli_9f1e000000000001"}, {"app_secret", "wrong"}}, 10014},
                         {{{"app_id", "cli_9f1e000000000002"}, {"app_secret", "s3cret"}}, 10003},
                         {{{"app_id", "cli_9f1e000000000001"}}, 10003}}) {
    const auto refused = answer(post(std::string(kTokenPath), c.body), 400);
    EXPECT_EQ(refused["code"], c.code) << c.body.dump();
    EXPECT_FALSE(refused.contains("tenant_access_token"));
  }
}

// The patch must change more than the number in the answer. With expire patched to 300, the
// credentials themselves have to drop the token at +300, or a client that trusts the answer would
// renew at the wrong time.
TEST_F(OpenApiTest, AScriptedLifetimeIsTheTokensRealLifetime) {
  // Added before token() is called, since the script acts on the exchange that issues the token.
  platform.scripts.add(
      *parse_script(Json::parse(R"({"endpoint":"token","patch":{"expire":300}})")));
  const auto issued = token();
  EXPECT_TRUE(platform.credentials.app_of(issued, 1'700'000'000 + 299));
  EXPECT_FALSE(platform.credentials.app_of(issued, 1'700'000'000 + 300));
}

// The quotes in the text are escaped twice on the way in, once in the content string and once in
// the body around it. The recorded text must come back with both layers undone.
TEST_F(OpenApiTest, SendsWithAValidTokenAndRecordsTheMessage) {
  const auto sent = answer(send_request(token(), text_body("hi \"you\"")));
  EXPECT_EQ(sent["code"], 0);
  const auto id = sent["data"]["message_id"].get<std::string>();
  EXPECT_EQ(id.substr(0, 3), "om_");
  // The recorder is read directly, so this checks what the platform kept and not only what it
  // answered.
  const auto messages = platform.recorder.messages_json();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["message_id"], id);
  EXPECT_EQ(messages[0]["app_id"], "cli_9f1e000000000001");
  EXPECT_EQ(messages[0]["receive_id_type"], "open_id");
  EXPECT_EQ(messages[0]["receive_id"], "ou_9");
  EXPECT_EQ(messages[0]["text"], "hi \"you\"");
}

TEST_F(OpenApiTest, RefusesSendsWithoutAGoodTokenOrRequest) {
  const auto good = token();
  // Two tokens of the same app. Revoking this one must leave the other valid, because the later
  // cases use the other and expect codes that are not about the token.
  const auto revoked = token();
  platform.credentials.revoke(revoked);
  struct Case {
    const char* name;
    HttpRequest request;
    std::int64_t code;
  };
  // Each request has one thing wrong, so its code shows which check refused it. In the last case
  // the content "{}" is a string, as the field check requires, and it is refused with 230001 for
  // what it holds, not with 99992402 for a bad field.
  const std::vector<Case> cases = {
      {"no token", post(std::string(kMessagesPath) + "?receive_id_type=open_id", text_body("x")),
       99991661},
      {"unknown token", send_request("t-forged", text_body("x")), 99991663},
      {"revoked token", send_request(revoked, text_body("x")), 99991663},
      {"bad id type", send_request(good, text_body("x"), "phone"), 99992402},
      {"no receive_id", send_request(good, {{"msg_type", "text"}, {"content", "{}"}}), 99992402},
      {"text without text",
       send_request(good, {{"receive_id", "ou_9"}, {"msg_type", "text"}, {"content", "{}"}}),
       230001},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.request, 400)["code"], c.code) << c.name;
  // A refusal must not count as a message, or tests that wait on or compare this counter would see
  // sends that never happened.
  EXPECT_EQ(platform.recorder.counters.messages, 0);
}

// The uuid makes a retry harmless: the second request succeeds with the first message's id, and
// the counter stays at 1.
TEST_F(OpenApiTest, ARepeatedUuidGetsTheFirstMessageIdAndSendsOnce) {
  const auto bearer = token();
  auto body = text_body("once");
  body["uuid"] = "u-1";
  const auto first = answer(send_request(bearer, body));
  const auto again = answer(send_request(bearer, body));
  EXPECT_EQ(first["data"]["message_id"], again["data"]["message_id"]);
  EXPECT_EQ(platform.recorder.counters.messages, 1);
}

TEST_F(OpenApiTest, SendsMarkdownPostsAndRecordsTheirText) {
  // The content travels as a string of JSON inside the JSON body, so it is dumped here first.
  // Keeping that string lets the test check that the record holds it unchanged.
  const auto content = dump(Json::parse(
      R"({"zh_cn":{"title":"","content":[[{"tag":"md","text":"**done**"}],[{"tag":"md","text":"- a"}]]}})"));
  const auto sent = answer(
      send_request(token(), {{"receive_id", "ou_9"}, {"msg_type", "post"}, {"content", content}}));
  EXPECT_EQ(sent["code"], 0);
  const auto messages = platform.recorder.messages_json();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["msg_type"], "post");
  EXPECT_EQ(messages[0]["content"], content);
  // Each inner array is one paragraph, and paragraphs are joined by a newline: "**done**" and "-
  // a" become "**done**\n- a". The empty title adds no line of its own.
  EXPECT_EQ(messages[0]["text"], "**done**\n- a");

  // A post without its language is refused as the platform does, and not sent.
  const auto refused = answer(send_request(token(), {{"receive_id", "ou_9"},
                                                     {"msg_type", "post"},
                                                     {"content", R"({"title":"","content":[]})"}}),
                              400);
  EXPECT_EQ(refused["code"], 230001);
  // Still 1 from the accepted post above.
  EXPECT_EQ(platform.recorder.counters.messages, 1);
}

// The limit counts the whole request body, not the text alone, which is why sized_body pads the
// text until the dumped body has the exact size. A text body of 150000 bytes passes and one of
// 150001 gets 230025.
TEST_F(OpenApiTest, RefusesBodiesOverTheLimitOfTheirKind) {
  const auto bearer = token();
  std::int64_t accepted = 0;
  for (const auto& c : kSizeCases) {
    const auto body = sized_body({{"receive_id", "ou_9"}}, c.msg_type, c.size);
    const auto answered = answer(send_request(bearer, body), c.accepted ? 200 : 400);
    EXPECT_EQ(answered["code"], c.accepted ? 0 : 230025) << c.msg_type << " " << c.size;
    // Adds 1 for true and 0 for false. The table has three accepted sizes, so the counter must end
    // at 3.
    accepted += c.accepted;
  }
  EXPECT_EQ(platform.recorder.counters.messages, accepted);
}

// A scripted code comes with HTTP status 200, unlike the built-in refusals, which use 400;
// answer() checks this through its default status.
TEST_F(OpenApiTest, ScriptedSendCodesReplaceTheAnswerAndSendNothing) {
  platform.scripts.add(*parse_script(
      Json::parse(R"({"endpoint":"send","times":1,"code":230020,"msg":"rate limited"})")));
  // The token exchange is a different endpoint, so it does not use up the script's single turn.
  const auto bearer = token();
  EXPECT_EQ(answer(send_request(bearer, text_body("x")))["code"], 230020);
  EXPECT_EQ(platform.recorder.counters.messages, 0);
  // With "times":1 spent, the same request goes through normally.
  EXPECT_EQ(answer(send_request(bearer, text_body("x")))["code"], 0);
}

TEST_F(OpenApiTest, GatewayHandsOutAConnectionUrlTheUpgradeAccepts) {
  // Differs from the default of 120, so the 30 expected in PingInterval can only come from the
  // settings.
  platform.settings.ping_interval = 30;
  const auto bootstrap = answer(post(std::string(kGatewayPath),
                                     {{"AppID", "cli_9f1e000000000001"}, {"AppSecret", "s3cret"}},
                                     {{"locale", "zh"}}));
  EXPECT_EQ(bootstrap["code"], 0);
  EXPECT_EQ(bootstrap["data"]["ClientConfig"],
            Json::parse(R"({"PingInterval":30,"ReconnectCount":-1,"ReconnectInterval":120,)"
                        R"("ReconnectNonce":30})"));
  const auto url = bootstrap["data"]["URL"].get<std::string>();
  // The port is the one the fixture sets. What follows this prefix is the path and query, which is
  // the request target a WebSocket client would send.
  const std::string prefix = "wss://127.0.0.1:4443";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_NE(url.find("service_id=33554678"), std::string::npos);
  EXPECT_NE(url.find("device_id="), std::string::npos);

  // Passes the gateway's URL on as it was issued, so the ticket in its query is what the upgrade
  // accepts. The app and service id must then match those of the bootstrap, because later frames
  // are addressed by them.
  const auto accepted = check_upgrade(platform, {"GET", url.substr(prefix.size()), {}, ""}, at);
  EXPECT_FALSE(accepted.refusal);
  EXPECT_EQ(accepted.app_id, "cli_9f1e000000000001");
  EXPECT_EQ(accepted.service_id, 33554678);

  // The path is right but the query has no ticket, so a service id alone does not open a
  // connection.
  EXPECT_EQ(check_upgrade(platform, {"GET", "/ws?service_id=1", {}, ""}, at).refusal->status, 403u);
  EXPECT_EQ(answer(post(std::string(kGatewayPath),
                        {{"AppID", "cli_9f1e000000000001"}, {"AppSecret", "x"}}),
                   400)["code"],
            10014);
  // Two entries, the accepted bootstrap and the one with the wrong secret: refused requests are
  // logged too, oldest first. The upgrade attempts went to another path and are not among them.
  const auto requests = platform.recorder.requests_json(std::string(kGatewayPath));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["locale"], "zh");
  EXPECT_EQ(requests[0]["body"]["AppID"], "cli_9f1e000000000001");
}

// An unknown path gives 404 and a known path with the wrong method 405. In both the code in the
// body repeats the HTTP status.
TEST_F(OpenApiTest, UnknownPathsAndMethodsAreRefused) {
  EXPECT_EQ(answer(post("/open-apis/unknown", Json::object()), 404)["code"], 404);
  EXPECT_EQ(answer({"GET", std::string(kTokenPath), {}, ""}, 405)["code"], 405);
}

// Adds helpers that register resources, push messages and fetch with a valid token. The token is
// obtained while the fixture is being built, after the base has set up the platform, so each test
// starts with one request already recorded.
struct ResourceTest : ControlTest {
  std::string bearer = token();

  // Builds the request without sending it, so that refusal cases can vary each part. The query
  // brings its own "?" or is empty, and no bearer leaves the Authorization header out altogether.
  static HttpRequest fetch(const std::string& message_id, const std::string& key,
                           const std::string& query, std::optional<std::string> bearer) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (bearer) headers.emplace_back("Authorization", "Bearer " + *bearer);
    return {"GET", std::string(kMessagesPath) + "/" + message_id + "/resources/" + key + query,
            std::move(headers), ""};
  }
  // The overload for the ordinary case: it sends the request with the fixture's token and returns
  // the whole answer, since headers, drop and cut_after matter here as well as the body.
  HttpAnswer fetch(const std::string& message_id, const std::string& key, const std::string& type) {
    return serve_open_api(platform, fetch(message_id, key, "?type=" + type, bearer), at);
  }
  void add(const Json& resource) {
    // Goes through the control API, as a client would, so its parsing is tested too. A failed
    // ASSERT only leaves this helper; the calling test carries on.
    const auto added = control("POST", "/resources", resource);
    ASSERT_EQ(added.status, 200u) << added.body;
  }
  // The content of a message pushed with `given`.
  Json pushed(const Json& given) {
    // The answer records the event, whose content member is again JSON in a string, hence the
    // second parse. EXPECT is used because ASSERT cannot be used in a function that returns a
    // value.
    const auto answer = control("POST", "/push/message", given);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto record = parse_json(answer.body).value_or(Json::object());
    return parse_json(record["payload"]["event"]["message"]["content"].get<std::string>())
        .value_or(Json());
  }
  static std::optional<std::string> header(const HttpAnswer& answer, std::string_view name) {
    // Compares names exactly, including case, and returns the first match. An absent header gives
    // nullopt, which a test can compare with an expected absence.
    for (const auto& [key, value] : answer.headers)
      if (key == name) return value;
    return std::nullopt;
  }
};

TEST_F(ResourceTest, ServesTheBytesWithTheirTypeAndName) {
  struct Case {
    Json resource;
    std::string bytes;
    std::optional<std::string> disposition;
  };
  // The three cases cover bytes given as base64, text repeated ("ab" three times is "ababab") and
  // a name outside ASCII, which is sent both as it is and percent-encoded in filename*. The
  // explicit length 8 keeps the expected string from ending at its NUL byte.
  const std::vector<Case> cases = {
      {{{"message_id", "om_1"},
        {"key", "file_v3_a"},
        {"type", "file"},
        {"content_type", "application/pdf"},
        {"base64", "JVBERi0ACv8="},
        {"file_name", "Q3 \"final\".pdf"}},
       std::string("%PDF-\0\n\xff", 8),
       R"(attachment; filename="Q3 \"final\".pdf")"},
      {{{"message_id", "om_1"},
        {"key", "img_v3_b"},
        {"type", "image"},
        {"content_type", "image/jpeg"},
        {"text", "ab"},
        {"repeat", 3}},
       "ababab",
       std::nullopt},
      {{{"message_id", "om_2"},
        {"key", "file_v3_c"},
        {"type", "file"},
        {"text", "x"},
        {"file_name", "报告.txt"}},
       "x",
       "attachment; filename=\"报告.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt"},
  };
  // Registers everything before the first fetch, so that a mix-up between keys or messages would
  // show.
  for (const auto& c : cases)
    add(c.resource);
  for (const auto& c : cases) {
    const auto answer =
        fetch(c.resource["message_id"].get<std::string>(), c.resource["key"].get<std::string>(),
              c.resource["type"].get<std::string>());
    EXPECT_EQ(answer.status, 200u) << c.resource.dump() << answer.body;
    EXPECT_EQ(answer.body, c.bytes) << c.resource.dump();
    // The third resource names no content type and must be served as application/octet-stream.
    EXPECT_EQ(answer.content_type, c.resource.value("content_type", "application/octet-stream"));
    EXPECT_EQ(header(answer, "Content-Disposition"), c.disposition) << c.resource.dump();
  }
  EXPECT_EQ(platform.recorder.counters.resources, 3);

  // The log is looked up by path alone; the query is a field of its own. Header names are logged
  // in lower case, whatever case the request or answer used.
  const auto logged =
      platform.recorder.requests_json(std::string(kMessagesPath) + "/om_1/resources/file_v3_a")[0];
  EXPECT_EQ(logged["method"], "GET");
  EXPECT_EQ(logged["query"], "type=file");
  EXPECT_EQ(logged["headers"]["authorization"], "Bearer " + bearer);
  EXPECT_EQ(logged["status"], 200);
  EXPECT_EQ(logged["answer_size"], 8);
  EXPECT_EQ(logged["content_type"], "application/pdf");
  EXPECT_EQ(logged["answer_headers"]["content-disposition"], *cases[0].disposition);

  // Text is kept in the log only while it is as small as the platform's answers.
  add({{"message_id", "om_3"},
       {"key", "file_v3_log"},
       {"type", "file"},
       {"content_type", "text/plain"},
       {"text", "0123456789"},
       {"repeat", 7000}});
  // Ten characters repeated 7000 times make 70000 bytes. They are served in full, while the log
  // keeps only their count.
  EXPECT_EQ(fetch("om_3", "file_v3_log", "file").body.size(), 70'000u);
  const auto long_text = platform.recorder.requests_json(std::string(kMessagesPath) +
                                                         "/om_3/resources/file_v3_log")[0];
  EXPECT_EQ(long_text["answer_size"], 70'000);
  EXPECT_FALSE(long_text.contains("answer_text"));
}

TEST_F(ResourceTest, RefusesAsThePlatformDoes) {
  add({{"message_id", "om_1"}, {"key", "img_v3_a"}, {"type", "image"}, {"text", "png"}});
  // Registered by size alone, one byte over 100 MB, so the test need not supply such a body.
  add({{"message_id", "om_1"}, {"key", "file_v3_big"}, {"type", "file"}, {"size", 100'000'001}});
  // Its own file key is used below, so the 234043 is due to the kind of message and not to an
  // unknown key.
  const auto sticker = pushed({{"message_type", "sticker"}, {"message_id", "om_sticker"}});
  pushed({{"message_type", "merge_forward"}, {"message_id", "om_merged"}});
  pushed({{"message_type", "interactive"}, {"message_id", "om_card"}, {"content", "{}"}});
  const auto expired = token();
  // Expires at the very second of the fixture's clock, which already counts as expired.
  platform.credentials.set_expiry(expired, 1'700'000'000);

  struct Case {
    const char* name;
    HttpRequest request;
    unsigned status;
    std::int64_t code;
  };
  // The codes also fix the order of the checks. A merged forward asked for a key it never had gets
  // 234043, not the 234003 of an unknown key, so the kind of message is looked at first. A known
  // image asked for as a file gets 234001, so a wrong type is told apart from a missing resource.
  const std::vector<Case> cases = {
      {"no token", fetch("om_1", "img_v3_a", "?type=image", std::nullopt), 400, 99991661},
      {"unknown token", fetch("om_1", "img_v3_a", "?type=image", "t-forged"), 400, 99991663},
      {"expired token", fetch("om_1", "img_v3_a", "?type=image", expired), 400, 99991663},
      {"no type", fetch("om_1", "img_v3_a", "", bearer), 400, 234001},
      {"video is a file", fetch("om_1", "img_v3_a", "?type=video", bearer), 400, 234001},
      {"an image asked for as a file", fetch("om_1", "img_v3_a", "?type=file", bearer), 400,
       234001},
      {"unknown message", fetch("om_2", "img_v3_a", "?type=image", bearer), 400, 234003},
      {"unknown key", fetch("om_1", "img_v3_b", "?type=image", bearer), 400, 234003},
      {"over 100 MB", fetch("om_1", "file_v3_big", "?type=file", bearer), 400, 234037},
      {"a sticker",
       fetch("om_sticker", sticker["file_key"].get<std::string>(), "?type=file", bearer), 400,
       234043},
      {"a merged forward", fetch("om_merged", "img_v3_a", "?type=image", bearer), 400, 234043},
      {"a card", fetch("om_card", "img_v3_a", "?type=image", bearer), 400, 234043},
      {"not GET",
       {"POST",
        std::string(kMessagesPath) + "/om_1/resources/img_v3_a?type=image",
        {{"Authorization", "Bearer " + bearer}},
        ""},
       405,
       405},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.request, c.status)["code"], c.code) << c.name;
  EXPECT_EQ(platform.recorder.counters.resources, 0);
}

TEST_F(ResourceTest, PushedMessagesHaveTheirResourcesStoodInUntilRegistered) {
  const auto media = pushed({{"message_type", "media"}, {"message_id", "om_clip"}});
  const auto file_key = media["file_key"].get<std::string>();
  const auto image_key = media["image_key"].get<std::string>();
  const auto video = fetch("om_clip", file_key, "file");
  EXPECT_EQ(video.status, 200u) << video.body;
  EXPECT_EQ(header(video, "Content-Disposition"), R"(attachment; filename="clip.mp4")");
  const auto cover = fetch("om_clip", image_key, "image");
  EXPECT_EQ(cover.content_type, "image/png");
  // The eight bytes that open every PNG file, so a client that sniffs the type sees an image.
  EXPECT_EQ(cover.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // In a post the keys sit in its elements.
  pushed(Json::parse(R"({"message_type":"post","message_id":"om_post","content":{"title":"",
        "content":[[{"tag":"img","image_key":"img_v3_in_post"}]]}})"));
  EXPECT_EQ(fetch("om_post", "img_v3_in_post", "image").status, 200u);

  add({{"message_id", "om_clip"},
       {"key", file_key},
       {"type", "file"},
       {"content_type", "video/mp4"},
       {"text", "real"}});
  EXPECT_EQ(fetch("om_clip", file_key, "file").body, "real");
  pushed({{"message_type", "media"}, {"message_id", "om_clip"}, {"content", media}});
  EXPECT_EQ(fetch("om_clip", file_key, "file").body, "real")
      << "a push again stands in for nothing registered";

  const auto listed = parse_json(control("GET", "/resources").body).value_or(Json());
  // The clip's video, its cover and the image in the post. Registering the video replaced an
  // entry, otherwise there would be four.
  ASSERT_EQ(listed["resources"].size(), 3u) << listed.dump();
  // Only the registered video may have stood_in false; its content type picks it out here.
  for (const auto& entry : listed["resources"])
    EXPECT_EQ(entry["stood_in"], entry["content_type"] != "video/mp4") << entry.dump();
  ASSERT_EQ(control("POST", "/reset").status, 200u);
  // With a fresh token, the refusal below cannot come from the old one having been dropped by the
  // reset.
  bearer = token();
  EXPECT_EQ(fetch("om_clip", image_key, "image").status, 400u);
}

// Scripts for one endpoint are used in the order they were added. Each has one turn, so the four
// fetches below meet them one by one and the fifth gets the ordinary answer.
TEST_F(ResourceTest, FollowsItsScripts) {
  add({{"message_id", "om_1"}, {"key", "file_v3_a"}, {"type", "file"}, {"text", "bytes"}});
  for (const char* script : {R"({"endpoint":"resource","times":1,"code":234043})",
                             R"({"endpoint":"resource","times":1,"status":500,"raw":"oops"})",
                             R"({"endpoint":"resource","times":1,"drop":true})",
                             R"({"endpoint":"resource","times":1,"cut_after":2})"})
    ASSERT_EQ(control("POST", "/script", Json::parse(script)).status, 200u) << script;
  // This endpoint takes no patch. The refused script must not join the queue, or the last fetch
  // would not be normal.
  EXPECT_EQ(control("POST", "/script", Json::parse(R"({"endpoint":"resource","patch":{"code":1}})"))
                .status,
            400u);

  EXPECT_EQ(fetch("om_1", "file_v3_a", "file").body, R"({"code":234043})");
  EXPECT_EQ(fetch("om_1", "file_v3_a", "file").status, 500u);
  // Dropping is only marked on the answer; carrying it out is left to whoever writes the answer to
  // the connection.
  EXPECT_TRUE(fetch("om_1", "file_v3_a", "file").drop);
  const auto cut = fetch("om_1", "file_v3_a", "file");
  EXPECT_EQ(cut.cut_after, 2u);
  EXPECT_EQ(cut.body, "bytes") << "the whole body, for its length; the listener cuts it";
  const auto normal = fetch("om_1", "file_v3_a", "file");
  EXPECT_FALSE(normal.drop);
  EXPECT_FALSE(normal.cut_after);
  EXPECT_EQ(normal.body, "bytes");
}

TEST_F(ControlTest, RoutesAndRefusesWhatItCannotServe) {
  EXPECT_EQ(control("GET", "/nothing").status, 404u);
  EXPECT_EQ(control("GET", "/push/message").status, 405u);
  EXPECT_EQ(control("POST", "/apps", Json::array()).status, 400u);
  // Text alone is accepted in other tests, so it is the unknown member that causes the refusal. A
  // misspelt option is thus reported and not ignored.
  EXPECT_EQ(control("POST", "/push/message", {{"text", "x"}, {"typo", 1}}).status, 400u);
  EXPECT_EQ(control("POST", "/push/raw", Json::object()).status, 409u);  // nothing to send on
  EXPECT_EQ(control("POST", "/connections/close", {{"how", 5}}).status, 400u);
  EXPECT_EQ(control("POST", "/connections/silent", {{"connection", "1"}}).status, 400u);
  // The interval is valid by itself and comes first, so this catches settings being applied one at
  // a time before the whole change has been checked.
  EXPECT_EQ(control("POST", "/settings", {{"ping_interval", 5}, {"tls", "bogus"}}).status, 400u);
  EXPECT_EQ(platform.settings.ping_interval, 120);  // nothing of a refused change applies
}

// Changes apps, settings, events and counters first, so that each check after the reset has
// something to undo. The app given to the platform's constructor stays; the one added later goes.
TEST_F(ControlTest, ResetReturnsToTheStartState) {
  ASSERT_EQ(
      control("POST", "/apps", {{"app_id", "cli_9f1e000000000002"}, {"app_secret", "x"}}).status,
      200u);
  ASSERT_EQ(control("POST", "/settings", {{"ping_interval", 5}}).status, 200u);
  // Accepted with no connection open, unlike /push/raw, which answers 409 in that state.
  ASSERT_EQ(control("POST", "/push/message", {{"text", "queued"}}).status, 200u);
  token();
  ASSERT_EQ(control("POST", "/reset").status, 200u);
  EXPECT_EQ(platform.credentials.apps_json(),
            Json::parse(R"([{"app_id":"cli_9f1e000000000001","app_secret":"s3cret"}])"));
  EXPECT_EQ(platform.settings.ping_interval, 120);
  EXPECT_EQ(platform.delivery.events_json(), Json::array());
  EXPECT_EQ(platform.recorder.counters.requests, 0);
}

// A connection that swallows whatever it is given, for tests that need one open but look only at
// the platform's side. It never calls OnSent, so no frame is reported as sent.
struct SilentLink : Link {
  void send(std::string, bool, OnSent) override {}
  void close(bool, std::uint16_t, std::string) override {}
  void go_silent() override {}
};

TEST_F(ControlTest, PongsCarryTheClientConfigOfTheMoment) {
  SilentLink link;
  const int connection = platform.delivery.open(link, 33554678, "cli_9f1e000000000001", "/ws", at,
                                                std::chrono::steady_clock::now());
  Frame ping;
  // The same service id the connection was opened with.
  ping.service = 33554678;
  ping.headers = {{"type", "ping"}};
  // Runs one ping through encoding, handling and decoding and returns the pong's payload. The
  // fallbacks to an empty frame let a missing or broken pong fail the checks without reading an
  // empty optional.
  const auto pong_payload = [&] {
    const auto pong = client_frame(platform, connection, encode_frame(ping), true, at);
    EXPECT_TRUE(pong);
    const auto frame = pong ? decode_frame(*pong) : std::nullopt;
    EXPECT_TRUE(frame);
    EXPECT_EQ(frame.value_or(Frame{}).header("type"), "pong");
    return frame.value_or(Frame{}).payload;
  };
  EXPECT_EQ(
      pong_payload(),
      R"({"PingInterval":120,"ReconnectCount":-1,"ReconnectInterval":120,"ReconnectNonce":30})");
  // Changed while the connection stays open: the next pong must carry 7 and 3, and the two values
  // not named keep their defaults.
  ASSERT_EQ(control("POST", "/settings", {{"ping_interval", 7}, {"reconnect_count", 3}}).status,
            200u);
  EXPECT_EQ(pong_payload(),
            R"({"PingInterval":7,"ReconnectCount":3,"ReconnectInterval":120,"ReconnectNonce":30})");
}

TEST_F(ControlTest, AddressesEventsToTheAppOfTheirConnection) {
  ASSERT_EQ(
      control("POST", "/apps", {{"app_id", "cli_9f1e000000000002"}, {"app_secret", "x"}}).status,
      200u);
  // Returns the event's header from either form of the record, payload as JSON or payload_text as
  // a string still to be parsed.
  const auto header_of = [&](const char* path, const Json& body) {
    const auto answer = control("POST", path, body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto record = parse_json(answer.body).value_or(Json::object());
    const auto payload = record.contains("payload")
                             ? record["payload"]
                             : parse_json(record.value("payload_text", "")).value_or(Json());
    return payload.value("header", Json());
  };
  // No connection yet: the first registered app.
  EXPECT_EQ(header_of("/push/message", {{"text", "x"}})["app_id"], "cli_9f1e000000000001");
  SilentLink link;
  // Opened for the second app, so a platform that kept choosing the first registered one would
  // fail below.
  platform.delivery.open(link, 1, "cli_9f1e000000000002", "/ws", at,
                         std::chrono::steady_clock::now());
  const std::vector<std::pair<const char*, Json>> pushes = {
      {"/push/message", {{"text", "x"}}}, {"/push/event", {{"event_type", "im.chat.updated_v1"}}}};
  for (const auto& [path, body] : pushes) {
    const auto header = header_of(path, body);
    EXPECT_EQ(header["app_id"], "cli_9f1e000000000002") << path;
    EXPECT_EQ(header["tenant_key"], platform.tenant_key) << path;
    EXPECT_EQ(header["token"], platform.verification_token) << path;
  }
  // An app_id in the request wins over the connection's app, even when it is not registered.
  EXPECT_EQ(
      header_of("/push/message", {{"text", "x"}, {"app_id", "cli_9f1e000000000009"}})["app_id"],
      "cli_9f1e000000000009");
}

TEST_F(ControlTest, WaitsOnNamedCounters) {
  // An unknown counter name and a value that is not a number are both refused, so a typo does not
  // turn into a wait for something else.
  EXPECT_FALSE(parse_wait(platform, "frame=1"));
  EXPECT_FALSE(parse_wait(platform, "acks=x"));
  const auto wanted = parse_wait(platform, "requests=1&timeout_ms=10");
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->timeout_ms, 10);
  EXPECT_FALSE(wait_met(platform, *wanted));
  // Makes the one request the wait asks for, taking the counter from 0 to 1.
  token();
  EXPECT_TRUE(wait_met(platform, *wanted));
  // The flag decides the answer: the count has been reached by now, yet false still gives 408.
  EXPECT_EQ(wait_answer(platform, false).status, 408u);
}

}  // namespace
}  // namespace standin
