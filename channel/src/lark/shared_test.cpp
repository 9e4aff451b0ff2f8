/*
 * Pins down what a reader of Shared sees: order, the cost of overflow, and the link state.
 * Messages are numbered, so a test can push a range, read, and compare ids to see exactly which
 * ones survived. After an overflow one read reports the count, and the next delivers what that
 * read took out. The last test runs several producers against one reader and checks that received
 * and dropped messages add up to everything pushed.
 */
#include "channel/src/lark/shared.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "channel/src/block_on.h"

namespace lark {
namespace {

namespace asio = boost::asio;
using channel::Inbound;
using Received = base::Result<channel::Batch, channel::Error>;

using channel::testing::block_on;

// Equal numbers give equal messages, which lets a test compare a whole received message with a
// newly built one.
Inbound message(int n) {
  Inbound m;
  m.body = channel::Text{"text " + std::to_string(n)};
  m.from.id = "ou_sender";
  m.platform_id = "om_" + std::to_string(n);
  return m;
}

// Both ends are included, so 0 to 512 is 513 messages. The lambda captures by reference, which
// holds because the temporary closure lives until block_on() has returned.
void push_range(Shared& shared, int first, int last) {
  block_on([&]() -> channel::Async<void> {
    for (int n = first; n <= last; ++n)
      co_await shared.push(message(n));
  }());
}

std::vector<std::string> ids(const channel::Batch& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch.messages)
    out.push_back(m.platform_id);
  return out;
}

std::vector<std::string> ids_from(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n)
    out.push_back("om_" + std::to_string(n));
  return out;
}

// The capacity is spelled out instead of taken from kCapacity, so a change to the limit or the
// wording fails here.
std::string overflow_text(int dropped) {
  return "inbox overflowed: " + std::to_string(dropped) +
         " message(s) dropped before this read (capacity 512) — drain more often";
}

TEST(Receive, EmptyQueueGivesAnEmptyBatchAtOnce) {
  Shared shared;
  const Received r = block_on(receive(shared));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->messages.empty());
  EXPECT_EQ(r->note, std::nullopt);
}

TEST(Receive, HandsOverEverythingOldestFirstOnce) {
  Shared shared;
  push_range(shared, 1, 3);
  const Received first = block_on(receive(shared));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ids(*first), ids_from(1, 3));
  EXPECT_EQ(first->messages[0], message(1));
  EXPECT_EQ(first->note, std::nullopt);

  const Received second = block_on(receive(shared));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->messages.empty());
}

TEST(Receive, AFullQueueDropsTheOldestAndTheNextReadReportsIt) {
  Shared shared;
  push_range(shared, 0, 512);  // 513 messages: om_0 makes room

  const Received overflow = block_on(receive(shared));
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), channel::Error::transport(overflow_text(1)));
  EXPECT_EQ(overflow.error().render(), "transport: " + overflow_text(1));

  // What the failed read took out is not lost: the next read hands it over.
  const Received next = block_on(receive(shared));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(ids(*next), ids_from(1, 512));

  // The failing read reset the counter and the second one emptied the held messages, so nothing is
  // left to report or deliver.
  const Received after = block_on(receive(shared));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->messages.empty());
}

TEST(Receive, HeldBackMessagesComeBeforeNewerOnes) {
  Shared shared;
  // 516 messages against room for 512 push out om_0 to om_3.
  push_range(shared, 0, 515);  // four dropped
  const Received overflow = block_on(receive(shared));
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().text, overflow_text(4));

  // The failed read emptied the queue into the held messages, so these two fit without another
  // drop.
  push_range(shared, 516, 517);
  const Received next = block_on(receive(shared));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(ids(*next), ids_from(4, 517));
}

