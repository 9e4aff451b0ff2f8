#include "lark/long_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>
#include <thread>

#include "channel/runtime.h"
#include "lark/http_client.h"

namespace lark {
namespace {

namespace asio = boost::asio;
using channel::Batch;
using channel::block_on;
using channel::Inbound;
using namespace std::chrono_literals;

Inbound message(int n) {
  Inbound m;
  m.body = channel::Text{"text " + std::to_string(n)};
  m.from.id = "ou_sender";
  m.platform_id = "om_" + std::to_string(n);
  return m;
}

std::vector<std::string> ids(const Batch& batch) {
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

std::string refusal_note(int refused) {
  return std::to_string(refused) +
         " events not accepted (queue full); the platform will deliver them again";
}

// A long connection that is never started: its thread runs, nothing goes
// out, and the test feeds its queue as the frame handler would.
class LongConnectionTest : public ::testing::Test {
 protected:
  // Offers first..last on the connection's thread; returns how many it took.
  int deliver(int first, int last) {
    return asio::post(connection.executor(), asio::use_future([&] {
                        int taken = 0;
                        for (int n = first; n <= last; ++n)
                          taken += connection.deliver(message(n)) ? 1 : 0;
                        return taken;
                      }))
        .get();
  }

  HttpClient client{""};
  LongConnection connection{client, {"https://127.0.0.1:1", "cli_test", "secret"}};
};

TEST_F(LongConnectionTest, AnEmptyQueueGivesAnEmptyBatchAtOnce) {
  const Batch batch = block_on(connection.receive());
  EXPECT_TRUE(batch.messages.empty());
  EXPECT_EQ(batch.note, std::nullopt);
}

TEST_F(LongConnectionTest, HandsOverEverythingOldestFirstOnce) {
  EXPECT_EQ(deliver(1, 3), 3);
  const Batch first = block_on(connection.receive());
  EXPECT_EQ(ids(first), ids_from(1, 3));
  EXPECT_EQ(first.messages[0], message(1));
  EXPECT_EQ(first.note, std::nullopt);
  EXPECT_TRUE(block_on(connection.receive()).messages.empty());
}

// A full queue turns new messages away instead of losing queued ones: their
// events stay unacknowledged and come again.
TEST_F(LongConnectionTest, AFullQueueRefusesNewMessagesAndTheNextReadNotesHowMany) {
  EXPECT_EQ(deliver(1, 515), 512);  // om_513..om_515 refused
  const Batch full = block_on(connection.receive());
  EXPECT_EQ(ids(full), ids_from(1, 512));
  EXPECT_EQ(full.note, refusal_note(3));

  EXPECT_EQ(deliver(516, 517), 2);
  const Batch next = block_on(connection.receive());
  EXPECT_EQ(ids(next), ids_from(516, 517));
  EXPECT_EQ(next.note, std::nullopt);

  // A queue filled to the brim without a refusal notes nothing.
  EXPECT_EQ(deliver(518, 1029), 512);
  const Batch brim = block_on(connection.receive());
  EXPECT_EQ(brim.messages.size(), 512u);
  EXPECT_EQ(brim.note, std::nullopt);
}

// The reader waits for messages instead of polling, and a wake-up ends the
// wait without costing the queue anything: it still takes and hands over
// every message after it.
TEST_F(LongConnectionTest, AWaitingReadEndsOnAnArrivalOrAWakeUp) {
  channel::CurrentThreadRuntime runtime;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    deliver(1, 1);
  });
  const Batch arrived = runtime.block_on(connection.receive_waiting());
  later.join();
  EXPECT_EQ(ids(arrived), ids_from(1, 1));

  const auto woken = [&]() -> channel::Async<Batch> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    const auto wake = [&]() -> channel::Async<void> {
      co_await timer.async_wait(asio::use_awaitable);
      connection.wake();
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, wake(), asio::detached);
    co_return co_await connection.receive_waiting();
  };
  EXPECT_TRUE(runtime.block_on(woken()).messages.empty());
  EXPECT_EQ(deliver(2, 513), 512) << "a wake-up left the queue refusing";
  EXPECT_EQ(ids(runtime.block_on(connection.receive_waiting())), ids_from(2, 513));
  connection.wake();  // nobody waits: not kept
  EXPECT_EQ(deliver(514, 514), 1);
  EXPECT_EQ(ids(runtime.block_on(connection.receive_waiting())), ids_from(514, 514));
}

// Producers on the connection's thread interleave while a reader on another
// thread drains: every message is either received exactly once, in each
// producer's order, or refused and counted in a note.
TEST_F(LongConnectionTest, ConcurrentDeliveriesAreReceivedOrCounted) {
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<int> finished{0};
  std::atomic<long> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    auto producer = [this, &finished, &refused, p]() -> channel::Async<void> {
      for (int i = 0; i < kEach; ++i) {
        Inbound m = message(i);
        m.from.id = std::to_string(p);
        if (!connection.deliver(std::move(m))) refused.fetch_add(1);
        // Lets the other producers in, as frames of several connections
        // would not, but as the reader's thread does at any moment.
        if (i % 7 == 0) {
          const auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
        }
      }
      finished.fetch_add(1);
    };
    asio::co_spawn(connection.executor(), producer, asio::detached);
  }

  std::map<std::string, int> last_seen;
  long received = 0, noted = 0;
  const auto drain_once = [&] {
    const Batch batch = block_on(connection.receive());
    if (batch.note) {
      int n = 0;
      ASSERT_EQ(std::sscanf(batch.note->c_str(), "%d events not accepted", &n), 1);
      noted += n;
    }
    for (const Inbound& m : batch.messages) {
      const int n = std::stoi(m.platform_id.substr(3));
      auto [it, first] = last_seen.try_emplace(m.from.id, -1);
      ASSERT_GT(n, it->second) << "producer " << m.from.id << " out of order";
      it->second = n;
      ++received;
    }
  };
  // A slow reader, so that the queue fills now and then.
  while (finished.load() < kProducers) {
    drain_once();
    std::this_thread::sleep_for(1ms);
  }
  drain_once();
  EXPECT_EQ(noted, refused.load());
  EXPECT_EQ(received + noted, long{kProducers} * kEach);
}

TEST_F(LongConnectionTest, BeforeStartingItIsConnectingAndAStopReturnsAtOnce) {
  const LinkState state = block_on(connection.state());
  EXPECT_EQ(state, LinkState{});
  EXPECT_EQ(state.link, Link::connecting());
  const auto started = std::chrono::steady_clock::now();
  block_on(connection.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(HealthOf, FollowsTheLinkUntilTheTaskEnds) {
  struct Case {
    LinkState state;
    channel::Health health;
  };
  const Case cases[] = {
      {{Link::connecting(), {}, {}, false, {}},
       channel::Health::degraded("connecting to the gateway")},
      {{Link::connected(), 5, 120, false, {}}, channel::Health::healthy()},
      {{Link::reconnecting("read: eof"), {}, {}, false, {}},
       channel::Health::degraded("reconnecting: read: eof")},
      {{Link::reconnecting("auth: refused"), {}, {}, true, {}},
       channel::Health::down("auth: refused")},
      {{Link::connected(), {}, {}, true, {}}, channel::Health::down("the socket task ended")},
      {{Link::connecting(), {}, {}, true, {}}, channel::Health::down("the socket task ended")},
      {{Link::connected(), {}, {}, true, "disk on fire"},
       channel::Health::down("the long connection stopped unexpectedly: disk on fire")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(health_of(c.state), c.health) << c.state.link.reason;
}

}  // namespace
}  // namespace lark
