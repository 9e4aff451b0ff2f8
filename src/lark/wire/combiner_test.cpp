#include "lark/wire/combiner.h"

#include <gtest/gtest.h>

#include <limits>

namespace lark {
namespace {

TEST(Combiner, SingleFramePayloadsPassThroughWhateverSeq) {
  Combiner c;
  for (std::uint64_t sum : {0u, 1u}) {
    for (std::uint64_t seq : {0u, 1u, 7u}) {
      EXPECT_EQ(c.add("m", sum, seq, "whole", 100), "whole");
    }
  }
  EXPECT_EQ(c.pending(), 0u);
}

TEST(Combiner, JoinsPartsInSlotOrderWhateverTheArrivalOrder) {
  Combiner c;
  EXPECT_EQ(c.add("m", 2, 1, "tail", 100), std::nullopt);
  EXPECT_EQ(c.pending(), 1u);
  EXPECT_EQ(c.add("m", 2, 0, "head-", 100), "head-tail");
  EXPECT_EQ(c.pending(), 0u);

  EXPECT_EQ(c.add("n", 3, 2, "c", 100), std::nullopt);
  EXPECT_EQ(c.add("n", 3, 0, "a", 101), std::nullopt);
  EXPECT_EQ(c.add("n", 3, 1, "", 102), "ac");  // an empty part still fills its slot
}

TEST(Combiner, KeepsMessageIdsApart) {
  Combiner c;
  EXPECT_EQ(c.add("a", 2, 0, "a0", 100), std::nullopt);
  EXPECT_EQ(c.add("", 2, 0, "e0", 100), std::nullopt);  // an absent id is a key like any other
  EXPECT_EQ(c.add("A", 2, 1, "A1", 100), std::nullopt);
  EXPECT_EQ(c.add("a", 2, 1, "a1", 100), "a0a1");
  EXPECT_EQ(c.add("", 2, 1, "e1", 100), "e0e1");
  EXPECT_EQ(c.pending(), 1u);
}

TEST(Combiner, ADuplicatePartReplacesTheEarlierCopy) {
  Combiner c;
  EXPECT_EQ(c.add("m", 2, 0, "first", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 2, 0, "second", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 2, 1, "+", 100), "second+");
}

TEST(Combiner, APartDisagreeingAboutTheSumIsDiscarded) {
  Combiner c;
  EXPECT_EQ(c.add("m", 3, 0, "a", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 2, 1, "x", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 3, 1, "b", 100), std::nullopt);  // still waiting for three
  EXPECT_EQ(c.add("m", 3, 2, "c", 100), "abc");
}

TEST(Combiner, OutOfRangePartsAreDiscardedWithoutState) {
  Combiner c;
  EXPECT_EQ(c.add("m", 1025, 0, "x", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 2, 2, "x", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 2, std::numeric_limits<std::uint64_t>::max(), "x", 100), std::nullopt);
  EXPECT_EQ(c.pending(), 0u);

  // The largest allowed payload still completes.
  for (std::uint64_t seq = 0; seq + 1 < Combiner::kMaxParts; ++seq)
    ASSERT_EQ(c.add("big", 1024, seq, "p", 100), std::nullopt);
  const auto whole = c.add("big", 1024, 1023, "p", 100);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, std::string(1024, 'p'));
}

TEST(Combiner, IncompletePayloadsExpireSixSecondsAfterTheirFirstPart) {
  Combiner c;
  EXPECT_EQ(c.add("m", 2, 0, "a", 100), std::nullopt);
  EXPECT_EQ(c.add("m", 2, 1, "b", 106), std::nullopt);  // the old entry went first
  EXPECT_EQ(c.add("m", 2, 0, "c", 106), "cb");

  EXPECT_EQ(c.add("k", 2, 0, "a", 200), std::nullopt);
  EXPECT_EQ(c.add("k", 2, 1, "b", 205), "ab");  // five seconds is still in time

  // Expiry runs on every call, also one that only passes a whole payload.
  EXPECT_EQ(c.add("x", 2, 0, "a", 300), std::nullopt);
  EXPECT_EQ(c.add("other", 1, 0, "w", 306), "w");
  EXPECT_EQ(c.pending(), 0u);
}

TEST(Combiner, EntriesFromTheFutureAndExtremeClocksAreSafe) {
  Combiner c;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(c.add("future", 2, 0, "a", max), std::nullopt);
  EXPECT_EQ(c.add("past", 2, 0, "b", min), std::nullopt);
  // From `min`, the entry started at `max` lies in the future and stays.
  EXPECT_EQ(c.pending(), 2u);
  // From `max`, the entry started at `min` is ancient and goes.
  EXPECT_EQ(c.add("future", 2, 1, "z", max), "az");
  EXPECT_EQ(c.pending(), 0u);
}

}  // namespace
}  // namespace lark
