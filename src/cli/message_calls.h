// What the verbs on messages already sent (react, recall, edit) share: the
// check of a message id, a text from standard input, and one call of the
// channel tried again while the platform asks to wait.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "channel/runtime.h"

namespace cli {

// A call refused for the rate is tried this many times in all.
inline constexpr int kMostCallTries = 3;

// Whether `id` is the platform's message id: om_ and letters, digits, '_' or
// '-', so that it is safe in a request path.
bool is_message_id(std::string_view id);

// `id` if it is a message id, else why not; `what` names it in the error.
base::Status check_message_id(std::string_view what, std::string_view id);

// The text on standard input: UTF-8, without the line breaks a pipe leaves
// at its end, not blank.
base::Result<std::string> read_new_text_from_stdin();

// Runs `call` on `runtime`, waiting and trying again while the platform says
// it is over its rate limit, at most kMostCallTries times in all; each wait
// is said on standard error.
template <class T>
base::Result<T, channel::Error> retrying_on_rate_limit(
    channel::CurrentThreadRuntime& runtime,
    const std::function<channel::Async<base::Result<T, channel::Error>>()>& call) {
  for (int attempt = 1;; ++attempt) {
    auto done = runtime.block_on(call());
    if (done || !done.error().retry_after_secs || attempt == kMostCallTries) return done;
    const int wait = *done.error().retry_after_secs;
    fmt::print(stderr, "rate-limited by the platform; retrying in {}s\n", wait);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

}  // namespace cli
