/*
 * Runs the request pace on a made-up clock, so that minutes of sending are checked without
 * sleeping, and holds the catch-up's summary to its line for people and its JSON form.
 */
#include "cli/catch_up.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestPace, KeepsFiftyInAnySecondAndAThousandInAnyMinute) {
  // 2,100 requests cross the minute's limit twice, at the 1,001st and the 2,001st, so the pace is
  // also checked after old entries have left its window.
  RequestPace pace;
  const Clock::time_point start{};
  Clock::time_point now = start;
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < 2100; ++i) {
    now += 1ms;  // as fast as the requests come back
    const auto wait = pace.next(now);
    EXPECT_GE(wait, Clock::duration::zero());
    now += wait;
    sent.push_back(now);
  }
  // No second holds more than 50, no minute more than 1,000, and the pace
  // takes what the limits give: 50 at once, then 50 a second.
  for (std::size_t i = 50; i < sent.size(); ++i)
    EXPECT_GE(sent[i] - sent[i - 50], RequestPace::kSecond) << i;
  for (std::size_t i = 1000; i < sent.size(); ++i)
    EXPECT_GE(sent[i] - sent[i - 1000], RequestPace::kMinute) << i;
  EXPECT_LT(sent[49] - start, 100ms);
  // The 200th request falls in the fourth burst of 50: three waits of 1,025 ms plus about 50 ms of
  // sending, some 3,125 ms against a bound of 3,375.
  EXPECT_LT(sent[199] - start, 3 * RequestPace::kSecond + 300ms);
  EXPECT_GE(sent[1000] - start, RequestPace::kMinute);
}

TEST(CatchUpLine, SaysHowManyWhereAndAfterHowLong) {
  struct Case {
    CatchUpSummary summary;
    std::string line;
  };
  // Fields go by position: at, stored, chats read, chats with new messages, time offline,
  // failures. The line counts the chats with new messages, so the first case says 4 and not 5.
  CatchUpSummary failed{1, 1, 3, 1, std::nullopt, {{"oc_gone", "cannot read (230002)"}}};
  for (const auto& c : std::vector<Case>{
           {{1, 37, 5, 4, 2 * 3600 + 13 * 60 + 5, {}},
            "caught up 37 messages in 4 chats after 2h13m offline"},
           {{1, 1, 1, 1, 45, {}}, "caught up 1 message in 1 chat after 45s offline"},
           {{1, 0, 0, 0, 3 * 86400 + 7200, {}},
            "caught up 0 messages in 0 chats after 3d2h offline"},
           {{1, 2, 2, 2, 61, {}}, "caught up 2 messages in 2 chats after 1m1s offline"},
           {failed, "caught up 1 message in 1 chat; could not read oc_gone: cannot read (230002)"},
       }) {
    EXPECT_EQ(catch_up_line(c.summary), c.line);
    EXPECT_EQ(parse_summary(summary_json(c.summary)), c.summary);
  }
  EXPECT_EQ(parse_summary("{\"at\":\"x\"}"), std::nullopt);
  EXPECT_EQ(parse_summary("not json"), std::nullopt);
}

}  // namespace
}  // namespace cli
