/*
 * Checks text_budget to the exact byte for a plain text and within a narrow range for a markdown
 * answer.
 */
#include "lark/wire/outbound.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(TextBudget, IsTheLimitLessEverythingButTheText) {
  channel::Outbound text;
  text.to.id = "ou_a";
  // 36 bytes lie within the 1 to 50 that has_uuid accepts, so the uuid is part of the measured
  // overhead.
  text.idempotency_key = std::string(36, 'u');
  // The whole body around an empty text; quotes inside "content" cost two bytes each.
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
