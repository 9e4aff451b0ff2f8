/*
 * Turns queued messages and events into stored rows, console lines and confirmations. `add` queues
 * them and `write` passes each one to `write_one` inside a single transaction; that function picks
 * the store call and judges clicks. Results are gathered in locals indexed like `held_`, and the
 * queue, the counters and the receipts change only after the commit. One refused item therefore
 * costs only itself, while a failed commit leaves the whole queue for the next `write`.
 */
#include "cli/recorder.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cli/answers.h"
#include "cli/args.h"
#include "fleet/allowlist.h"
#include "fleet/allowlist_file.h"
#include "store/events.h"
#include "store/messages.h"

namespace cli {
namespace {

constexpr std::size_t kConsoleChars = 80;

}  // namespace

std::string console_line(const channel::Inbound& message) {
  // A sender without a display name is shown by id; a body that is not text gives an empty line
  // after the colon.
  const std::string& who = message.from.display ? *message.from.display : message.from.id;
  const std::string* text = channel::text_of(message.body);
  const std::string body = text ? std::string(base::cut_chars(*text, kConsoleChars)) : "";
  return fmt::format("← {}: {}\n", fleet::safe_display(who), fleet::safe_display(body));
}

namespace {

std::string event_line(const channel::Event& event) {
  std::string line = "← " + event.kind;
  if (!event.actor.empty()) line += " " + fleet::safe_display(event.actor);
  if (event.message) line += " on " + fleet::safe_display(*event.message);
  return line + "\n";
}

}  // namespace

// False is not a failure: it means the store already had the row, and the caller still confirms
// the receipt.
base::Result<bool> Recorder::write_one(const channel::Inbound& held,
                                       std::optional<channel::ClickAnswer>& reply) {
  if (!held.event) return store::store_message(db_, held);
  const channel::Event& event = *held.event;
  if (event.kind != "click") return store::store_event(db_, event, std::nullopt);
  // The answer a click takes and its event are kept together or not at all,
  // whatever else the batch's transaction holds.
  if (auto begun = db_.execute("SAVEPOINT click"); !begun) return base::fail(begun.error());
  auto stored = [&]() -> base::Result<bool> {
    // Asked before the event is stored below, since afterwards this delivery would itself count as
    // an earlier one.
    auto redelivered = store::event_stored(db_, event.id);
    if (!redelivered) return base::fail(std::move(redelivered).error());
    const fleet::Allowlist list = settings_ ? fleet::allowlist(*settings_) : fleet::Allowlist();
    auto judged = judge_click(db_, event, list, *redelivered);
    if (!judged) return base::fail("judging a click: " + judged.error());
    auto added = store::store_event(db_, event, judged->outcome);
    // This tests for success, not for a new row, so a click delivered twice gets its reply again.
    if (added) reply = std::move(judged->reply);
    return added;
  }();
  // In SQLite, ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it,
  // and the batch's transaction goes on.
  if (!stored) {
    (void)db_.execute("ROLLBACK TO click");
    (void)db_.execute("RELEASE click");
    return stored;
  }
  if (auto released = db_.execute("RELEASE click"); !released) {
    reply.reset();
    return base::fail(released.error());
  }
  return stored;
}

void Recorder::add(std::vector<channel::Inbound> fresh) {
  for (auto& message : fresh)
    held_.push_back(std::move(message));
  // The oldest sit at the front, so with 100,003 held the first three are dropped, along with
  // their receipts.
  if (held_.size() > kMostHeld) {
    const std::size_t excess = held_.size() - kMostHeld;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(excess));
    base::log::error(kTarget,
                     "gave up on {} unstored message(s): the store has refused them too long; "
                     "unacknowledged, the platform will deliver them again",
                     excess);
  }
}

void Recorder::write() {
  if (auto begun = db_.begin(); !begun) {
    base::log::error(kTarget, "opening batch transaction: {}", begun.error());
    return;
  }
  // Nothing leaves `held_` before the commit: if it fails, the refused
  // messages must still be whole for the next turn.
  std::vector<std::size_t> refused;
  std::vector<std::optional<channel::ClickAnswer>> replies(held_.size());
  std::vector<StoredRow> fresh;
  std::string lines;
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    auto stored = write_one(held_[i], replies[i]);
    if (!stored) {
      base::log::error(kTarget, "store failed: {}", stored.error());
      refused.push_back(i);
    } else if (*stored && held_[i].event) {
      // Events are printed but neither counted in `stored_` nor handed to `take_committed`, which
      // deal in messages.
      if (!quiet_) lines += event_line(*held_[i].event);
    } else if (*stored) {
      ++added;
      // Copied, not moved, because the message must survive a failed commit.
      fresh.push_back({held_[i].platform_id, held_[i].from.id, held_[i].from_me});
      if (!quiet_) lines += console_line(held_[i]);
    }
  }
  if (auto committed = db_.commit(); !committed) {
    base::log::error(kTarget, "committing batch: {}", committed.error());
    // SQLite may already have rolled back by itself after some errors, so a rollback is issued
    // only if the transaction is still open.
    if (db_.in_transaction()) (void)db_.rollback();
    return;  // the whole batch stays held
  }
  std::deque<channel::Inbound> unstored;
  auto next_refused = refused.begin();
  for (std::size_t i = 0; i < held_.size(); ++i) {
    // `refused` was filled in rising order, so one iterator moving along with `i` finds every
    // refused message.
    if (next_refused != refused.end() && *next_refused == i) {
      unstored.push_back(std::move(held_[i]));
      ++next_refused;
    } else if (held_[i].receipt && replies[i]) {
      held_[i].receipt->confirm_with(*replies[i]);
    } else if (held_[i].receipt) {
      held_[i].receipt->confirm();
    }
  }
  held_ = std::move(unstored);
  stored_ += added;
  committed_.insert(committed_.end(), std::make_move_iterator(fresh.begin()),
                    std::make_move_iterator(fresh.end()));
  // Written in one piece to standard error, after the commit, so no line announces a row that was
  // not kept.
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

}  // namespace cli
