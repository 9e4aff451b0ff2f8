// The message store: one SQLite file under the fleet home, shared through
// the write-ahead log by `listen`, `send`, `inbox` and `recent`, each a
// short-lived process of its own.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/src/result.h"
#include "channel/src/model.h"
#include "config/src/settings.h"
#include "modules/lark/src/main/sqlite.h"

namespace front {

// The store's place relative to the fleet home.
inline constexpr std::string_view kMessagesFile = "var/lark/messages.db";

// var/lark/messages.db under the fleet home.
base::Result<std::filesystem::path> messages_path(const config::Settings& settings);

// Whether anything exists at `path` that the file system can report on. The
// reading verbs look before they open, so that they never create a store.
bool store_present(const std::filesystem::path& path);

// Opens the store, creating the file, its directories and its tables when
// missing. A store made by an older run is used as it is.
base::Result<sqlite::Connection> open_messages(const std::filesystem::path& path);

// Writes one text message: true when a row was added, false for a message
// already stored (the first write wins) or one without a text body. Opens no
// transaction of its own, so a caller may wrap several in one.
base::Result<bool> store_message(sqlite::Connection& db, const channel::Inbound& message);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_secs();

}  // namespace front
