#include "cli/listen_catch_up.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "channel/sleep.h"
#include "cli/args.h"

namespace cli {
namespace {

// How often the task looks whether a catch-up is due: the loop looks at the
// link once a second.
constexpr auto kDueLookEvery = std::chrono::milliseconds(250);

}  // namespace

ListenCatchUp::ListenCatchUp(const lark::LarkChannel& channel, store::Connection& db,
                             std::int64_t after_secs, std::int64_t offline_since, bool since_known)
    : catch_up_(channel, db),
      after_secs_(after_secs),
      first_since_(offline_since),
      first_since_known_(since_known) {}

base::Result<std::int64_t> ListenCatchUp::after_secs(const fleet::Settings& settings) {
  const auto value = settings.get("LARK_CATCH_UP_AFTER");
  if (!value || base::trim(*value).empty()) return kDefaultAfterSecs;
  const auto secs = base::parse_i64(base::trim(*value));
  if (!secs || *secs < 0) {
    return base::fail(fmt::format(
        "LARK_CATCH_UP_AFTER: {} is not a number of seconds (a whole number, 0 or more)",
        base::quoted_form(*value)));
  }
  return static_cast<std::int64_t>(*secs);
}

void ListenCatchUp::observe(const lark::LinkState& state, std::int64_t now) {
  if (state.link.kind != lark::Link::Kind::Connected) {
    if (connected_once_ && !down_noticed_) {
      down_noticed_ = now;
      down_since_ = std::min<std::int64_t>(
          now, state.last_frame_at ? static_cast<std::int64_t>(*state.last_frame_at) : now);
    }
    return;
  }
  if (!connected_once_) {
    connected_once_ = true;
    std::optional<std::int64_t> offline_for;
    if (first_since_known_) offline_for = std::max<std::int64_t>(0, now - first_since_);
    due_ = CatchUpRequest{first_since_, offline_for, std::nullopt, std::nullopt, true};
    return;
  }
  if (!down_noticed_) return;
  const std::int64_t offline = now - *down_noticed_;
  if (offline > after_secs_) {
    // A catch-up still due from before starts from the earlier time.
    const std::int64_t since = due_ ? std::min(due_->offline_since, down_since_) : down_since_;
    due_ = CatchUpRequest{since, offline, std::nullopt, std::nullopt, true};
  }
  down_noticed_.reset();
}

channel::Async<void> ListenCatchUp::run() {
  for (;;) {
    if (!due_) {
      co_await channel::sleep_for(kDueLookEvery);
      continue;
    }
    CatchUpRequest request = std::move(*due_);
    due_.reset();
    const CatchUpSummary summary = co_await catch_up_.run(std::move(request));
    // One that found nothing is a detail; one that stored or failed is news.
    if (summary.stored == 0 && summary.failed.empty()) {
      base::log::info(kTarget, "{}", catch_up_line(summary));
    } else {
      fmt::print(stderr, "{}\n", catch_up_line(summary));
    }
  }
}

}  // namespace cli
