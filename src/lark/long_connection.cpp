#include "lark/long_connection.h"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "base/exception_text.h"
#include "base/log.h"
#include "channel/sleep.h"
#include "lark/as_tuple.h"
#include "lark/frame_handler.h"
#include "lark/gateway_request.h"
#include "lark/log_target.h"

namespace lark {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint64_t kLongestBackoff = 60;
constexpr std::chrono::seconds kLongestDisconnect{5};
// How long a stop waits for the last acknowledgements to be written.
constexpr std::chrono::seconds kLongestFlush{3};

// At the platform's connection limit another client of this app, most likely
// a second `listen`, holds the connections; asking again at the usual pace
// would only add to the load, so the retry waits at least this long.
constexpr std::uint64_t kConnectionLimitWait = 30;
constexpr std::string_view kAnotherClient = "another listen is probably running for this app";

// How long to wait before the next gateway request after `error`, and the
// warning that says why.
std::uint64_t gateway_retry_wait(const GatewayError& error, std::uint64_t backoff) {
  if (!error.connection_limit) {
    base::log::warn(kWsLogTarget, "bootstrap failed: {}; retrying in {}s", error.render(), backoff);
    return backoff;
  }
  const std::uint64_t wait = std::max(backoff, kConnectionLimitWait);
  base::log::warn(kWsLogTarget, "bootstrap failed: {}; {}; retrying in {}s", error.render(),
                  kAnotherClient, wait);
  return wait;
}

asio::awaitable<void> sleep_secs(std::uint64_t secs) {
  co_await channel::sleep_for(std::chrono::seconds(secs));
}

}  // namespace

LongConnection::LongConnection(HttpClient& client, Credentials credentials)
    : client_(client),
      credentials_(std::move(credentials)),
      work_(context_.get_executor()),
      inbound_(context_.get_executor(), kCapacity),
      ended_(context_.get_executor(), 1),
      deadline_(context_),
      thread_([this] { run_thread(); }) {}

LongConnection::~LongConnection() {
  asio::post(context_, [this] { shut_down_here(); });
  work_.reset();
  thread_.join();
}

void LongConnection::run_thread() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (...) {
      // Nothing on this thread is meant to throw out of a handler. Should
      // something, the task ends, the owner sees why in the state, and the
      // thread carries on answering the owner.
      if (!state_.unexpected) state_.unexpected = base::exception_text(std::current_exception());
      cancel_here();
    }
  }
}

template <class T>
channel::Async<T> LongConnection::on_thread(channel::Async<T> task) {
  co_return co_await asio::co_spawn(context_, std::move(task), asio::use_awaitable);
}

asio::any_io_executor LongConnection::executor() {
  return context_.get_executor();
}

channel::Async<base::Result<void, channel::Error>> LongConnection::start() {
  co_return co_await on_thread(begin());
}

channel::Async<base::Result<void, channel::Error>> LongConnection::begin() {
  auto first = co_await request_gateway(client_, credentials_);
  if (!first && first.error().kind == channel::Error::Kind::Auth) {
    co_return base::fail(channel::Error(first.error()));
  }
  // At the platform's connection limit another client holds the connections:
  // asking again at once would only be refused again.
  std::uint64_t first_wait = 0;
  if (!first && first.error().connection_limit) {
    first_wait = kConnectionLimitWait;
    base::log::warn(kWsLogTarget,
                    "first bootstrap failed ({}); {}; the socket task will retry in {}s",
                    first.error().render(), kAnotherClient, first_wait);
  } else if (!first) {
    base::log::warn(kWsLogTarget, "first bootstrap failed ({}); the socket task will retry",
                    first.error().render());
  }
  std::optional<GatewayEndpoint> endpoint;
  if (first) endpoint = std::move(*first);

  running_ = true;
  const auto ended = [this](std::exception_ptr failure) { task_ended(failure); };
  asio::co_spawn(context_, run(std::move(endpoint), first_wait),
                 asio::bind_cancellation_slot(cancel_.slot(), ended));
  co_return base::Result<void, channel::Error>();
}

channel::Async<void> LongConnection::run(std::optional<GatewayEndpoint> first,
                                         std::uint64_t first_wait) {
  std::uint64_t backoff = 1;
  std::mt19937_64 random{std::random_device{}()};
  if (first_wait > 0) co_await sleep_secs(first_wait);
  while (!stopping_) {
    GatewayEndpoint endpoint;
    if (first) {
      endpoint = std::move(*first);
      first.reset();
    } else {
      auto answer = co_await request_gateway(client_, credentials_);
      if (!answer) {
        state_.link = Link::reconnecting(answer.error().render());
        if (answer.error().kind == channel::Error::Kind::Auth) co_return;
        const std::uint64_t wait = gateway_retry_wait(answer.error(), backoff);
        co_await sleep_secs(wait);
        backoff = std::min(2 * backoff, kLongestBackoff);
        continue;
      }
      endpoint = std::move(*answer);
    }

    state_.link = Link::connecting();
    const ConnectionOutcome outcome = co_await hold(endpoint);
    state_.link = Link::reconnecting(outcome.reason);
    if (stopping_) co_return;
    if (outcome.kind == ConnectionOutcome::Kind::Lost) {
      backoff = 1;
      const auto spread = reconnect_spread(outcome.reconnect_nonce, random);
      if (spread.count() == 0) {
        base::log::warn(kWsLogTarget, "connection lost: {}; reconnecting", outcome.reason);
        continue;
      }
      base::log::warn(kWsLogTarget, "connection lost: {}; reconnecting in {:.1f}s", outcome.reason,
                      static_cast<double>(spread.count()) / 1000);
      co_await channel::sleep_for(spread);
      continue;
    }
    base::log::warn(kWsLogTarget, "connect failed: {}; retrying in {}s", outcome.reason, backoff);
    co_await sleep_secs(backoff);
    backoff = std::min(2 * backoff, kLongestBackoff);
  }
}

