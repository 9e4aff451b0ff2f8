/*
 * Tests judge_token_answer alone on literal bodies, without a session or a cache. One test covers
 * accepted answers, the other pins the exact text of each refusal and the error kind for a body
 * that is not JSON.
 */
#include "lark/token.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

using channel::Error;

TEST(JudgeTokenAnswer, AcceptsALongEnoughToken) {
  auto issued = judge_token_answer(R"({"code":0,"tenant_access_token":"t-1","expire":7200})");
  ASSERT_TRUE(issued.ok());
  EXPECT_EQ(issued->token, "t-1");
  EXPECT_EQ(issued->lifetime, 7200);
  // 301 is the smallest accepted lifetime; the table below refuses 300.
  EXPECT_TRUE(judge_token_answer(R"({"code":0,"tenant_access_token":"t","expire":301})").ok());
}

TEST(JudgeTokenAnswer, RefusesEverythingElseWithItsText) {
  const std::string advice =
      " — check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the "
      "app is registered";
  const auto too_short = [](int secs) {
    return "auth: the platform issued a token valid for only " + std::to_string(secs) +
           "s — refusing to thrash the quota; check the app's status in the developer console";
  };
  struct Case {
    const char* body;
    std::string rendered;
  };
  // The codes "0" and 1.0 are not JSON integers, so they read as -1 instead of passing as success.
  // The cases without a token carry a good lifetime, so only the token check can refuse them. An
  // absent or quoted "expire" reads as 0.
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
    // Stops the test before error() is read from a successful result.
    ASSERT_FALSE(judged.ok()) << c.body;
    EXPECT_EQ(judged.error().render(), c.rendered) << c.body;
  }
  auto not_json = judge_token_answer("<html>bad gateway</html>");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind, Error::Kind::Transport);
  // Only the prefix is compared, since the rest is the JSON library's own wording.
  EXPECT_EQ(not_json.error().text.rfind("tenant token answer: ", 0), 0u) << not_json.error().text;
}

}  // namespace
}  // namespace lark