// A reader that keeps falling behind still receives every message that was
// not pushed out of the full queue, and every one that was is counted.
TEST(Receive, OverflowWhileMessagesAreHeldBackLosesNothingUncounted) {
  Shared shared;
  push_range(shared, 0, 512);  // om_0 dropped
  ASSERT_FALSE(block_on(receive(shared)).ok());

  // The 512 held messages take no room in the queue, so it starts empty: 600 arrive, 512 stay, and
  // om_513 to om_600 are pushed out.
  push_range(shared, 513, 1112);  // 600 more: 88 of them pushed out
  const Received held_and_queued = block_on(receive(shared));
  ASSERT_TRUE(held_and_queued.ok());
  // Held messages come first, then the queue, with the dropped 88 as a gap between om_512 and
  // om_601.
  std::vector<std::string> expected = ids_from(1, 512);
  const auto newest = ids_from(601, 1112);
  expected.insert(expected.end(), newest.begin(), newest.end());
  EXPECT_EQ(ids(*held_and_queued), expected);

  // The read that hands over held messages leaves the counter alone, so these drops are reported
  // only now, after the messages that followed them.
  const Received late_report = block_on(receive(shared));
  ASSERT_FALSE(late_report.ok());
  EXPECT_EQ(late_report.error().text, overflow_text(88));

  const Received after = block_on(receive(shared));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->messages.empty());
}

TEST(Link, StartsConnectingAndKeepsWhatIsSet) {
  Shared shared;
  EXPECT_EQ(block_on(shared.link()), Link::connecting());
  block_on(shared.set_link(Link::reconnecting("websocket handshake: refused")));
  const Link link = block_on(shared.link());
  EXPECT_EQ(link.kind, Link::Kind::Reconnecting);
  EXPECT_EQ(link.reason, "websocket handshake: refused");
  block_on(shared.set_link(Link::connected()));
  EXPECT_EQ(block_on(shared.link()), Link::connected());
}

// Producers on several threads push while a reader polls: every message is
// either received exactly once, in each producer's order, or counted as
// dropped.
TEST(Receive, ConcurrentPushesAreReceivedOrCounted) {
  constexpr int kProducers = 4, kEach = 2000;
  Shared shared;
  asio::thread_pool pool(4);
  std::atomic<int> finished{0};
  for (int p = 0; p < kProducers; ++p) {
    // The lambda itself goes to co_spawn(), which keeps its own copy while the coroutine runs; the
    // captured `p` therefore stays valid after this loop pass ends.
    auto producer = [&shared, &finished, p]() -> channel::Async<void> {
      for (int i = 0; i < kEach; ++i) {
        Inbound m = message(i);
        // All producers use the numbers 0 to 1999, so the sender id is what tells their messages
        // apart.
        m.from.id = std::to_string(p);
        co_await shared.push(std::move(m));
      }
      // Counted after the last push, so once all four have finished no further message can arrive.
      finished.fetch_add(1);
    };
    asio::co_spawn(pool, producer, asio::detached);
  }

  std::map<std::string, int> last_seen;
  long received = 0, dropped = 0;
  auto drain_once = [&]() {
    // The reader runs on this thread with its own runtime while the producers run in the pool, so
    // the locks are contended across executors.
    const Received r = block_on(receive(shared));
    if (!r.ok()) {
      int n = 0;
      // The number of drops is read back out of the error text. A failed ASSERT leaves only this
      // lambda, which therefore returns nothing.
      ASSERT_EQ(std::sscanf(r.error().text.c_str(), "inbox overflowed: %d", &n), 1);
      dropped += n;
      return;
    }
    for (const Inbound& m : r->messages) {
      const int n = std::stoi(m.platform_id.substr(3));
      // Starting at -1 lets number 0 pass. The strict comparison rules out duplicates and
      // reordering but allows the gaps that drops leave.
      auto [it, first] = last_seen.try_emplace(m.from.id, -1);
      ASSERT_GT(n, it->second) << "producer " << m.from.id << " out of order";
      it->second = n;
      ++received;
    }
  };
  // A slow reader, so that the queue overflows now and then.
  while (finished.load() < kProducers) {
    drain_once();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pool.join();
  // At worst messages are held and drops are uncounted: the first read delivers the held and
  // queued messages, the second reports the count. Without held messages, the first may report and
  // the second deliver.
  for (int i = 0; i < 3; ++i)  // the last overflow may hold messages back
    drain_once();
  // 4 producers times 2000 makes 8000; a message lost without being counted, or delivered twice,
  // would break the sum.
  EXPECT_EQ(received + dropped, long{kProducers} * kEach);
}

}  // namespace
}  // namespace lark
