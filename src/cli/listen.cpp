// `listen [--quiet] [--receipt EMOJI]`: holds the long connection through the
// Lark channel and writes every inbound message to the store as soon as it
// arrives, acknowledging each event only once its message is committed,
// until the channel reports that it is down for good, or until SIGTERM or
// SIGINT asks it to stop. With a receipt, it then reacts to each message
// stored from an owner or trusted sender (see reaction_receipts.h).
//
// Two threads, whatever the machine: the long connection's own (it reads,
// pings and acknowledges; see lark/long_connection.h), and this one, the
// store's. This one waits on the channel's inbound queue, writes what
// arrives to SQLite, blocking for as long as the store is locked, and then
// confirms each message, which hands its acknowledgement back to the
// connection's thread. The receipts are a task of their own on this thread,
// awaiting the platform between the turns, never within one; so are the
// catch-ups from the message history (see listen_catch_up.h), which write
// each page they read between two turns.
#include <fmt/format.h>

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/exception_text.h"
#include "base/log.h"
#include "channel/sleep.h"
#include "cli/credentials.h"
#include "cli/listen_catch_up.h"
#include "cli/listen_lock.h"
#include "cli/listen_reporter.h"
#include "cli/reaction_receipts.h"
#include "cli/recorder.h"
#include "cli/verbs.h"
#include "store/messages.h"

