/*
 * Checks the hand-over from push() to receive(): order, the capacity limit, the refusal note, the
 * arrival hook and the stored link state. Most tests drive the coroutines one at a time through
 * block_on, so their counts are exact. The last one runs producers on a thread pool against a
 * polling reader, where the split between received and refused varies and only the totals and each
 * producer's order can be checked.
 */
#include "lark/inbound_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "channel/runtime.h"

namespace lark {
namespace {

namespace asio = boost::asio;
using channel::Inbound;
using Received = base::Result<channel::Batch, channel::Error>;

using channel::block_on;

Inbound message(int n) {
  Inbound m;
  m.body = channel::Text{"text " + std::to_string(n)};
  m.from.id = "ou_sender";
  m.platform_id = "om_" + std::to_string(n);
  return m;
}

// Ignores what push() returns, so it suits ranges that fit in the queue; push_counting reports
// refusals.
void push_range(Shared& shared, int first, int last) {
  // The coroutine reaches its captures through this temporary closure, which lives until the full
  // expression ends, after block_on has returned.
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

// Has to match the wording in receive() exactly, because whole notes are compared.
std::string refusal_note(int refused) {
  return std::to_string(refused) +
         " events not accepted (queue full); the platform will deliver them again";
}

// Pushes first..last and returns how many the queue took.
int push_counting(Shared& shared, int first, int last) {
  return block_on([&]() -> channel::Async<int> {
    int taken = 0;
    for (int n = first; n <= last; ++n)
      taken += (co_await shared.push(message(n))) ? 1 : 0;
    co_return taken;
  }());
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

// A full queue turns new messages away instead of losing queued ones: their
// events stay unacknowledged and come again.
TEST(Receive, AFullQueueRefusesNewMessagesAndTheNextReadNotesHowMany) {
  Shared shared;
  EXPECT_EQ(push_counting(shared, 1, 515), 512);  // om_513..om_515 refused

  const Received full = block_on(receive(shared));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(ids(*full), ids_from(1, 512));
  EXPECT_EQ(full->note, refusal_note(3));

  // The read emptied the queue and zeroed the counter, so both messages fit and the next batch has
  // no note.
  EXPECT_EQ(push_counting(shared, 516, 517), 2);
  const Received next = block_on(receive(shared));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(ids(*next), ids_from(516, 517));
  EXPECT_EQ(next->note, std::nullopt);
}

TEST(Receive, EveryQueuedMessageRingsTheArrivalHookAndARefusedOneDoesNot) {
  Shared shared;
  int rings = 0;
  shared.on_arrival([&rings] { ++rings; });
  // One more than kCapacity: the 513th push returns before it reaches the hook.
  push_counting(shared, 1, 513);
  EXPECT_EQ(rings, 512);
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
// either received exactly once, in each producer's order, or refused and
// counted in a note.
TEST(Receive, ConcurrentPushesAreReceivedOrCounted) {
  constexpr int kProducers = 4, kEach = 2000;
  Shared shared;
  asio::thread_pool pool(4);
  std::atomic<int> finished{0};
  std::atomic<long> refused_by_push{0};
  for (int p = 0; p < kProducers; ++p) {
    auto producer = [&shared, &finished, &refused_by_push, p]() -> channel::Async<void> {
      for (int i = 0; i < kEach; ++i) {
        Inbound m = message(i);
        // The sender id carries the producer's number, the key under which drain_once tracks
        // order.
        m.from.id = std::to_string(p);
        if (!co_await shared.push(std::move(m))) refused_by_push.fetch_add(1);
      }
      finished.fetch_add(1);
    };
    // Given the lambda itself, co_spawn keeps its own copy for as long as the coroutine runs, so p
    // outlives this loop pass.
    asio::co_spawn(pool, producer, asio::detached);
  }

  std::map<std::string, int> last_seen;
  long received = 0, noted = 0;
  auto drain_once = [&]() {
    const Received r = block_on(receive(shared));
    ASSERT_TRUE(r.ok());
    if (r->note) {
      int n = 0;
      ASSERT_EQ(std::sscanf(r->note->c_str(), "%d events not accepted", &n), 1);
      noted += n;
    }
    for (const Inbound& m : r->messages) {
      const int n = std::stoi(m.platform_id.substr(3));
      // Numbers start at 0, so -1 lets the first one pass. Later ones must be strictly larger: a
      // repeat or reordering fails, while a jump from 5 to 9 passes, since 6 to 8 may have been
      // refused.
      auto [it, first] = last_seen.try_emplace(m.from.id, -1);
      ASSERT_GT(n, it->second) << "producer " << m.from.id << " out of order";
      it->second = n;
      ++received;
    }
  };
  // A slow reader, so that the queue fills now and then.
  while (finished.load() < kProducers) {
    drain_once();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Producers may push after the loop's last drain and before it sees all of them finished.
  // Joining first means that nothing more can arrive, so the final drain collects every remaining
  // message and refusal.
  pool.join();
  drain_once();
  EXPECT_EQ(noted, refused_by_push.load());
  // 4 producers with 2000 messages each make 8000, however they split between received and noted.
  EXPECT_EQ(received + noted, long{kProducers} * kEach);
}

}  // namespace
}  // namespace lark
