// The message history and the chat list on the wire: their URLs, and their
// answers read back. A history item becomes the same Inbound record the
// long connection's event of that message would have made (content.h's
// flattening, attachments, the message it answers, its thread). Nothing here
// does I/O; the requests are OpenApi's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "channel/model.h"

namespace lark {

// The platform gives at most this many messages a page.
inline constexpr std::size_t kHistoryAPage = 50;
inline constexpr std::size_t kChatsAPage = 100;

// A chat's messages created from `start` to `end` (seconds since the Unix
// epoch, both included), oldest first, from the page `page_token` names.
std::string history_url(std::string_view base, std::string_view chat_id, std::int64_t start,
                        std::int64_t end, const std::optional<std::string>& page_token);
// The groups the app is in, from the page `page_token` names.
std::string chats_url(std::string_view base, const std::optional<std::string>& page_token);

// Which chat a history page is of: the items do not say whether it is a
// group.
struct HistoryContext {
  std::string chat_id;
  bool group = false;
};

struct HistoryPage {
  std::vector<channel::Inbound> messages;  // in the order the platform gave them
  std::size_t unreadable = 0;              // items that make no message (recalled, malformed)
  std::optional<std::string> next_token;   // when the platform has more
};

// A history answer (code 0). An item it cannot read is counted, never fatal;
// a page that says it has more but gives no token ends the listing.
base::Result<HistoryPage> history_page(const nlohmann::json& answer, const HistoryContext& chat);

// One history item as an Inbound; nothing for a recalled item or one that
// lacks a member a message needs.
std::optional<channel::Inbound> history_message(const nlohmann::json& item,
                                                const HistoryContext& chat);

struct ChatPage {
  std::vector<std::string> chat_ids;
  std::optional<std::string> next_token;
};

// A chat list answer (code 0).
base::Result<ChatPage> chat_page(const nlohmann::json& answer);

}  // namespace lark
