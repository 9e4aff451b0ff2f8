// An asynchronous mutex: waiting for it suspends the coroutine instead of
// blocking a thread. It needs no executor when built, because channels are
// built before any runtime exists; each waiter is resumed on its own
// executor, first come first served.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace channel {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          std::unique_lock held(state_);
          if (locked_) {
            waiters_.push_back({executor, std::move(handler)});
            return;
          }
          locked_ = true;
          held.unlock();
          resume(executor, std::move(handler));
        },
        token);
  }

  // Suspends until the lock is held; the guard releases it.
  boost::asio::awaitable<Guard> lock() {
    co_await async_lock(boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  void unlock() {
    std::unique_lock held(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    held.unlock();
    resume(next.executor, std::move(next.handler));
  }

  // Hands the lock's new holder to its executor. The post counts as work on
  // that executor until it has returned: otherwise a waiter on another
  // context could run, finish the last work there and have its context
  // destroyed while this thread is still inside the post, waking it.
  template <class Handler>
  static void resume(const boost::asio::any_io_executor& executor, Handler&& handler) {
    boost::asio::post(
        boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked),
        std::forward<Handler>(handler));
  }

  std::mutex state_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace channel
