/*
 * Checks the listen record from storage to the line that `status` shows. The storage tests use a
 * real database in a temporary directory, while the throttle, link and assessment tests pass in
 * fixed times around kNow and so never depend on the clock. Most cases start from sample() and
 * change the few fields that matter to them. The assessment table runs assess_listen and
 * describe_listen together, so one expected line covers both the verdict and its wording.
 */
#include "cli/listen_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/messages.h"
#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::TempDir;

constexpr std::uint64_t kNow = 1'700'000'000;

// The values follow the member order of ListenState, so a field added in the middle of that struct
// shifts them. The ages were picked to be told apart in text: link 40 s, frame 4 s, message 180 s.
ListenState sample() {
  return ListenState{812,
                     kNow - 8000,
                     ListenLink::Reconnecting,
                     "read: end of stream",
                     kNow - 40,
                     kNow - 4,
                     kNow - 180,
                     17,
                     std::nullopt};
}

TEST(ListenStateRecord, RoundTripsThroughTheMetaTableAndReplacesItself) {
  TempDir dir;
  auto db = store::open_messages(dir / "messages.db");
  ASSERT_TRUE(db.ok());
  auto none = read_listen_state(*db);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);

  ListenState state = sample();
  ASSERT_TRUE(write_listen_state(*db, state).ok());
  // The second record clears both optional times and the reason and gains a ping interval, so the
  // comparison below covers empty and filled optionals and shows that nothing of the first record
  // lingers.
  state.last_frame_at.reset();
  state.last_event_at.reset();
  state.link = ListenLink::Connected;
  state.reason.clear();
  state.ping_interval = 30;
  ASSERT_TRUE(write_listen_state(*db, state).ok());
  auto read = read_listen_state(*db);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, state);

  // Reading back the latest value would not reveal a leftover row, so the rows under the key are
  // counted too.
  auto rows = db->prepare("SELECT count(*) FROM meta WHERE key = 'listen_state'");
  ASSERT_TRUE(rows.ok() && rows->step().ok());
  EXPECT_EQ(rows->integer(0), 1);
}

TEST(ListenStateRecord, AnUnreadableRecordCountsAsNone) {
  TempDir dir;
  auto db = store::open_messages(dir / "messages.db");
  ASSERT_TRUE(db.ok());
  // In turn: text that does not parse, JSON that is not an object, missing fields, an unknown link
  // name, and a negative time.
  for (
      const char* value :
      {"not json", "[]", R"({"pid":1})",
       R"({"pid":1,"started_at":2,"link":"sideways","reason":"","link_since":2,"events_stored":0})",
       R"({"pid":1,"started_at":-2,"link":"connected","reason":"","link_since":2,"events_stored":0})"}) {
    // Written with plain SQL because write_listen_state could not produce these values.
    auto put = db->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('listen_state', ?1)");
    ASSERT_TRUE(put.ok() && put->bind_text(1, value).ok() && put->run().ok());
    auto read = read_listen_state(*db);
    ASSERT_TRUE(read.ok()) << value;
    EXPECT_EQ(*read, std::nullopt) << value;
  }
}

TEST(ListenStateThrottle, WritesLinkChangesAtOnceAndTimesAtMostEveryFewSeconds) {
  ListenStateThrottle throttle;
  ListenState state = sample();
  ASSERT_TRUE(throttle.due(state, kNow));  // the first record
  throttle.written(state, kNow);

  struct Case {
    const char* what;
    std::function<void(ListenState&)> change;
    std::uint64_t after;
    bool due;
  };
  // `after` is the number of seconds since the write at kNow, and `due` the expected answer.
  const Case cases[] = {
      {"nothing changed, long after", [](ListenState&) {}, 3600, false},
      {"a frame, at once", [](ListenState& s) { ++*s.last_frame_at; }, 1, false},
      {"a frame, a while later", [](ListenState& s) { ++*s.last_frame_at; }, kStateWriteInterval,
       true},
      {"a stored message, at once", [](ListenState& s) { ++s.events_stored; }, 0, false},
      {"the link, at once", [](ListenState& s) { s.link = ListenLink::Connected; }, 0, true},
      {"the reason, at once", [](ListenState& s) { s.reason = "ping: broken pipe"; }, 0, true},
  };
  for (const auto& c : cases) {
    // Starts again from the written state, and due() changes nothing, so the cases do not affect
    // one another.
    ListenState next = state;
    c.change(next);
    EXPECT_EQ(throttle.due(next, kNow + c.after), c.due) << c.what;
  }
  ListenState stored = state;
  ++stored.events_stored;
  // The same stored-message change is held back at kNow in the table; one second before the last
  // write it is due.
  EXPECT_TRUE(throttle.due(stored, kNow - 1)) << "a clock set back";
}

