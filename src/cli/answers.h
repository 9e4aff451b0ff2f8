// Who may answer a question asked on a card, and what a click is told. A
// click is the answer only when the clicker's role may command the fleet,
// its button value names the question the store knows was asked on that
// very card and one of its options, and the question has no answer yet:
// the first valid answer counts, every later click changes nothing.
#pragma once

#include <optional>

#include "base/result.h"
#include "channel/model.h"
#include "fleet/allowlist.h"
#include "store/events.h"
#include "store/sqlite.h"

namespace cli {

// The texts a clicker sees.
inline constexpr std::string_view kAnswerRecorded = "Answer recorded: ";
inline constexpr std::string_view kMayNotAnswer = "You may not answer this";

struct ClickJudgement {
  store::ClickOutcome outcome;  // stored with the event
  channel::ClickAnswer reply;   // sent back to the platform
};

// Judges the click `event` against the store and `list`, taking the answer
// when it counts. Runs inside the caller's transaction. A click stored
// already (`redelivered`) takes nothing new and is told the same again.
base::Result<ClickJudgement> judge_click(store::Connection& db, const channel::Event& event,
                                         const fleet::Allowlist& list, bool redelivered);

}  // namespace cli
