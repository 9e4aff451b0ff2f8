// The message store: one SQLite file under the fleet home, shared through
// the write-ahead log by `listen`, `send`, `inbox` and `recent`, each a
// short-lived process of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "channel/model.h"
#include "fleet/settings.h"
#include "store/sqlite.h"

namespace store {

// The store's place relative to the fleet home.
inline constexpr std::string_view kMessagesFile = "var/lark/messages.db";

// var/lark/messages.db under the fleet home.
base::Result<std::filesystem::path> messages_path(const fleet::Settings& settings);

// Whether anything exists at `path` that the file system can report on. The
// reading verbs look before they open, so that they never create a store.
bool store_present(const std::filesystem::path& path);

// Opens the store, creating the file, its directories and its tables when
// missing. A store made by an older release gains the columns it lacks.
base::Result<store::Connection> open_messages(const std::filesystem::path& path);

// Makes every later commit on `db` reach the disk before it returns
// (synchronous=FULL), for a writer that promises durability to others.
base::Status make_durable(store::Connection& db);

// Writes one message with its type, parent, thread and attachments: true
// when a row was added, false for a message already stored (the first write
// wins) or one without a text body. Opens no
// transaction of its own, so a caller may wrap several in one.
base::Result<bool> store_message(store::Connection& db, const channel::Inbound& message);

// One stored message as the reading verbs see it.
struct StoredMessage {
  std::int64_t rowid = 0;
  std::string from;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool from_me = false;
  bool group = false;
  std::string platform_id;  // for an own send the platform gave no id, "{to}:sent-{secs}"
  std::string type;         // "text" for rows older than the column
  std::optional<std::string> reply_to;
  std::optional<std::string> thread;
  std::vector<channel::Attachment> attachments;
  // For an own message: when it was recalled, and when it was last edited
  // and what it says since (seconds since the Unix epoch).
  std::optional<std::int64_t> recalled_at;
  std::optional<std::int64_t> edited_at;
  std::optional<std::string> edited_body;

  // The platform's id of the message: nothing for an own send it gave none.
  std::optional<std::string> message_id() const;
};

// The attachments of the stored message `platform_id`; nothing when no such
// message is stored.
base::Result<std::optional<std::vector<channel::Attachment>>> attachments_of(
    store::Connection& db, std::string_view platform_id);

// Every inbound message after rowid `cursor`, in insertion order. Own sends
// are never read.
base::Result<std::vector<StoredMessage>> inbound_after(store::Connection& db, std::int64_t cursor);

// What happened to the app's own message `platform_id` after it was sent,
// noted on its row: recalled at `at`, or edited at `at` to say `body`. True
// when the store holds that own message; nothing changes otherwise.
base::Result<bool> mark_recalled(store::Connection& db, std::string_view platform_id,
                                 std::int64_t at);
base::Result<bool> mark_edited(store::Connection& db, std::string_view platform_id,
                               const std::string& body, std::int64_t at);

// The app's own message `platform_id`, if the store holds it.
base::Result<std::optional<StoredMessage>> own_message(store::Connection& db,
                                                       std::string_view platform_id);

// The newest `count` messages, newest first; own sends only with `with_own`.
base::Result<std::vector<StoredMessage>> newest(store::Connection& db, bool with_own,
                                                std::uint64_t count);

// The value kept under `key` in the store's `meta` table, if any.
base::Result<std::optional<std::string>> read_meta(store::Connection& db, std::string_view key);

// Sets the value kept under `key`, replacing any earlier one.
base::Status write_meta(store::Connection& db, std::string_view key, std::string_view value);

// The rowid of the last message `inbox` claimed; 0 when there is none or it
// cannot be read, so that the next drain reads everything again rather than
// nothing.
std::int64_t read_cursor(store::Connection& db);

base::Status write_cursor(store::Connection& db, std::int64_t cursor);

// A chat the store holds messages of, and whether it is a group.
struct KnownChat {
  std::string chat_id;
  bool group = false;
  bool operator==(const KnownChat&) const = default;
};

// Every chat id the store holds messages of (rows older than the chat id
// column have none), in id order.
base::Result<std::vector<KnownChat>> known_chats(store::Connection& db);

// The creation time of the newest message stored no later than `seen_by`
// (seconds since the Unix epoch), in `chat` or, without one, in any chat;
// nothing when there is none.
base::Result<std::optional<std::int64_t>> newest_stored_at(store::Connection& db,
                                                          std::optional<std::string_view> chat,
                                                          std::int64_t seen_by);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_secs();

}  // namespace store
