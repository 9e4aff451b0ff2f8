#include "cli/unsettled_send.h"

#include <gtest/gtest.h>

#include "testkit/testing.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFirstTry = 1'700'000'000;

TEST(UnsettledSend, ARunWithinTheHourGetsTheUuidsAndChoiceOfTheOneBefore) {
  testkit::TempDir dir;
  const fs::path notes = dir / "var/lark/unsettled";
  const std::string key = UnsettledSend::key_of({"ou_a1", "", "", "", "hello"});

  auto first = UnsettledSend::find(notes, key, kFirstTry);
  EXPECT_FALSE(first.earlier());
  EXPECT_EQ(first.disclosed(), std::nullopt);
  EXPECT_EQ(first.uuid(0, "u-1"), "u-1");
  EXPECT_EQ(first.uuid(1, "u-2"), "u-2");
  ASSERT_TRUE(first.keep(true).ok());

  auto second = UnsettledSend::find(notes, key, kFirstTry + kUuidWindowSecs - 1);
  EXPECT_TRUE(second.earlier());
  EXPECT_EQ(second.disclosed(), true);
  EXPECT_EQ(second.uuid(0, "fresh"), "u-1");
  EXPECT_EQ(second.uuid(1, "fresh"), "u-2");
  EXPECT_EQ(second.uuid(2, "u-3"), "u-3");
  // Kept again, the note keeps the hour of the first run.
  ASSERT_TRUE(second.keep(true).ok());
  EXPECT_FALSE(UnsettledSend::find(notes, key, kFirstTry + kUuidWindowSecs).earlier());

  // Another request finds nothing.
  ASSERT_TRUE(UnsettledSend::find(notes, key, kFirstTry).keep(false).ok());
  const std::string other = UnsettledSend::key_of({"ou_a1", "", "", "", "hello!"});
  EXPECT_FALSE(UnsettledSend::find(notes, other, kFirstTry).earlier());

  // Settled, it is gone.
  auto third = UnsettledSend::find(notes, key, kFirstTry + 5);
  EXPECT_TRUE(third.earlier());
  EXPECT_EQ(third.disclosed(), false);
  third.settle();
  EXPECT_FALSE(UnsettledSend::find(notes, key, kFirstTry + 6).earlier());
}

TEST(UnsettledSend, NotesPastTheHourOrUnreadableAreRemoved) {
  testkit::TempDir dir;
  const fs::path notes = dir / "unsettled";
  const std::string old_key = UnsettledSend::key_of({"old"});
  ASSERT_TRUE(UnsettledSend::find(notes, old_key, kFirstTry).keep(false).ok());
  dir.write("unsettled/garbage.json", "{\"first_try\":\"yesterday\"}");
  dir.write("unsettled/keep.txt", "not a note");
  const std::string key = UnsettledSend::key_of({"new"});
  EXPECT_FALSE(UnsettledSend::find(notes, key, kFirstTry + kUuidWindowSecs).earlier());
  EXPECT_FALSE(fs::exists(notes / (old_key + ".json")));
  EXPECT_FALSE(fs::exists(notes / "garbage.json"));
  EXPECT_TRUE(fs::exists(notes / "keep.txt"));
  // A note from the future (a clock set back) is not trusted either.
  ASSERT_TRUE(UnsettledSend::find(notes, key, kFirstTry + 100).keep(false).ok());
  EXPECT_FALSE(UnsettledSend::find(notes, key, kFirstTry).earlier());
}

TEST(UnsettledSend, KeysTellEveryWordApart) {
  const std::string key = UnsettledSend::key_of({"ab", "c"});
  EXPECT_EQ(key, UnsettledSend::key_of({"ab", "c"}));
  EXPECT_NE(key, UnsettledSend::key_of({"a", "bc"}));
  EXPECT_NE(key, UnsettledSend::key_of({"ab", "c", ""}));
  EXPECT_EQ(key.size(), 36u);
}

}  // namespace
}  // namespace cli
