// Interactive cards: which cards the apps sent as shared ones
// ("update_multi"), their updates (PATCH on the message, as the platform
// limits them: shared cards only, before and after the update, within 14
// days of sending, 5 a second per message), and the click a person makes on
// one, sent to the app as a card.action.trigger event.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "standin/src/http_types.h"
#include "standin/src/json.h"
#include "standin/src/stamp.h"

namespace standin {

struct Platform;

// How long after sending a card may be updated, and how often a second.
inline constexpr std::int64_t kCardUpdateWindowS = 14 * 24 * 3600;
inline constexpr std::size_t kCardUpdatesPerSecond = 5;

// Whether the content of a card declares it shared: config.update_multi true.
bool shared_card(std::string_view content);

class Cards {
 public:
  // A message the app sent: remembered as a shared card when it is one.
  void note_sent(const std::string& message_id, const std::string& msg_type,
                 std::string_view content);
  bool shared(std::string_view message_id) const;
  // Whether another update of the message may happen at `mono_us` (at most
  // kCardUpdatesPerSecond within any second); notes it when it may.
  bool take_update_slot(const std::string& message_id, std::int64_t mono_us);
  void note_update(Json record) { updates_.push_back(std::move(record)); }
  Json updates_json() const;
  void clear();

 private:
  std::set<std::string, std::less<>> shared_;
  std::map<std::string, std::deque<std::int64_t>, std::less<>> recent_updates_;
  std::vector<Json> updates_;
};

// PATCH {messages}/{message_id}: the update of a card.
HttpAnswer update_card(Platform& platform, const HttpRequest& request, Stamp at,
                       const std::string& message_id);

// A click as the platform sends it: the card.action.trigger event of
// `given` = {"operator": open id, "message_id": a card an app sent, "value":
// the button's value}, as its payload. Refuses a card the stand-in does not
// hold, one that is not interactive, or one recalled.
base::Result<Json> card_action_payload(Platform& platform, const Json& given);

}  // namespace standin
