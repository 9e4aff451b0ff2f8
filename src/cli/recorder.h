// What `listen` does with each batch it drains from the channel: writes it to
// the store in one transaction, prints a line per new message, and only then
// confirms each message's receipt, so that the platform is told a message
// arrived only once it is on disk. Messages whose write fails are kept for
// the next turn, unconfirmed: should the process die meanwhile, the platform
// delivers them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "channel/model.h"
#include "fleet/settings.h"
#include "store/sqlite.h"

namespace cli {

// A message the recorder committed as a new row: which, and from whom.
struct StoredRow {
  std::string platform_id;
  std::string from;
  bool from_me = false;
};

// "← sender: the first 80 characters\n", the line `listen` prints for each
// message it newly stored.
std::string console_line(const channel::Inbound& message);

class Recorder {
 public:
  // Beyond this many unwritten messages the oldest go, so that a store that
  // never recovers cannot exhaust memory.
  static constexpr std::size_t kMostHeld = 100'000;

  // `settings` (optional) finds the allowlist that says who may answer a
  // question; without it nobody may.
  Recorder(store::Connection& db, bool quiet, const fleet::Settings* settings = nullptr)
      : db_(db), quiet_(quiet), settings_(settings) {}

  // Queues a drained batch behind what is still held.
  void add(std::vector<channel::Inbound> fresh);

  // Writes everything held in one transaction and confirms the receipts of
  // what it committed (a duplicate the store ignored included). What cannot
  // be written stays held, ahead of newer messages; lines are printed only
  // for committed rows.
  void write();

  std::size_t held() const { return held_.size(); }
  // New rows committed so far (duplicates of stored messages not counted).
  std::uint64_t stored() const { return stored_; }
  // The new rows committed since the last call, oldest first; their receipts
  // to the platform are confirmed already.
  std::vector<StoredRow> take_committed() { return std::exchange(committed_, {}); }

 private:
  // Writes one held message or event; true when a row was added. A click's
  // answer to the platform goes in `reply`.
  base::Result<bool> write_one(const channel::Inbound& held,
                               std::optional<channel::ClickAnswer>& reply);

  store::Connection& db_;
  const bool quiet_;
  const fleet::Settings* settings_;
  std::deque<channel::Inbound> held_;
  std::uint64_t stored_ = 0;
  std::vector<StoredRow> committed_;
};

}  // namespace cli
