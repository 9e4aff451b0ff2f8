// `listen [--quiet]`: holds the long connection through the Lark channel and
// writes every inbound text message to the store as soon as it arrives,
// acknowledging each event only once its message is committed, until the
// channel reports that it is down for good, or until SIGTERM or SIGINT asks
// it to stop.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "base/exception_text.h"
#include "base/log.h"
#include "channel/doorbell.h"
#include "channel/sleep.h"
#include "cli/credentials.h"
#include "cli/listen_lock.h"
#include "cli/listen_reporter.h"
#include "cli/recorder.h"
#include "cli/verbs.h"
#include "store/messages.h"

namespace cli {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;

using channel::Doorbell;

// How often the loop looks at the channel's health when nothing arrives, and
// retries a write the store refused.
constexpr auto kIdleTurn = std::chrono::seconds(1);

asio::awaitable<void> arrival(Doorbell& doorbell) {
  co_await doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Waits for a stop signal; true when one came (false when cancelled).
asio::awaitable<bool> stop_requested(asio::signal_set& signals) {
  const auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// Moves what the channel has queued into the recorder.
channel::Async<void> drain(const lark::LarkChannel& channel, Recorder& recorder) {
  auto batch = co_await channel.receive();
  if (!batch) {
    base::log::warn(kTarget, "{}", batch.error().render());
    co_return;
  }
  if (batch->note) base::log::warn(kTarget, "{}", *batch->note);
  recorder.add(std::move(batch->messages));
}

// A stop by signal: no more events are taken, what was taken is written and
// acknowledged while the connection is still open, then the connection ends.
channel::Async<Outcome> stop(const lark::LarkChannel& channel, Recorder& recorder) {
  channel.stop_accepting();
  co_await drain(channel, recorder);
  recorder.write();
  co_await channel.disconnect();
  if (recorder.held() > 0) {
    base::log::error(kTarget,
                     "stopping with {} message(s) not written; unacknowledged, the platform will "
                     "deliver them again",
                     recorder.held());
    co_return base::fail("stopped before every received message was written");
  }
  co_return std::uint8_t{0};
}

// Tells `status` and systemd how this turn went.
void report_turn(ListenReporter& reporter, const channel::Health& health,
                 const lark::LarkChannel& channel, const Recorder& recorder) {
  auto [link, reason] = link_of(health);
  reporter.turn(link, std::move(reason), channel.last_frame_at(), recorder.stored(),
                channel.ping_interval());
}

// The turns of the loop once connected: take what arrived, write it,
// acknowledge it, look at the link, then wait for the next arrival, a second,
// or a stop. (Optional only because co_spawn wants a default value.)
channel::Async<std::optional<Outcome>> turns(const lark::LarkChannel& channel, Recorder& recorder,
                                             ListenReporter& reporter, asio::signal_set& signals,
                                             Doorbell& doorbell) {
  for (;;) {
    co_await drain(channel, recorder);
    recorder.write();
    const channel::Health health = co_await channel.health();
    if (health.kind == channel::Health::Kind::Down) co_return Outcome(base::fail(health.reason));
    report_turn(reporter, health, channel, recorder);
    const auto woke =
        co_await (arrival(doorbell) || channel::sleep_for(kIdleTurn) || stop_requested(signals));
    if (woke.index() == 2 && std::get<2>(woke)) co_return co_await stop(channel, recorder);
  }
}

// Connects on the runtime itself, so that the socket task gets a strand of
// its own there, then runs the turns on a second strand. The two must never
// share one: a turn blocks its thread on SQLite for as long as the store is
// locked, and the socket task must go on reading and pinging meanwhile.
channel::Async<Outcome> listen_loop(lark::LarkChannel unconnected, store::Connection& db,
                                    bool quiet, ServiceNotifier notifier) {
  const auto turn_strand = asio::make_strand(co_await asio::this_coro::executor);
  // Installed before the first await, so that a stop asked for while the
  // first gateway request is under way is not lost either.
  asio::signal_set signals(turn_strand, SIGTERM, SIGINT);
  const auto doorbell = std::make_shared<Doorbell>(turn_strand, 1);
  unconnected.on_arrival([doorbell] { channel::ring(*doorbell); });
  ListenReporter reporter(db, notifier);
  reporter.turn(ListenLink::Connecting, "", std::nullopt, 0);
  auto channel = co_await lark::LarkChannel::connect(std::move(unconnected));
  if (!channel) co_return base::fail(channel.error().render());
  Recorder recorder(db, quiet);
  auto loop = turns(*channel, recorder, reporter, signals, *doorbell);
  auto outcome = co_await asio::co_spawn(turn_strand, std::move(loop), asio::use_awaitable);
  co_return std::move(*outcome);
}

// The first exception that escaped the loop or the runtime, on any thread.
class Escaped {
 public:
  void note(std::exception_ptr failure) {
    const std::lock_guard held(mutex_);
    if (!first_) first_ = failure;
  }
  std::exception_ptr first() {
    const std::lock_guard held(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
};

// Runs the loop on a multi-threaded runtime: the calling thread and one
// worker per core, so the socket task keeps pinging and reading while a turn
// waits on SQLite. An exception that escapes the loop or any handler stops
// the runtime and ends listen with its text, exit status 1, so that the
// service manager starts it again.
Outcome run_multi_threaded(lark::LarkChannel channel, store::Connection& db, bool quiet,
                           ServiceNotifier notifier) {
  asio::io_context runtime;
  std::optional<Outcome> outcome;
  Escaped escaped;
  auto loop = [&]() -> channel::Async<void> {
    outcome.emplace(co_await listen_loop(std::move(channel), db, quiet, notifier));
  };
  asio::co_spawn(runtime, loop(), [&](std::exception_ptr failure) {
    if (failure) escaped.note(failure);
    runtime.stop();
  });
  const auto run = [&] {
    try {
      runtime.run();
    } catch (...) {
      escaped.note(std::current_exception());
      runtime.stop();
    }
  };
  std::vector<std::thread> workers;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i)
    workers.emplace_back(run);
  run();
  for (auto& worker : workers)
    worker.join();
  if (const auto failure = escaped.first()) {
    return base::fail("the listen loop stopped unexpectedly: " + base::exception_text(failure));
  }
  if (!outcome) return base::fail("the listen loop stopped unexpectedly");
  return std::move(*outcome);
}

}  // namespace

Outcome listen(const Arguments& args, const fleet::Settings& settings) {
  const bool quiet = args.has("--quiet");
  auto channel = cli::channel(settings);
  if (!channel) return base::fail(channel.error());
  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  const auto lock = take_listen_lock(settings);  // held until the verb returns
  if (!lock) return base::fail(lock.error());
  auto db = store::open_messages(*path);
  if (!db) return base::fail(db.error());
  // An acknowledged message must survive a crash and a power loss: every
  // commit reaches the disk before its acknowledgements leave.
  if (auto durable = store::make_durable(*db); !durable) {
    return base::fail(fmt::format("opening {}: {}", path->string(), durable.error()));
  }
  db->checkpoint_in_place();
  fmt::print(stderr, "listening; messages → {}\n", path->string());
  return run_multi_threaded(std::move(*channel), *db, quiet,
                            ServiceNotifier::from_settings(settings));
}

}  // namespace cli
