#include "lark/wire/emoji.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lark {
namespace {

TEST(CheckEmojiType, KnownNamesPassAndNearMissesGetTheNameTheyMissed) {
  for (const auto name : kKnownEmojiTypes)
    EXPECT_TRUE(check_emoji_type(name).ok()) << name;

  const struct {
    std::string given;
    std::string suggested;
  } misses[] = {
      {"THUMBSUPP", "THUMBSUP"},  // one too many
      {"THUMSUP", "THUMBSUP"},    // one missing
      {"THUBMSUP", "THUMBSUP"},   // two swapped
      {"thumbsup", "THUMBSUP"},   // the wrong case
      {"Thumbs_Up", "THUMBSUP"},  // two edits on a long name
      {"0K", "OK"},               // a short name: one edit
      {"DOEN", "DONE"},
      {"APLAUSE", "APPLAUSE"},
  };
  for (const auto& miss : misses) {
    const auto checked = check_emoji_type(miss.given);
    ASSERT_FALSE(checked.ok()) << miss.given;
    EXPECT_EQ(checked.error(),
              "unknown emoji type \"" + miss.given + "\" — did you mean " + miss.suggested + "?");
  }
}

TEST(CheckEmojiType, OtherWordsAreLeftToThePlatformAndOtherTextIsRefused) {
  // Far from every known name: the platform may know it, and judges it.
  for (const std::string name : {"HEART", "NOSUCHEMOJI", "Fire", "EYES", "OKAY_HAND"})
    EXPECT_TRUE(check_emoji_type(name).ok()) << name;
  for (const std::string& name : std::vector<std::string>{"", "THUMBS UP", "👍", "OK&page_size=1",
                                                          "../x", std::string(65, 'A')}) {
    const auto checked = check_emoji_type(name);
    ASSERT_FALSE(checked.ok()) << name;
    EXPECT_TRUE(checked.error().starts_with("an emoji type is one word of letters and digits"))
        << checked.error();
  }
}

}  // namespace
}  // namespace lark
