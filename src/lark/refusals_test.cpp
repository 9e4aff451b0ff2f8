/*
 * Checks the error kind and the rendered text that the judging functions give for chosen codes and
 * token bodies. The expected texts are written out here instead of being taken from the code, so a
 * change of wording in refusals.cpp fails until it is repeated here. render() puts "auth: ",
 * "transport: " or "rejected by the platform: " before the text, and nothing before an Other
 * error. The platform's message is mostly the single letter m, which shows where it lands in each
 * text.
 */
#include "lark/refusals.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

using Kind = channel::Error::Kind;
using channel::Error;

// 7200 stands for an ordinary lifetime; 301 equals kMinimumLifetimeSecs and is the smallest one
// accepted. With 300 refused in the next test, the two fix the comparison at exactly that bound.
TEST(JudgeTokenAnswer, AcceptsALongEnoughToken) {
  auto issued = judge_token_answer(R"({"code":0,"tenant_access_token":"t-1","expire":7200})");
  ASSERT_TRUE(issued.ok());
  EXPECT_EQ(issued->token, "t-1");
  EXPECT_EQ(issued->lifetime, 7200);
  EXPECT_TRUE(judge_token_answer(R"({"code":0,"tenant_access_token":"t","expire":301})").ok());
}

TEST(JudgeTokenAnswer, RefusesEverythingElseWithItsText) {
  // Starts with the dash because the format string puts it between the platform's msg and the
  // advice.
  const std::string advice =
      " — check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the "
      "app is registered";
  // `secs` is the lifetime as the code read it, which is 0 when the field is missing or not an
  // integer.
  const auto too_short = [](int secs) {
    return "auth: the platform issued a token valid for only " + std::to_string(secs) +
           "s — refusing to thrash the quota; check the app's status in the developer console";
  };
  struct Case {
    const char* body;
    std::string rendered;
  };
  // The first four bodies fail on the code, the next two on the token and the last three on the
  // lifetime. A code that is absent, quoted or written as 1.0 reads as -1, and an absent msg as
  // "no message". The second body shows that a quoted "0" is no success, even with a good token
  // and lifetime beside it.
  const Case cases[] = {
      {R"({"code":10003,"msg":"invalid param"})",
       "auth: tenant token refused (10003): invalid param" + advice},
      {R"({"code":"0","tenant_access_token":"t","expire":7200})",
       "auth: tenant token refused (-1): no message" + advice},
      {R"({"code":1.0})", "auth: tenant token refused (-1): no message" + advice},
      {R"({"msg":"x"})", "auth: tenant token refused (-1): x" + advice},
      {R"({"code":0,"expire":7200})", "auth: the platform answered code 0 with no token"},
      {R"({"code":0,"tenant_access_token":"","expire":7200})",
       "auth: the platform answered code 0 with no token"},
      {R"({"code":0,"tenant_access_token":"t","expire":300})", too_short(300)},
      {R"({"code":0,"tenant_access_token":"t"})", too_short(0)},
      {R"({"code":0,"tenant_access_token":"t","expire":"7200"})", too_short(0)},
  };
  for (const auto& c : cases) {
    auto judged = judge_token_answer(c.body);
    // ASSERT ends the test at the first body that is accepted, because the next line needs a
    // failed result to read the error from.
    ASSERT_FALSE(judged.ok()) << c.body;
    EXPECT_EQ(judged.error().render(), c.rendered) << c.body;
  }
  // A gateway's HTML page says nothing about the credentials, so it must come out as Transport and
  // not as Auth.
  auto not_json = judge_token_answer("<html>bad gateway</html>");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind, Error::Kind::Transport);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this prefix. The rest is the parser's own wording and is left open.
  EXPECT_EQ(not_json.error().text.rfind("tenant token answer: ", 0), 0u) << not_json.error().text;
}

