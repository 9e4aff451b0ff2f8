#include <gtest/gtest.h>

#include "lark/channel.h"

namespace lark {
namespace {

using Kind = channel::Error::Kind;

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
  EXPECT_EQ(classify_reply(99991663, "bad token", "om_z"), classify_send(99991663, "bad token"));
}

TEST(TextBudget, IsTheLimitLessEverythingButTheText) {
  channel::Outbound text;
  text.to.id = "ou_a";
  text.idempotency_key = std::string(36, 'u');
  const std::size_t text_overhead =
      std::string_view(
          R"({"receive_id":"ou_a","msg_type":"text","content":"{\"text\":\"\"}","uuid":")"
          R"(uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"})")
          .size();
  EXPECT_EQ(text_budget(text), kTextBodyLimit - text_overhead);

  channel::Outbound answer = text;
  answer.reply_to = "om_q";
  answer.markdown = true;
  EXPECT_LT(text_budget(answer), kPostBodyLimit);
  EXPECT_GT(text_budget(answer), kPostBodyLimit - 200);
}

}  // namespace
}  // namespace lark