TEST(SetLink, KeepsTheSinceOfAnUnchangedLink) {
  ListenState state;
  set_link(state, ListenLink::Connected, "", 100);
  set_link(state, ListenLink::Connected, "", 200);
  EXPECT_EQ(state.link_since, 100u);
  set_link(state, ListenLink::Reconnecting, "a", 300);
  set_link(state, ListenLink::Reconnecting, "b", 400);
  // The link stays Reconnecting, but the reason moves from "a" to "b", which restarts the time at
  // 400.
  EXPECT_EQ(state.link_since, 400u);
  EXPECT_EQ(state.reason, "b");
}

TEST(AssessListen, TheLockDecidesWhetherItRunsAndTheLastFrameWhetherItIsStale) {
  const ListenState recorded = sample();
  struct Case {
    const char* what;
    std::optional<ListenState> state;
    std::optional<pid_t> holder;
    std::uint64_t now;
    std::string line;
  };
  ListenState connected = recorded;
  connected.link = ListenLink::Connected;
  connected.reason.clear();
  // That is 7985 s, shown as 2h13m; the 5 s are there to be dropped.
  connected.link_since = kNow - (2 * 3600 + 13 * 60 + 5);
  ListenState fast = connected;  // the platform asked for pings every 30 s
  fast.ping_interval = 30;
  ListenState quiet = connected;
  quiet.last_frame_at.reset();
  quiet.last_event_at.reset();
  // With no frame, silence runs from here: at kNow + 3600 it is 3630 s, past the 360 s limit and
  // shown as 1h0m.
  quiet.started_at = kNow - 30;
  // The last frame is at kNow - 4, so kNow - 4 + 360 is a silence of exactly 360 s and still
  // passes, while 540 s is stale. With 30 s pings the boundary lies between 90 and 91. Pid 900
  // does not match the recorded 812, so that record is set aside and the line starts afresh.
  const Case cases[] = {
      {"no lock holder", recorded, std::nullopt, kNow, "not running"},
      {"no lock holder, no record", std::nullopt, std::nullopt, kNow, "not running"},
      {"connected", connected, 812, kNow,
       "connected 2h13m, last frame 4s ago, last message 3m ago (pid 812)"},
      {"a holder whose pid is unknown", connected, 0, kNow,
       "connected 2h13m, last frame 4s ago, last message 3m ago (pid 812)"},
      {"reconnecting", recorded, 812, kNow,
       "reconnecting 40s: read: end of stream, last frame 4s ago, last message 3m ago (pid 812)"},
      {"nothing heard yet", quiet, 812, kNow,
       "connected 2h13m, no frame yet, no message yet (pid 812)"},
      {"silent exactly three intervals", connected, 812, kNow - 4 + kStaleAfter,
       "connected 2h19m, last frame 6m ago, last message 8m ago (pid 812)"},
      {"silent longer", connected, 812, kNow - 4 + 9 * 60,
       "stale: no frame for 9m, connected 2h22m (pid 812)"},
      {"silent three of its own 30 s intervals", fast, 812, kNow - 4 + 90,
       "connected 2h14m, last frame 1m ago, last message 4m ago (pid 812)"},
      {"silent longer than three of its own 30 s intervals", fast, 812, kNow - 4 + 91,
       "stale: no frame for 1m, connected 2h14m (pid 812)"},
      {"silent since the start", quiet, 812, kNow + 3600,
       "stale: no frame for 1h0m, connected 3h13m (pid 812)"},
      {"an earlier run's record", recorded, 900, kNow,
       "connecting 0s, no frame yet, no message yet (pid 900)"},
      {"a holder without a record", std::nullopt, 900, kNow,
       "connecting 0s, no frame yet, no message yet (pid 900)"},
  };
  for (const auto& c : cases) {
    const ListenReport report = assess_listen(c.state, c.holder, c.now);
    EXPECT_EQ(describe_listen(report, c.now), c.line) << c.what;
    EXPECT_EQ(report.running, c.holder.has_value()) << c.what;
    // The expected flag is read from the expected text, so the table needs no separate column for
    // it.
    EXPECT_EQ(report.stale, c.line.starts_with("stale")) << c.what;
  }
}

TEST(ShortDuration, LargestUnitAndTheNext) {
  // Pairs on both sides of each change of unit, plus 200000 s: 2 days leave 27200 s, which is 7
  // whole hours.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},       {59, "59s"},       {60, "1m"},      {3599, "59m"},    {3600, "1h0m"},
      {7980, "2h13m"}, {86399, "23h59m"}, {86400, "1d0h"}, {200000, "2d7h"},
  };
  for (const auto& [secs, text] : cases)
    EXPECT_EQ(short_duration(secs), text) << secs;
}

}  // namespace
}  // namespace cli
