// What `listen` records besides messages: the events a person's action
// causes (a recall, a reaction, a click, the app added to or removed from a
// chat, a direct chat opened), and the questions `ask` put on cards with the
// answer each got. Both live in the message store, beside the messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "channel/model.h"
#include "store/sqlite.h"

namespace store {

// Creates the events and questions tables when missing: the store's step to
// version 4, safe to run on a store that has them.
base::Status add_event_tables(store::Connection& db);

// One stored event as `inbox --events` reads it.
struct StoredEvent {
  std::int64_t rowid = 0;
  std::string id;
  std::string kind;
  std::string actor;
  std::optional<std::string> message;
  std::optional<std::string> chat;
  std::optional<std::string> detail;
  std::optional<std::string> answer;  // a click: the option it chose
  std::optional<bool> taken;          // a click: whether it is the question's answer
  std::int64_t at = 0;
  // The rowid of the last message stored before it, which places it among
  // the messages in arrival order.
  std::int64_t after_message = 0;
};

// What a click did, stored with its event.
struct ClickOutcome {
  std::optional<std::string> answer;
  bool taken = false;
};

// Writes one event: true when a row was added, false for an event already
// stored (the platform delivers some twice). A recall also marks the
// recalled message, whoever sent it, and is stored as done by its sender.
// Opens no transaction of its own.
base::Result<bool> store_event(store::Connection& db, const channel::Event& event,
                               const std::optional<ClickOutcome>& click);

// Whether the event `id` is stored already.
base::Result<bool> event_stored(store::Connection& db, std::string_view id);

// Every event after rowid `cursor`, in arrival order.
base::Result<std::vector<StoredEvent>> events_after(store::Connection& db, std::int64_t cursor);

// The rowid of the last event `inbox --events` claimed; 0 when none.
std::int64_t read_events_cursor(store::Connection& db);
base::Status write_events_cursor(store::Connection& db, std::int64_t cursor);

// A question asked on a card, and its answer once it has one.
struct Question {
  std::string message_id;  // the card's
  std::string nonce;       // named by the card's button values
  std::string text;
  std::vector<std::string> options;
  std::string asked_to;
  std::int64_t asked_at = 0;
  std::optional<std::string> answer;
  std::optional<std::string> answered_by;
  std::optional<std::string> answered_role;
};

base::Status record_question(store::Connection& db, const Question& question);
base::Result<std::optional<Question>> question_of(store::Connection& db,
                                                  std::string_view message_id);
// Sets the answer of a question that has none: true when this one counts,
// false when the question had its answer already (or is unknown).
base::Result<bool> take_answer(store::Connection& db, std::string_view message_id,
                               const std::string& answer, const std::string& by,
                               const std::string& role, std::int64_t at);

}  // namespace store
