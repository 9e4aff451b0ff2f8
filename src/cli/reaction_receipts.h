// Reaction receipts: while `listen` runs with --receipt EMOJI (or
// LARK_RECEIPT), the app reacts with EMOJI to each message it stored from a sender whose role
// may reach the fleet (owner or trusted), so that the sender sees it was
// taken in. A receipt goes out only once its message is committed, on its
// own: the recorder hands over committed rows after it has confirmed them
// (the platform's acknowledgements, channel::Receipt, are on their way),
// and the reactions are sent from a queue by a task of their own on the
// store's thread, so that none waits for a reaction, however slow the
// platform is to answer it. Each goes out at most kMostTries times (only a
// refusal for the rate is tried again, after the wait it asks for), one at
// a time and paced under the platform's rate; one that fails is logged once
// and dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "cli/args.h"
#include "cli/recorder.h"
#include "fleet/settings.h"
#include "lark/channel.h"

namespace cli {

class ReactionReceipts {
 public:
  // Beyond this many waiting receipts new ones are dropped, so that a
  // platform that never answers cannot make the queue grow without end.
  static constexpr std::size_t kMostPending = 1000;
  // The least time between two reactions: 10 a second, well under the
  // platform's 50 a second and 1,000 a minute, leaving room for sends.
  static constexpr std::chrono::milliseconds kSpacing{100};
  static constexpr int kMostTries = 3;

  // `channel` and `settings` must outlive it; `executor` is the store's
  // thread, where offer() is called and run() awaited.
  ReactionReceipts(const boost::asio::any_io_executor& executor, const lark::LarkChannel& channel,
                   std::string emoji, const fleet::Settings& settings);

  // Queues a receipt for each committed row from a sender whose role on the
  // allowlist (read now) may reach the fleet; never one for the app's own.
  void offer(const std::vector<StoredRow>& committed);

  // Sends the queued receipts, one at a time; ends only when cancelled.
  channel::Async<void> run();

  std::size_t pending() const { return pending_.size(); }

 private:
  channel::Async<void> send(const std::string& message_id);

  const lark::LarkChannel& channel_;
  const std::string emoji_;
  const fleet::Settings& settings_;
  boost::asio::steady_timer wake_;  // a wait for the next receipt, ended by offer()
  std::deque<std::string> pending_;
  bool dropping_ = false;  // the queue is full; said once until it has room again
};

// The receipt's emoji type: --receipt's value, else LARK_RECEIPT, else none
// (receipts are off); checked as react checks one.
base::Result<std::optional<std::string>> receipt_emoji(const Arguments& args,
                                                       const fleet::Settings& settings);

}  // namespace cli
