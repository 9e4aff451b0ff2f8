// Starting and keeping the long connection: connect() makes the first
// gateway request and starts the socket task; the task reconnects with
// back-off until the gateway refuses the credentials or the channel is
// dropped.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "base/log.h"
#include "channel/doorbell.h"
#include "channel/sleep.h"
#include "lark/channel_state.h"
#include "lark/inbound_queue.h"
#include "lark/session.h"

namespace lark {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "lark::ws";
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
    base::log::warn(kTarget, "bootstrap failed: {}; retrying in {}s", error.render(), backoff);
    return backoff;
  }
  const std::uint64_t wait = std::max(backoff, kConnectionLimitWait);
  base::log::warn(kTarget, "bootstrap failed: {}; {}; retrying in {}s", error.render(),
                  kAnotherClient, wait);
  return wait;
}

asio::awaitable<void> sleep_secs(std::uint64_t secs) {
  co_await channel::sleep_for(std::chrono::seconds(secs));
}

}  // namespace

// The handle of a running socket task: a way to cancel it and a way to tell
// whether it has ended.
struct SocketTask {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
  std::atomic<bool> finished{false};
  channel::Doorbell ended;  // rung once, when the task has ended

  explicit SocketTask(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), ended(executor, 1) {}
};

void abort_socket_task(const std::shared_ptr<SocketTask>& task) {
  // The signal is not thread-safe: emit it where the task runs.
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

channel::Async<void> run_socket(std::shared_ptr<Shared> shared, std::shared_ptr<HttpClient> client,
                                Credentials credentials, std::optional<GatewayEndpoint> first,
                                std::uint64_t first_wait) {
  std::uint64_t backoff = 1;
  std::mt19937_64 random{std::random_device{}()};
  if (first_wait > 0) co_await sleep_secs(first_wait);
  while (!shared->stopping()) {
    GatewayEndpoint endpoint;
    if (first) {
      endpoint = std::move(*first);
      first.reset();
    } else {
      auto answer = co_await bootstrap(*client, credentials);
      if (!answer) {
        const std::string why = answer.error().render();
        co_await shared->set_link(Link::reconnecting(why));
        if (answer.error().kind == channel::Error::Kind::Auth) co_return;
        const std::uint64_t wait = gateway_retry_wait(answer.error(), backoff);
        co_await sleep_secs(wait);
        backoff = std::min(2 * backoff, kLongestBackoff);
        continue;
      }
      endpoint = std::move(*answer);
    }

    co_await shared->set_link(Link::connecting());
    const ConnectionOutcome outcome = co_await run_connection(*shared, *client, endpoint);
    co_await shared->set_link(Link::reconnecting(outcome.reason));
    if (shared->stopping()) co_return;
    if (outcome.kind == ConnectionOutcome::Kind::Lost) {
      backoff = 1;
      const auto spread = reconnect_spread(outcome.reconnect_nonce, random);
      if (spread.count() == 0) {
        base::log::warn(kTarget, "connection lost: {}; reconnecting", outcome.reason);
        continue;
      }
      base::log::warn(kTarget, "connection lost: {}; reconnecting in {:.1f}s", outcome.reason,
                      static_cast<double>(spread.count()) / 1000);
      co_await channel::sleep_for(spread);
      continue;
    }
    base::log::warn(kTarget, "connect failed: {}; retrying in {}s", outcome.reason, backoff);
    co_await sleep_secs(backoff);
    backoff = std::min(2 * backoff, kLongestBackoff);
  }
}

channel::Async<base::Result<LarkChannel, channel::Error>> LarkChannel::connect(
    LarkChannel channel) {
  State& state = *channel.state_;
  auto first = co_await bootstrap(*state.client, state.credentials());
  if (!first && first.error().kind == channel::Error::Kind::Auth)
    co_return base::fail(first.error());
  // At the platform's connection limit another client holds the connections:
  // asking again at once would only be refused again.
  std::uint64_t first_wait = 0;
  if (!first && first.error().connection_limit) {
    first_wait = kConnectionLimitWait;
    base::log::warn(kTarget, "first bootstrap failed ({}); {}; the socket task will retry in {}s",
                    first.error().render(), kAnotherClient, first_wait);
  } else if (!first) {
    base::log::warn(kTarget, "first bootstrap failed ({}); the socket task will retry",
                    first.error().render());
  }
  std::optional<GatewayEndpoint> endpoint;
  if (first) endpoint = std::move(*first);

  auto task = std::make_shared<SocketTask>(co_await asio::this_coro::executor);
  const auto mark_finished = [task](std::exception_ptr) {
    task->finished.store(true);
    channel::ring(task->ended);
  };
  asio::co_spawn(
      task->strand,
      run_socket(state.shared, state.client, state.credentials(), std::move(endpoint), first_wait),
      asio::bind_cancellation_slot(task->signal.slot(), mark_finished));
  state.socket_task = std::move(task);  // an earlier task, if any, is left running
  co_return std::move(channel);
}

void LarkChannel::stop_accepting() const {
  state_->shared->stop_accepting();
}

channel::Async<void> LarkChannel::disconnect() const {
  const auto task = state_->socket_task;
  if (!task) co_return;
  // A connection that is up ends by itself once the acknowledgements queued
  // before this call are written; anything else is cancelled at once.
  const bool ends_by_itself = state_->shared->finish();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The task rings `ended` as it ends; the timer bounds the wait.
  const auto wait_for_end = [&](std::chrono::seconds longest) -> channel::Async<void> {
    using namespace asio::experimental::awaitable_operators;
    if (task->finished.load()) co_return;
    timer.expires_after(longest);
    co_await (task->ended.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  };
  if (ends_by_itself) co_await wait_for_end(kLongestFlush);
  if (!task->finished.load()) {
    abort_socket_task(task);
    co_await wait_for_end(kLongestDisconnect);
  }
  if (!task->finished.load()) base::log::warn(kTarget, "the socket task did not stop in time");
}

channel::Async<channel::Health> LarkChannel::health() const {
  if (!state_->socket_task) co_return co_await probe_credentials();
  const bool finished = state_->socket_task->finished.load();
  const Link link = co_await state_->shared->link();
  if (finished) {
    if (link.kind == Link::Kind::Reconnecting) co_return channel::Health::down(link.reason);
    co_return channel::Health::down("the socket task ended");
  }
  switch (link.kind) {
    case Link::Kind::Connecting:
      co_return channel::Health::degraded("connecting to the gateway");
    case Link::Kind::Connected:
      co_return channel::Health::healthy();
    case Link::Kind::Reconnecting:
      co_return channel::Health::degraded("reconnecting: " + link.reason);
  }
  co_return channel::Health::down("the socket task ended");
}

}  // namespace lark