TEST(ClassifySend, MapsResultCodesToKindsAndTexts) {
  const std::string scope =
      " — the bot can only reach users inside its availability scope with its capabilities and "
      "scopes enabled; open the app in the developer console, enable the bot capability, grant "
      "im:message scopes, and publish a version whose scope includes this user";
  struct Case {
    std::int64_t code;
    Kind kind;
    std::string rendered;
  };
  // The cases sit on the edges of the rules. 99991662 and 99991666 lie between token codes and are
  // still Other; 10000 and 19999 are inside the credentials range, 9999 and 20000 just outside.
  // -1, the value an unreadable code gets, is Other for a send, although the token endpoint's
  // judge makes it Auth.
  const Case cases[] = {
      {230020, Kind::Transport, "transport: rate limited by the platform (230020): m"},
      {99991661, Kind::Auth, "auth: token refused (99991661): m"},
      {99991663, Kind::Auth, "auth: token refused (99991663): m"},
      {99991668, Kind::Auth, "auth: token refused (99991668): m"},
      {99991662, Kind::Other, "the platform refused the send (99991662): m"},
      {99991666, Kind::Other, "the platform refused the send (99991666): m"},
      {230006, Kind::Rejected, "rejected by the platform: m (230006)" + scope},
      {230013, Kind::Rejected, "rejected by the platform: m (230013)" + scope},
      {230027, Kind::Rejected, "rejected by the platform: m (230027)" + scope},
      {10000, Kind::Auth, "auth: app credentials refused (10000): m"},
      {19999, Kind::Auth, "auth: app credentials refused (19999): m"},
      {20000, Kind::Other, "the platform refused the send (20000): m"},
      {9999, Kind::Other, "the platform refused the send (9999): m"},
      {-1, Kind::Other, "the platform refused the send (-1): m"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the streamed code tells which case failed.
    const auto error = classify_send(c.code, "m");
    EXPECT_EQ(error.kind, c.kind) << c.code;
    EXPECT_EQ(error.render(), c.rendered) << c.code;
  }
}

TEST(ClassifyReply, NamesARecalledOrUnknownTargetAndOtherwiseJudgesAsASend) {
  const auto recalled = classify_reply(230011, "withdrawn", "om_x");
  EXPECT_EQ(recalled.kind, Kind::Rejected);
  EXPECT_EQ(
      recalled.render(),
      "rejected by the platform: om_x was recalled and cannot be answered (230011): withdrawn");
  const auto unknown = classify_reply(230001, "invalid message_id", "om_y");
  EXPECT_EQ(unknown.render(),
            "rejected by the platform: cannot answer om_y: invalid message_id (230001) — is it a "
            "message id the app can see?");
  // Compared with classify_send directly: for a code that is not about the target, the reply's
  // result must be the same error, with no trace of "om_z".
  EXPECT_EQ(classify_reply(99991663, "bad token", "om_z"), classify_send(99991663, "bad token"));
}

TEST(ClassifyDownload, NamesTheForwardedCaseAndSharesTheCommonRefusals) {
  struct Case {
    std::int64_t code;
    Kind kind;
    std::string rendered;
  };
  // One code of the download's own, three shared ones, and 234001, which must stay Other although
  // it is numbered close to 234043.
  const Case cases[] = {
      {234043, Kind::Rejected,
       "rejected by the platform: m (234043) — the platform serves no resources of the messages "
       "inside a forwarded message, nor of cards"},
      {99991663, Kind::Auth, "auth: token refused (99991663): m"},
      {230020, Kind::Transport, "transport: rate limited by the platform (230020): m"},
      {10014, Kind::Auth, "auth: app credentials refused (10014): m"},
      {234001, Kind::Other, "the platform refused the download (234001): m"},
  };
  for (const auto& c : cases) {
    const auto error = classify_download(c.code, "m");
    EXPECT_EQ(error.kind, c.kind) << c.code;
    EXPECT_EQ(error.render(), c.rendered) << c.code;
  }
}

// The calls on a sent message name their own refusals, keep the token's
// and the rate's meaning (a token refused is Auth, so that it is asked for
// anew; the rate is Transport), and pass any other code through with its msg.
TEST(ClassifyMessageCalls, NameEachRefusalAndShareTheCommonOnes) {
  struct Case {
    channel::Error error;
    Kind kind;
    std::string rendered;
  };
  // The table holds finished errors because the classifiers take different arguments; each call
  // runs while the array is built. 231003 and 230011 get their text from message_refusal,
  // 99991663, 230020 and 10014 from common_refusal, and 231099 and 230099 match nothing and fall
  // to the last line of their classifier.
  const Case cases[] = {
      {classify_reaction(231001, "m", "om_1", "HEART"), Kind::Rejected,
       "rejected by the platform: the platform does not know the emoji type \"HEART\" (231001): "
       "m"},
      {classify_reaction(231007, "m", "om_1", "OK"), Kind::Rejected,
       "rejected by the platform: that reaction on om_1 is not the app's own, and only its own "
       "can be removed (231007): m"},
      {classify_reaction(231003, "m", "om_1", "OK"), Kind::Rejected,
       "rejected by the platform: om_1 is not a message the app can see, or it was recalled or "
       "deleted (231003): m"},
      {classify_reaction(99991663, "m", "om_1", "OK"), Kind::Auth,
       "auth: token refused (99991663): m"},
      {classify_reaction(230020, "m", "om_1", "OK"), Kind::Transport,
       "transport: rate limited by the platform (230020): m"},
      {classify_reaction(231099, "m", "om_1", "OK"), Kind::Other,
       "the platform refused the reaction (231099): m"},
      {classify_recall(230026, "m", "om_1"), Kind::Rejected,
       "rejected by the platform: om_1 is not the app's own message; the app recalls only its "
       "own (230026): m"},
      {classify_recall(230009, "m", "om_1"), Kind::Rejected,
       "rejected by the platform: om_1 is past the time within which the tenant lets a message "
       "be recalled (230009): m"},
      {classify_recall(230011, "m", "om_1"), Kind::Rejected,
       "rejected by the platform: om_1 was recalled (230011): m"},
      {classify_recall(10014, "m", "om_1"), Kind::Auth, "auth: app credentials refused (10014): m"},
      {classify_edit(230072, "m", "om_1"), Kind::Rejected,
       "rejected by the platform: om_1 has been edited as often as the platform allows (20 "
       "times) (230072): m"},
      {classify_edit(230054, "m", "om_1"), Kind::Rejected,
       "rejected by the platform: om_1 is not a text or rich-text message, the only kinds that "
       "can be edited (230054): m"},
      {classify_edit(230099, "m", "om_1"), Kind::Other,
       "the platform refused the edit (230099): m"},
  };
  for (const auto& c : cases) {
    // The table keeps no separate code, so a wrong kind is labelled with the expected text, which
    // contains the code.
    EXPECT_EQ(c.error.kind, c.kind) << c.rendered;
    EXPECT_EQ(c.error.render(), c.rendered);
  }
}

}  // namespace
}  // namespace lark
