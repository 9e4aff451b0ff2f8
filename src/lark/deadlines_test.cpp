/*
 * Pins down the defaults, the accepted and refused spellings of the setting, and the exact error
 * texts. The expiry cases pass in one fixed time, so deadlines can be compared for equality
 * without waiting.
 */
#include "lark/deadlines.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(Deadlines, DefaultsAreTheProductsOwn) {
  const Deadlines defaults;
  EXPECT_EQ(defaults.connect, 10s);
  EXPECT_EQ(defaults.tls, 10s);
  EXPECT_EQ(defaults.answer, 30s);
  EXPECT_EQ(defaults.stall, 60s);
  // status must end within 25 s, whatever the steps would allow.
  EXPECT_LT(defaults.probe, 25s);
  EXPECT_EQ(Deadlines::parse("").value(), defaults);
}

TEST(Deadlines, ParsesNamedSecondsAndKeepsTheRest) {
  // The uneven spaces are deliberate input: pairs are trimmed, and 3600 is the largest value
  // accepted. The field left out, connect, must keep its 10 s.
  auto parsed = Deadlines::parse("tls=0.5, answer=2,stall=1.25 ,probe=3600");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->connect, 10s);
  EXPECT_EQ(parsed->tls, 500ms);
  EXPECT_EQ(parsed->answer, 2s);
  EXPECT_EQ(parsed->stall, 1250ms);
  EXPECT_EQ(parsed->probe, 3600s);
  // One millisecond is the smallest deadline that can be written.
  EXPECT_EQ(Deadlines::parse("connect=0.001")->connect, 1ms);
  EXPECT_EQ(Deadlines::parse("tls=1,tls=2")->tls, 2s) << "the last one counts";

  // Among these, "tls=0.0" is well formed but zero, "tls=3600.001" is one millisecond over the
  // limit, "TLS=1" shows that names are case-sensitive, and "tls=1," fails on the empty pair after
  // its comma.
  for (const char* bad :
       {"tls", "tls=", "tls=0", "tls=0.0", "tls=-1", "tls=1.", "tls=.5", "tls=0.0001",
        "tls=3600.001", "tls=1e3", "tls=1s", "TLS=1", "read=1", "tls=1,", ",", "tls=1;answer=2"}) {
    const auto refused = Deadlines::parse(bad);
    EXPECT_FALSE(refused) << bad;
  }
  EXPECT_EQ(Deadlines::parse("read=1").error(),
            "\"read=1\" is not name=seconds with a name of connect, tls, answer, stall or probe");
}

TEST(Deadlines, AnExpiryNamesTheStepTheHostAndWhatRanOut) {
  const Deadlines deadlines;
  const auto now = SteadyClock::now();
  struct Case {
    Step step;
    SteadyClock::duration after;
    std::string why;
  };
  // The upgrade's 30 s comes from the answer deadline, and only the stall text adds "without
  // data".
  const Case cases[] = {
      {Step::connect, 10s, "timed out after 10 s (connecting to open.feishu.cn)"},
      {Step::tls, 10s, "timed out after 10 s (TLS handshake with open.feishu.cn)"},
      {Step::upgrade, 30s, "timed out after 30 s (WebSocket upgrade with open.feishu.cn)"},
      {Step::answer, 30s, "timed out after 30 s (answer from open.feishu.cn)"},
      {Step::stall, 60s, "timed out after 60 s without data (download from open.feishu.cn)"},
  };
  for (const auto& c : cases) {
    const Expiry own = expiry(c.step, deadlines, "open.feishu.cn", std::nullopt, now);
    EXPECT_EQ(own.at, now + c.after) << c.why;
    EXPECT_EQ(own.why, c.why);
  }
  // A budget that ends first cuts the step short, and the text says so.
  const Budget budget{now + 4s, Ms(20'000)};
  // The answer alone could run until now + 30 s, so the budget's end at now + 4 s wins, while the
  // text still names the 20 s total.
  const Expiry cut = expiry(Step::answer, deadlines, "127.0.0.1", budget, now);
  EXPECT_EQ(cut.at, now + 4s);
  EXPECT_EQ(cut.why, "timed out after 20 s in all (answer from 127.0.0.1)");
  // Starting a minute earlier, the TLS step ends at now - 50 s, well before the budget does, so
  // its own deadline and text are used.
  const Expiry roomy = expiry(Step::tls, deadlines, "127.0.0.1", budget, now - 1min);
  EXPECT_EQ(roomy.why, "timed out after 10 s (TLS handshake with 127.0.0.1)");

  EXPECT_EQ(seconds_text(Ms(500)), "0.5 s");
  EXPECT_EQ(seconds_text(Ms(1250)), "1.25 s");
  EXPECT_EQ(seconds_text(Ms(3'600'000)), "3600 s");
}

}  // namespace
}  // namespace lark