channel::Async<ConnectionOutcome> LongConnection::hold(const GatewayEndpoint& endpoint) {
  FrameHandler::Deliver deliver = [this](channel::Inbound message) {
    return this->deliver(std::move(message));
  };
  auto handler =
      std::make_shared<FrameHandler>(context_.get_executor(), std::move(deliver), accepting_);
  handling_ = handler;
  co_return co_await run_connection(state_, client_, endpoint, std::move(handler));
}

void LongConnection::task_ended(std::exception_ptr failure) {
  // A task cancelled by a stop ends with the cancellation: that is no news.
  if (failure && !stopping_ && !state_.unexpected) {
    state_.unexpected = base::exception_text(failure);
  }
  running_ = false;
  state_.ended = true;
  deadline_.cancel();
  ended_.close();
}

bool LongConnection::deliver(channel::Inbound message) {
  if (inbound_.try_send(error_code{}, std::optional(std::move(message)))) return true;
  ++refused_;
  return false;
}

std::size_t LongConnection::drain(std::vector<channel::Inbound>& into) {
  std::size_t taken = 0;
  const auto take = [&](error_code, std::optional<channel::Inbound> message) {
    ++taken;
    if (message) into.push_back(std::move(*message));
  };
  while (inbound_.try_receive(take)) {
  }
  return taken;
}

channel::Async<channel::Batch> LongConnection::noted(channel::Batch batch, std::size_t taken) {
  // The queue turns an event away only when it holds kCapacity entries, and
  // the read that follows (or the one under way) takes every one of them: a
  // read of fewer cannot have missed a refusal, so only a full read asks the
  // connection's thread how many there were.
  if (taken < kCapacity) co_return batch;
  const std::uint64_t refused = co_await on_thread(take_refused_here());
  if (refused > 0) {
    batch.note = fmt::format(
        "{} events not accepted (queue full); the platform will deliver them again", refused);
  }
  co_return batch;
}

channel::Async<std::uint64_t> LongConnection::take_refused_here() {
  co_return std::exchange(refused_, 0);
}

channel::Async<channel::Batch> LongConnection::receive() {
  channel::Batch batch;
  const std::size_t taken = drain(batch.messages);
  co_return co_await noted(std::move(batch), taken);
}

channel::Async<channel::Batch> LongConnection::receive_waiting() {
  waiting_ = true;
  auto [error, first] = co_await inbound_.async_receive(kTuple);
  waiting_ = false;
  channel::Batch batch;
  if (!error && first) batch.messages.push_back(std::move(*first));
  const std::size_t taken = (error ? 0 : 1) + drain(batch.messages);
  co_return co_await noted(std::move(batch), taken);
}

void LongConnection::wake() {
  // A reader that waits has emptied the queue, so the wake-up goes straight
  // to it and takes no room from messages.
  if (waiting_) inbound_.try_send(error_code{}, std::nullopt);
}

channel::Async<LinkState> LongConnection::state() {
  co_return co_await on_thread(state_here());
}

channel::Async<LinkState> LongConnection::state_here() {
  co_return state_;
}

channel::Async<void> LongConnection::stop_accepting() {
  co_await on_thread(stop_accepting_here());
}

channel::Async<void> LongConnection::stop_accepting_here() {
  accepting_ = false;
  if (const auto handler = handling_.lock()) handler->stop_accepting();
  co_return;
}

channel::Async<LongConnection::Ending> LongConnection::finish_here() {
  stopping_ = true;
  if (!running_) co_return Ending::already;
  // A connection that is up ends by itself once what it owes is written.
  if (const auto handler = handling_.lock()) {
    handler->finish();
    co_return Ending::by_itself;
  }
  co_return Ending::cancel;
}

void LongConnection::cancel_here() {
  if (running_) cancel_.emit(asio::cancellation_type::terminal);
}

void LongConnection::shut_down_here() {
  stopping_ = true;
  if (!running_) return;
  cancel_here();
  // A task that does not end within the bound is left to the context's
  // end, rather than holding the owner for ever.
  deadline_.expires_after(kLongestDisconnect);
  deadline_.async_wait([this](error_code cancelled) {
    if (cancelled) return;
    base::log::warn(kWsLogTarget, "the socket task did not stop in time");
    context_.stop();
  });
}

channel::Async<bool> LongConnection::ended_within(Clock::duration longest) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, longest);
  const auto ended = co_await (ended_.async_receive(kTuple) || timer.async_wait(kTuple));
  co_return ended.index() == 0;
}

channel::Async<void> LongConnection::stop() {
  const Ending ending = co_await on_thread(finish_here());
  if (ending == Ending::already) co_return;
  if (ending == Ending::by_itself && co_await ended_within(kLongestFlush)) co_return;
  asio::post(context_, [this] { cancel_here(); });
  if (co_await ended_within(kLongestDisconnect)) co_return;
  base::log::warn(kWsLogTarget, "the socket task did not stop in time");
}

}  // namespace lark
