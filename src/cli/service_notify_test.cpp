/*
 * Feeds made-up listen states and clock values to ServiceNotifier::next() and compares the text of
 * the notice it returns, so nothing is sent and no time is waited out. The notifier remembers what
 * earlier turns sent, so the rows of the table test depend on their order. The other tests take a
 * single turn of a fresh notifier.
 */
#include "cli/service_notify.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using namespace std::chrono_literals;
using Clock = ServiceNotifier::Clock;

constexpr std::uint64_t kStart = 1'700'000'000;

// Without a `frame`, the notifier measures silence from started_at.
ListenState at(ListenLink link, std::string reason, std::optional<std::uint64_t> frame) {
  ListenState state;
  state.pid = 1;
  state.started_at = kStart;
  state.link = link;
  state.reason = std::move(reason);
  state.last_frame_at = frame;
  return state;
}

// One turn of a listen under a service manager that asked for a watchdog
// every 10 s: what the turn sent.
struct Turn {
  const char* what;
  ListenState state;
  std::uint64_t secs;  // after the start, on both clocks
  std::string sent;
};

TEST(ServiceNotifier, ReadyOnceStatusOnChangeWatchdogAtHalfTheIntervalWhileHearing) {
  ServiceNotifier notifier(true, 10s);
  const Clock::time_point mono{};
  // Half of 10 s is 5 s. Pings go out at 0 and 5; at 6 only 1 s has passed, at 11 it is 6 s, so
  // one is due again. The silent row is past the interval too, but its last frame is too old.
  const Turn turns[] = {
      {"starting", at(ListenLink::Connecting, "", std::nullopt), 0,
       "STATUS=connecting\nWATCHDOG=1\n"},
      {"connected", at(ListenLink::Connected, "", kStart + 1), 1, "READY=1\nSTATUS=connected\n"},
      {"before half the interval", at(ListenLink::Connected, "", kStart + 4), 4, ""},
      {"at half the interval", at(ListenLink::Connected, "", kStart + 5), 5, "WATCHDOG=1\n"},
      {"lost", at(ListenLink::Reconnecting, "read: eof", kStart + 5), 6,
       "STATUS=reconnecting: read: eof\n"},
      {"connected again: no second READY", at(ListenLink::Connected, "", kStart + 11), 11,
       "STATUS=connected\nWATCHDOG=1\n"},
      {"silent too long: no watchdog", at(ListenLink::Connected, "", kStart + 11),
       11 + kStaleAfter + 1, ""},
      {"heard again", at(ListenLink::Connected, "", kStart + 400), 400, "WATCHDOG=1\n"},
  };
  for (const auto& turn : turns) {
    const auto notice =
        notifier.next(turn.state, kStart + turn.secs, mono + std::chrono::seconds(turn.secs));
    EXPECT_EQ(notice.text(), turn.sent) << turn.what;
  }
}

TEST(ServiceNotifier, AReasonFromOutsideCannotAddAnAssignment) {
  ServiceNotifier notifier(true, std::nullopt);
  const auto notice =
      notifier.next(at(ListenLink::Reconnecting, "gateway: busy\nREADY=1\r\nMAINPID=1", kStart),
                    kStart, Clock::now());
  // The carriage return and the line feed each become a space, hence the two spaces before
  // MAINPID.
  EXPECT_EQ(notice.text(), "STATUS=reconnecting: gateway: busy READY=1  MAINPID=1\n");
}

TEST(ServiceNotifier, WithoutAWatchdogOnlyReadyAndStatus) {
  ServiceNotifier notifier(true, std::nullopt);
  const auto notice = notifier.next(at(ListenLink::Connected, "", kStart), kStart, Clock::now());
  EXPECT_EQ(notice.text(), "READY=1\nSTATUS=connected\n");
}

TEST(ServiceNotifier, OutsideAServiceManagerNothing) {
  // A watchdog interval is given, yet `enabled` being false outweighs it.
  ServiceNotifier notifier(false, 10s);
  const auto notice = notifier.next(at(ListenLink::Connected, "", kStart), kStart, Clock::now());
  EXPECT_TRUE(notice.empty());
}

}  // namespace
}  // namespace cli
