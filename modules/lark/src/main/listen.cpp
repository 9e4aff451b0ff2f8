// `listen [--quiet]`: holds the long connection through the Lark channel and
// writes every inbound text message to the store, about once a second, until
// the channel reports that it is down for good.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <thread>

#include "base/src/log.h"
#include "base/src/text.h"
#include "config/src/senders.h"
#include "modules/lark/src/main/credentials.h"
#include "modules/lark/src/main/store.h"
#include "modules/lark/src/main/verbs.h"

namespace front {

namespace asio = boost::asio;

namespace {

// Messages whose batch could not be written are kept for the next turn, since
// their frames were acknowledged and the platform will not send them again;
// beyond this many the oldest go, so a store that never recovers cannot
// exhaust memory.
constexpr std::size_t kMostHeld = 100'000;

constexpr std::size_t kConsoleChars = 80;

std::string console_line(const channel::Inbound& message) {
  const std::string& who = message.from.display ? *message.from.display : message.from.id;
  const std::string* text = channel::text_of(message.body);
  const std::string body = text ? std::string(base::cut_chars(*text, kConsoleChars)) : "";
  return fmt::format("← {}: {}\n", config::safe_display(who), config::safe_display(body));
}

class Recorder {
 public:
  Recorder(sqlite::Connection& db, bool quiet) : db_(db), quiet_(quiet) {}

  void add(std::vector<channel::Inbound> fresh) {
    for (auto& message : fresh)
      held_.push_back(std::move(message));
    if (held_.size() > kMostHeld) {
      const std::size_t excess = held_.size() - kMostHeld;
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(excess));
      base::log::error(
          kTarget, "dropped {} unstored message(s): the store has refused them too long", excess);
    }
  }

  // Writes everything held in one transaction. What cannot be written stays
  // held, ahead of newer messages; lines are printed only for committed rows.
  void write() {
    if (auto begun = db_.begin(); !begun) {
      base::log::error(kTarget, "opening batch transaction: {}", begun.error());
      return;
    }
    std::deque<channel::Inbound> unstored;
    std::string lines;
    for (auto& message : held_) {
      auto stored = store_message(db_, message);
      if (!stored) {
        base::log::error(kTarget, "store failed: {}", stored.error());
        unstored.push_back(std::move(message));
      } else if (*stored && !quiet_) {
        lines += console_line(message);
      }
    }
    if (auto committed = db_.commit(); !committed) {
      base::log::error(kTarget, "committing batch: {}", committed.error());
      if (db_.in_transaction()) (void)db_.rollback();
      return;  // the whole batch stays held
    }
    held_ = std::move(unstored);
    std::fwrite(lines.data(), 1, lines.size(), stderr);
  }

 private:
  sqlite::Connection& db_;
  const bool quiet_;
  std::deque<channel::Inbound> held_;
};

asio::awaitable<void> sleep_one_second() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
}

channel::Async<Outcome> listen_loop(lark::LarkChannel unconnected, sqlite::Connection& db,
                                    bool quiet) {
  auto channel = co_await lark::LarkChannel::connect(std::move(unconnected));
  if (!channel) co_return base::fail(channel.error().render());
  Recorder recorder(db, quiet);
  for (;;) {
    auto batch = co_await channel->receive();
    if (batch) {
      recorder.add(std::move(batch->messages));
    } else {
      base::log::warn(kTarget, "{}", batch.error().render());
    }
    recorder.write();
    const channel::Health health = co_await channel->health();
    if (health.kind == channel::Health::Kind::Down) co_return base::fail(health.reason);
    co_await sleep_one_second();
  }
}

// Runs the loop on a multi-threaded runtime: the calling thread and one
// worker per core, so the socket task keeps pinging and acknowledging while
// the loop waits on SQLite.
Outcome run_multi_threaded(lark::LarkChannel channel, sqlite::Connection& db, bool quiet) {
  asio::io_context runtime;
  std::optional<Outcome> outcome;
  auto loop = [&]() -> channel::Async<void> {
    outcome.emplace(co_await listen_loop(std::move(channel), db, quiet));
  };
  asio::co_spawn(runtime, loop(), [&](std::exception_ptr failure) {
    if (failure && !outcome) outcome.emplace(base::fail("the listen loop stopped unexpectedly"));
    runtime.stop();
  });
  std::vector<std::thread> workers;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i)
    workers.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  for (auto& worker : workers)
    worker.join();
  return std::move(*outcome);
}

}  // namespace

Outcome listen(const Args& args) {
  const bool quiet = has_flag(args, "--quiet");
  auto channel = front::channel();
  if (!channel) return base::fail(channel.error());
  const auto path = messages_path();
  if (!path) return base::fail(path.error());
  auto db = open_messages(*path);
  if (!db) return base::fail(db.error());
  fmt::print(stderr, "listening; messages → {}\n", path->string());
  return run_multi_threaded(std::move(*channel), *db, quiet);
}

}  // namespace front
