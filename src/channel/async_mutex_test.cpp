#include "channel/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>

namespace channel {
namespace {

namespace asio = boost::asio;

// Many coroutines on several threads increment a plain counter under the
// lock, yielding while they hold it; a lost update or an overlap shows.
TEST(AsyncMutex, SerialisesHoldersAcrossThreadsAndSuspensions) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0}, overlaps{0};
  constexpr int kTasks = 16, kRounds = 50;

  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      const int seen = counter;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  for (int t = 0; t < kTasks; ++t)
    asio::co_spawn(pool, task, asio::detached);
  pool.join();
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

// A waiter on a context of its own, which ends and is destroyed as soon as
// the waiter has had its turn, while the holder unlocks from another thread.
// The unlocking thread must be done with the waiter's context by then:
// ThreadSanitizer and AddressSanitizer see it when it is not.
TEST(AsyncMutex, AWaiterMayDestroyItsContextRightAfterItsTurn) {
  asio::thread_pool pool(1);
  AsyncMutex mutex;
  int turns = 0;
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> held{false};
    auto holder = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      held.store(true);
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(pool, holder, asio::detached);
    while (!held.load())
      std::this_thread::yield();

    auto waiter = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      ++turns;
    };
    auto context = std::make_unique<asio::io_context>();
    asio::co_spawn(*context, waiter, asio::detached);
    context->run();
    context.reset();
  }
  pool.join();
  EXPECT_EQ(turns, 200);
}

}  // namespace
}  // namespace channel
