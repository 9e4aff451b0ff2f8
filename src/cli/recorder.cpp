#include "cli/recorder.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cli/args.h"
#include "fleet/allowlist.h"
#include "store/messages.h"

namespace cli {
namespace {

constexpr std::size_t kConsoleChars = 80;

}  // namespace

std::string console_line(const channel::Inbound& message) {
  const std::string& who = message.from.display ? *message.from.display : message.from.id;
  const std::string* text = channel::text_of(message.body);
  const std::string body = text ? std::string(base::cut_chars(*text, kConsoleChars)) : "";
  return fmt::format("← {}: {}\n", fleet::safe_display(who), fleet::safe_display(body));
}

void Recorder::add(std::vector<channel::Inbound> fresh) {
  for (auto& message : fresh)
    held_.push_back(std::move(message));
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
  std::vector<StoredRow> fresh;
  std::string lines;
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    auto stored = store::store_message(db_, held_[i]);
    if (!stored) {
      base::log::error(kTarget, "store failed: {}", stored.error());
      refused.push_back(i);
    } else if (*stored) {
      ++added;
      fresh.push_back({held_[i].platform_id, held_[i].from.id, held_[i].from_me});
      if (!quiet_) lines += console_line(held_[i]);
    }
  }
  if (auto committed = db_.commit(); !committed) {
    base::log::error(kTarget, "committing batch: {}", committed.error());
    if (db_.in_transaction()) (void)db_.rollback();
    return;  // the whole batch stays held
  }
  std::deque<channel::Inbound> unstored;
  auto next_refused = refused.begin();
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (next_refused != refused.end() && *next_refused == i) {
      unstored.push_back(std::move(held_[i]));
      ++next_refused;
    } else if (held_[i].receipt) {
      held_[i].receipt->confirm();
    }
  }
  held_ = std::move(unstored);
  stored_ += added;
  committed_.insert(committed_.end(), std::make_move_iterator(fresh.begin()),
                    std::make_move_iterator(fresh.end()));
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

}  // namespace cli
