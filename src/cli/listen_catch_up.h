// When `listen` catches up (see catch_up.h): after its first connection,
// and after each reconnect that followed more than LARK_CATCH_UP_AFTER
// seconds (30 unless set) without a connection. The loop tells it what it
// sees of the link once a second; the catch-ups run as a task of their own
// beside the loop on the store's thread, awaiting the platform between the
// loop's turns and writing a page at a time between them, so that an
// acknowledgement never waits for the platform's history.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "cli/catch_up.h"
#include "fleet/settings.h"
#include "lark/channel.h"
#include "lark/link_state.h"
#include "store/sqlite.h"

namespace cli {

class ListenCatchUp {
 public:
  static constexpr std::int64_t kDefaultAfterSecs = 30;

  // `offline_since`: when the store was last known to be listening (the
  // last frame the previous `listen` recorded, `since_known`), else when
  // this one started.
  ListenCatchUp(const lark::LarkChannel& channel, store::Connection& db, std::int64_t after_secs,
                std::int64_t offline_since, bool since_known);

  // LARK_CATCH_UP_AFTER: whole seconds, at least 0; the default without it.
  static base::Result<std::int64_t> after_secs(const fleet::Settings& settings);

  // Told of each message a catch-up newly stored (its line, its receipt).
  void on_stored(CatchUp::Stored stored) { catch_up_.on_stored(std::move(stored)); }

  // What the loop saw of the link at `now` (seconds since the Unix epoch).
  void observe(const lark::LinkState& state, std::int64_t now);

  // Runs each catch-up that is due, one at a time; ends only when cancelled.
  channel::Async<void> run();

 private:
  CatchUp catch_up_;
  const std::int64_t after_secs_;
  std::int64_t first_since_;
  bool first_since_known_;
  bool connected_once_ = false;
  // Once connected: when the loop saw the link lost, and the last time the
  // server was heard before that (from when the store may lack messages).
  std::optional<std::int64_t> down_noticed_;
  std::int64_t down_since_ = 0;
  std::optional<CatchUpRequest> due_;
};

}  // namespace cli
