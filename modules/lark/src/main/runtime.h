// The current-thread runtime of the one-shot network verbs (send, status):
// an io_context run on the calling thread until one task completes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "channel/src/channel.h"

namespace front {

class CurrentThreadRuntime {
 public:
  // Runs `task` to completion on this thread and returns its result. Objects
  // that hold connections made by the task (a channel) must be destroyed
  // before the runtime: build the runtime first.
  template <class T>
  T block_on(channel::Async<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    // co_spawn would need T to be default-constructible; a void task that
    // stores the result does not. The lambda is named, and outlives the run.
    auto store = [&]() -> channel::Async<void> { result.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(context_, store(), [&](std::exception_ptr e) { failure = e; });
    context_.run();
    context_.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  boost::asio::io_context context_{1};
};

}  // namespace front
