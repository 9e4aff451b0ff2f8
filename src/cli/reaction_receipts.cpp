#include "cli/reaction_receipts.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/text.h"
#include "channel/sleep.h"
#include "cli/args.h"
#include "fleet/allowlist.h"
#include "fleet/allowlist_file.h"
#include "lark/wire/emoji.h"

namespace cli {

namespace asio = boost::asio;

ReactionReceipts::ReactionReceipts(const asio::any_io_executor& executor,
                                   const lark::LarkChannel& channel, std::string emoji,
                                   const fleet::Settings& settings)
    : channel_(channel),
      emoji_(std::move(emoji)),
      settings_(settings),
      wake_(executor, asio::steady_timer::time_point::max()) {}

void ReactionReceipts::offer(const std::vector<StoredRow>& committed) {
  if (committed.empty()) return;
  // Read for each batch, so that a sender added while listen runs gets
  // receipts from the next message on.
  const fleet::Allowlist allowed = fleet::allowlist(settings_);
  std::size_t dropped = 0;
  for (const auto& row : committed) {
    if (row.from_me) continue;
    const auto role = allowed.role_of(row.from);
    if (!role || !role->pane_eligible()) continue;
    if (pending_.size() >= kMostPending) {
      ++dropped;
      continue;
    }
    pending_.push_back(row.platform_id);
  }
  if (dropped > 0 && !dropping_) {
    base::log::warn(kTarget, "{} receipt(s) dropped: {} are waiting for the platform already",
                    dropped, kMostPending);
  }
  dropping_ = dropped > 0;
  wake_.cancel();
}

channel::Async<void> ReactionReceipts::run() {
  for (;;) {
    if (pending_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      // Ended by offer() (operation_aborted) or by the loop's cancellation,
      // which throws at the next await.
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::string message_id = std::move(pending_.front());
    pending_.pop_front();
    co_await send(message_id);
    co_await channel::sleep_for(kSpacing);
  }
}

channel::Async<void> ReactionReceipts::send(const std::string& message_id) {
  for (int attempt = 1;; ++attempt) {
    const auto reacted = co_await channel_.react(message_id, emoji_);
    if (reacted) co_return;
    const auto& error = reacted.error();
    if (!error.retry_after_secs || attempt == kMostTries) {
      base::log::warn(kTarget, "receipt {} on {} not sent: {}", emoji_, message_id, error.render());
      co_return;
    }
    co_await channel::sleep_for(std::chrono::seconds(*error.retry_after_secs));
  }
}

base::Result<std::optional<std::string>> receipt_emoji(const Arguments& args,
                                                       const fleet::Settings& settings) {
  std::string source = "--receipt";
  std::optional<std::string> emoji;
  if (args.has("--receipt")) {
    emoji = args.value("--receipt");
    if (!emoji || emoji->empty()) {
      return base::fail("--receipt needs an emoji type, e.g. --receipt OK");
    }
  } else if (const auto set = settings.get("LARK_RECEIPT")) {
    source = "LARK_RECEIPT";
    const std::string trimmed(base::trim(*set));
    if (trimmed.empty()) return std::optional<std::string>();
    emoji = trimmed;
  } else {
    return std::optional<std::string>();
  }
  if (auto checked = lark::check_emoji_type(*emoji); !checked) {
    return base::fail(fmt::format("{}: {}", source, checked.error()));
  }
  return emoji;
}

}  // namespace cli
