// The current-thread runtime of the one-shot network verbs (send, status)
// and of the tests: an io_context run on the calling thread until one task
// completes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "channel/channel.h"

namespace channel {

class CurrentThreadRuntime {
 public:
  // Runs `task` to completion on this thread and returns its result. Objects
  // that hold connections made by the task (a channel) must be destroyed
  // before the runtime: build the runtime first.
  // Where to bind I/O objects that must exist before a task runs (a signal
  // set installed ahead of the work it guards).
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  template <class T>
  T block_on(Async<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    // co_spawn would need T to be default-constructible; a void task that
    // stores the result does not. The lambda is named, and outlives the run.
    auto store = [&]() -> Async<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result.emplace(true);
      } else {
        result.emplace(co_await std::move(task));
      }
    };
    boost::asio::co_spawn(context_, store(), [&](std::exception_ptr e) { failure = e; });
    context_.run();
    context_.restart();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

 private:
  boost::asio::io_context context_{1};
};

// Runs one task on a runtime of its own: for a task that leaves nothing
// behind that holds on to the runtime.
template <class T>
T block_on(Async<T> task) {
  CurrentThreadRuntime runtime;
  return runtime.block_on(std::move(task));
}

}  // namespace channel