namespace cli {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;

// How often the loop looks at the link (and tells `status` and systemd),
// and retries a write the store refused.
constexpr auto kLookEvery = std::chrono::seconds(1);

// What is due besides writing what arrives. Both are set on this thread,
// and either ends a wait for messages.
struct Due {
  bool look = true;  // the first look comes at once
  bool stop = false;
};

// Waits for a stop signal; true when one came (false when cancelled).
asio::awaitable<bool> stop_requested(asio::signal_set& signals) {
  const auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// Marks a look due every second, and the stop when a signal asks for it,
// waking the loop either way. Ends only when cancelled.
channel::Async<void> wake_ups(const lark::LarkChannel& channel, asio::signal_set& signals,
                              Due& due) {
  for (;;) {
    const auto woke = co_await (channel::sleep_for(kLookEvery) || stop_requested(signals));
    if (woke.index() == 1) {
      due.stop = due.stop || std::get<1>(woke);
    } else {
      due.look = true;
    }
    channel.wake();
  }
}

// Hands what the channel gave over to the recorder.
void take(base::Result<channel::Batch, channel::Error> batch, Recorder& recorder) {
  if (!batch) {
    base::log::warn(kTarget, "{}", batch.error().render());
    return;
  }
  if (batch->note) base::log::warn(kTarget, "{}", *batch->note);
  recorder.add(std::move(batch->messages));
}

// A stop by signal: no more events are taken, what was taken is written and
// acknowledged while the connection is still open, then the connection ends.
channel::Async<Outcome> stop(const lark::LarkChannel& channel, Recorder& recorder) {
  co_await channel.stop_accepting();
  auto batch = co_await channel.receive();
  take(std::move(batch), recorder);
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

// Looks at the link: ends the verb when it is down for good, else tells
// `status` and systemd how it is.
channel::Async<std::optional<Outcome>> look(const lark::LarkChannel& channel,
                                            ListenReporter& reporter, const Recorder& recorder,
                                            ListenCatchUp& catch_ups) {
  const lark::LinkState state = co_await channel.link_state();
  catch_ups.observe(state, static_cast<std::int64_t>(store::now_secs()));
  if (state.unexpected) {
    co_return Outcome(base::fail("the listen loop stopped unexpectedly: " + *state.unexpected));
  }
  const channel::Health health = lark::health_of(state);
  if (health.kind == channel::Health::Kind::Down) co_return Outcome(base::fail(health.reason));
  auto [link, reason] = link_of(health);
  reporter.turn(link, std::move(reason), state.last_frame_at, recorder.stored(),
                state.ping_interval);
  co_return std::nullopt;
}

// The turns of the loop once connected: wait for messages (or a wake-up),
// write them, acknowledge them, hand what was committed to the receipts (if
// any); look at the link once a second; stop when asked. (Optional only
// because co_spawn wants a default value.)
channel::Async<std::optional<Outcome>> turns(const lark::LarkChannel& channel, Recorder& recorder,
                                             ListenReporter& reporter, Due& due,
                                             ReactionReceipts* receipts, ListenCatchUp& catch_ups) {
  for (;;) {
    if (due.stop) co_return co_await stop(channel, recorder);
    if (due.look) {
      due.look = false;
      auto ended = co_await look(channel, reporter, recorder, catch_ups);
      if (ended) co_return std::move(*ended);
    }
    auto batch = co_await channel.receive_waiting();
    take(std::move(batch), recorder);
    recorder.write();
    const auto committed = recorder.take_committed();
    if (receipts != nullptr) receipts->offer(committed);
  }
}

// When the store was last known to be listening: the last frame the
// previous run recorded, when there was one; else now.
std::pair<std::int64_t, bool> offline_since(store::Connection& db) {
  const auto now = static_cast<std::int64_t>(store::now_secs());
  const auto previous = read_listen_state(db);
  if (!previous || !*previous) return {now, false};
  const auto& state = **previous;
  const auto heard = state.last_frame_at.value_or(state.started_at);
  if (heard == 0) return {now, false};
  return {std::min<std::int64_t>(now, static_cast<std::int64_t>(heard)), true};
}

channel::Async<Outcome> listen_loop(lark::LarkChannel unconnected, store::Connection& db,
                                    bool quiet, std::optional<std::string> receipt,
                                    const fleet::Settings& settings, ServiceNotifier notifier,
                                    std::int64_t catch_up_after) {
  // Installed before the first await, so that a stop asked for while the
  // first gateway request is under way is not lost either.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  // Read before this run's record replaces the previous one's.
  const auto [since, since_known] = offline_since(db);
  ListenReporter reporter(db, notifier);
  reporter.turn(ListenLink::Connecting, "", std::nullopt, 0);
  auto channel = co_await lark::LarkChannel::connect(std::move(unconnected));
  if (!channel) co_return base::fail(channel.error().render());
  Recorder recorder(db, quiet, &settings);
  Due due;
  ListenCatchUp catch_ups(*channel, db, catch_up_after, since, since_known);
  // A message caught up gets what one the connection delivered gets: its
  // line, and below its receipt.
  ReactionReceipts* receipts_for_caught = nullptr;
  const CatchUp::Stored caught = [&](const channel::Inbound& message) {
    if (!quiet) {
      const std::string line = console_line(message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (receipts_for_caught != nullptr) {
      receipts_for_caught->offer({{message.platform_id, message.from.id, message.from_me}});
    }
  };
  catch_ups.on_stored(caught);
  if (!receipt) {
    auto ended = co_await (turns(*channel, recorder, reporter, due, nullptr, catch_ups) ||
                           wake_ups(*channel, signals, due) || catch_ups.run());
    // Neither the wake-ups nor the catch-ups end by themselves: the turns
    // ended the loop.
    co_return std::move(*std::get<0>(ended));
  }
  ReactionReceipts receipts(co_await asio::this_coro::executor, *channel, std::move(*receipt),
                            settings);
  receipts_for_caught = &receipts;
  auto ended = co_await (turns(*channel, recorder, reporter, due, &receipts, catch_ups) ||
                         wake_ups(*channel, signals, due) || receipts.run() || catch_ups.run());
  // Neither the wake-ups nor the receipts end by themselves: the turns ended
  // the loop, and receipts still waiting are dropped with it.
  if (receipts.pending() > 0) {
    base::log::info(kTarget, "{} receipt(s) not sent: listen stopped", receipts.pending());
  }
  co_return std::move(*std::get<0>(ended));
}

// Runs the loop on this thread, the store's; the channel starts the
// connection's own. An exception that escapes the loop ends listen with its
// text, exit status 1, so that the service manager starts it again.
Outcome run_on_this_thread(asio::io_context& runtime, lark::LarkChannel channel,
                           store::Connection& db, bool quiet, std::optional<std::string> receipt,
                           const fleet::Settings& settings, ServiceNotifier notifier,
                           std::int64_t catch_up_after) {
  std::optional<Outcome> outcome;
  std::exception_ptr escaped;
  auto loop = [&]() -> channel::Async<void> {
    outcome.emplace(co_await listen_loop(std::move(channel), db, quiet, std::move(receipt),
                                         settings, notifier, catch_up_after));
  };
  asio::co_spawn(runtime, loop(), [&](std::exception_ptr failure) { escaped = failure; });
  try {
    runtime.run();
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    return base::fail("the listen loop stopped unexpectedly: " + base::exception_text(escaped));
  }
  if (!outcome) return base::fail("the listen loop stopped unexpectedly");
  return std::move(*outcome);
}

}  // namespace

Outcome listen(const Arguments& args, const fleet::Settings& settings) {
  const bool quiet = args.has("--quiet");
  // Checked before anything else, so that a mistyped receipt starts nothing.
  auto receipt = receipt_emoji(args, settings);
  if (!receipt) return base::fail(receipt.error());
  const auto catch_up_after = ListenCatchUp::after_secs(settings);
  if (!catch_up_after) return base::fail(catch_up_after.error());
  asio::io_context runtime{1};  // outlives the channel and its connections
  auto channel = cli::channel(settings, runtime.get_executor());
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
  return run_on_this_thread(runtime, std::move(*channel), *db, quiet, std::move(*receipt), settings,
                            ServiceNotifier::from_settings(settings), *catch_up_after);
}

}  // namespace cli
