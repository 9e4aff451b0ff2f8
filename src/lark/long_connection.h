// lark::LongConnection: how the platform delivers events to the app. The
// gateway request names a WebSocket URL; the task that holds one connection
// at a time answers each event frame, pings, joins split payloads, and
// reconnects with back-off until it is stopped or the gateway refuses the
// credentials. Finished messages wait in the inbound queue for the reader,
// and each event is acknowledged once its message is confirmed stored.
//
// It runs on a thread of its own, so that nothing its reader does (a store
// that blocks on a locked file) holds up reading and pinging. What it keeps
// lives on that thread, but for one flag of the reader's; the reader's calls
// reach it by message, and the queue is Asio's concurrent channel. It owns
// its task: stop() and the destructor end it and wait for it.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "channel/channel.h"
#include "lark/connection.h"
#include "lark/credentials.h"
#include "lark/link_state.h"
#include "lark/wire/gateway.h"

namespace lark {

class FrameHandler;
class HttpClient;

class LongConnection {
 public:
  // A reader that falls behind costs at most this many queued messages;
  // beyond them events are left unacknowledged, for the platform to deliver
  // again.
  static constexpr std::size_t kCapacity = 512;

  // Starts the thread; nothing goes out before start(). `client` must
  // outlive it.
  LongConnection(HttpClient& client, Credentials credentials);
  // Ends the task at once (see stop() for the graceful end) and waits for
  // it and for the thread.
  ~LongConnection();
  LongConnection(const LongConnection&) = delete;
  LongConnection& operator=(const LongConnection&) = delete;

  // Makes the first gateway request and starts the task. Fails only when the
  // gateway refuses the credentials; other failures are logged and left to
  // the task to retry.
  channel::Async<base::Result<void, channel::Error>> start();

  // Everything queued, oldest first, without waiting. When the full queue
  // turned events away since the last read, the batch notes how many.
  channel::Async<channel::Batch> receive();

  // As receive(), but first waits until a message is queued or wake() is
  // called.
  channel::Async<channel::Batch> receive_waiting();

  // Ends a receive_waiting() that is waiting, with what is queued (maybe
  // nothing). From the thread that calls receive_waiting(); a wake with
  // nobody waiting is not kept.
  void wake();

  // The state of the link, as the task last left it.
  channel::Async<LinkState> state();

  // The first step of a stop: event frames that arrive from now on are left
  // unacknowledged; what receive() returns afterwards is all there will be.
  channel::Async<void> stop_accepting();

  // Ends the task: a connection that is up ends once the acknowledgements
  // confirmed before this call are written (at most a few seconds); anything
  // else is cancelled. Returns once the task has ended, or after warning
  // that it did not in time.
  channel::Async<void> stop();

  // On the connection's thread: queues one finished message; false when the
  // queue is full.
  bool deliver(channel::Inbound message);

  // The connection's thread.
  boost::asio::any_io_executor executor();

 private:
  using Clock = std::chrono::steady_clock;

  void run_thread();
  // Runs `task` on the connection's thread and hands its result back.
  template <class T>
  channel::Async<T> on_thread(channel::Async<T> task);

  // On the connection's thread:
  channel::Async<base::Result<void, channel::Error>> begin();
  channel::Async<void> run(std::optional<GatewayEndpoint> first, std::uint64_t first_wait);
  channel::Async<ConnectionOutcome> hold(const GatewayEndpoint& endpoint);
  void task_ended(std::exception_ptr failure);
  channel::Async<LinkState> state_here();
  channel::Async<std::uint64_t> take_refused_here();
  channel::Async<void> stop_accepting_here();
  enum class Ending { by_itself, cancel, already };
  channel::Async<Ending> finish_here();
  void cancel_here();
  void shut_down_here();

  // Whether the task ended within `longest`.
  channel::Async<bool> ended_within(Clock::duration longest);
  // Notes in `batch` how many events the full queue turned away, when it
  // can have turned any away: when the read took `taken` entries.
  channel::Async<channel::Batch> noted(channel::Batch batch, std::size_t taken);
  // Moves what is queued into `into`; returns how many entries it took.
  std::size_t drain(std::vector<channel::Inbound>& into);

  HttpClient& client_;
  const Credentials credentials_;

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // The inbound queue: filled on the connection's thread, read by the
  // reader. An empty entry is a wake-up, sent only to a reader that waits.
  // (Cancelling a waiting read would do, were it not that Asio 1.81 then
  // refuses every send until the next read starts.)
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                     std::optional<channel::Inbound>)>
      inbound_;
  // Closed when the task has ended, so that a wait for the end returns at
  // once however late it starts.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_;
  boost::asio::cancellation_signal cancel_;  // emitted only on the connection's thread
  boost::asio::steady_timer deadline_;       // bounds the destructor's wait for the task

  // The connection's thread's own; nothing else touches them.
  LinkState state_;
  std::uint64_t refused_ = 0;  // events the full queue turned away since the last read
  bool accepting_ = true;
  bool stopping_ = false;
  bool running_ = false;                  // the task is under way
  std::weak_ptr<FrameHandler> handling_;  // the connection that is up, if any

  bool waiting_ = false;  // the reader's own: a receive_waiting() is waiting

  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace lark
