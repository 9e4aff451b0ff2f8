/*
 * Builds the request URLs for a chat's messages and for the chat list, and turns the parsed
 * answers into pages. Both page readers need an object under "data", walk its "items" when that is
 * an array, and take the token for the next request from more_token. history_page gives each item
 * to history_message, which yields either a whole Inbound or nothing, and counts the nothings. To
 * read a full listing, the caller passes next_token back to the URL builder until a page comes
 * without one; no state is kept here between pages.
 */
#include "lark/wire/history.h"

#include <fmt/format.h>

#include "base/text.h"
#include "lark/wire/answer.h"
#include "lark/wire/content.h"
#include "lark/wire/json_members.h"
#include "lark/wire/reactions.h"

namespace lark {
namespace {

using json = nlohmann::json;

// An empty string counts as missing, so a blank parent_id, thread_id, page_token or chat_id does
// not become an optional that holds "".
std::optional<std::string> non_empty(const json* object, const char* name) {
  const std::string* value = string_member(object, name);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

// The token of the next page: only when the platform says there is one.
std::optional<std::string> more_token(const json& data) {
  // Only a JSON boolean true counts: the string "true" or the number 1 ends the listing. A token
  // that comes with has_more false is dropped, so a loop that runs while there is a token will
  // stop.
  const json* more = member(&data, "has_more");
  if (more == nullptr || !more->is_boolean() || !more->get<bool>()) return std::nullopt;
  return non_empty(&data, "page_token");
}

}  // namespace

std::string history_url(std::string_view base, std::string_view chat_id, std::int64_t start,
                        std::int64_t end, const std::optional<std::string>& page_token) {
  // The chat id is encoded because it is a query value; the two times are integers and need no
  // escaping, and `base` is used as it stands.
  std::string url = fmt::format(
      "{}/open-apis/im/v1/messages?container_id_type=chat&container_id={}&start_time={}"
      "&end_time={}&sort_type=ByCreateTimeAsc&page_size={}",
      base, percent_encode(chat_id), start, end, kHistoryAPage);
  if (page_token) url += "&page_token=" + percent_encode(*page_token);
  return url;
}

std::string chats_url(std::string_view base, const std::optional<std::string>& page_token) {
  std::string url = fmt::format("{}/open-apis/im/v1/chats?page_size={}", base, kChatsAPage);
  if (page_token) url += "&page_token=" + percent_encode(*page_token);
  return url;
}

std::optional<channel::Inbound> history_message(const json& item, const HistoryContext& chat) {
  // A "deleted" that is missing or not a boolean counts as not deleted.
  if (const json* deleted = member(&item, "deleted");
      deleted != nullptr && deleted->is_boolean() && deleted->get<bool>())
    return std::nullopt;
  const std::string* type = string_member(&item, "msg_type");
  if (type == nullptr) return std::nullopt;
  const std::string* content = string_member(member(&item, "body"), "content");
  if (content == nullptr) return std::nullopt;
  // "mentions" may be missing, in which case a null pointer is passed on. `body` is not const
  // because its text and attachments are moved out below.
  auto body = message_content(*type, *content, member(&item, "mentions"));
  if (!body) return std::nullopt;
  const std::string* message_id = string_member(&item, "message_id");
  if (message_id == nullptr || message_id->empty()) return std::nullopt;
  const json* sender = member(&item, "sender");
  const std::string* sender_id = string_member(sender, "id");
  if (sender_id == nullptr || sender_id->empty()) return std::nullopt;
  const std::string* sender_type = string_member(sender, "sender_type");
  // An app's message, as the event of one sent by a bot is: the app's own.
  const bool own = sender_type != nullptr && *sender_type == "app";

  channel::Inbound inbound;
  inbound.body = channel::Text{std::move(body->body)};
  // As `send` keeps the app's own messages: from the app, marked as ours.
  inbound.from.id = own || !chat.group ? *sender_id : chat.chat_id + ":" + *sender_id;
  // This must agree with the id set above. In group "oc_C", user "ou_U" becomes "oc_C:ou_U" with
  // is_group true; in a direct chat, or for the app's own message, the id stays bare and is_group
  // is false.
  inbound.from.is_group = chat.group && !own;
  inbound.platform_id = *message_id;
  const std::string* millis = string_member(&item, "create_time");
  // create_time is a string of milliseconds, and `at` is in whole seconds: "1700000000123" gives
  // 1700000000. A missing or unparsable time gives 0 and the message is still kept.
  const auto parsed = millis ? base::parse_i64(*millis) : std::nullopt;
  inbound.at = parsed ? *parsed / 1000 : 0;
  inbound.from_me = own;
  inbound.type = *type;
  inbound.reply_to = non_empty(&item, "parent_id");
  inbound.thread = non_empty(&item, "thread_id");
  inbound.attachments = std::move(body->attachments);
  // The chat comes from the context, not from the item's own chat_id.
  inbound.chat = chat.chat_id;
  return inbound;
}

base::Result<HistoryPage> history_page(const json& answer, const HistoryContext& chat) {
  const json* data = member(&answer, "data");
  // Only a missing "data" object is a failure; one without an "items" array gives an empty page,
  // which may still carry a token.
  if (data == nullptr || !data->is_object())
    return base::fail("the platform answered code 0 without a page of messages");
  HistoryPage page;
  if (const json* items = member(data, "items"); items != nullptr && items->is_array()) {
    for (const auto& item : *items) {
      auto message = history_message(item, chat);
      if (message) {
        page.messages.push_back(std::move(*message));
      } else {
        ++page.unreadable;
      }
    }
  }
  page.next_token = more_token(*data);
  return page;
}

base::Result<ChatPage> chat_page(const json& answer) {
  const json* data = member(&answer, "data");
  if (data == nullptr || !data->is_object())
    return base::fail("the platform answered code 0 without a list of chats");
  ChatPage page;
  if (const json* items = member(data, "items"); items != nullptr && items->is_array()) {
    for (const auto& item : *items) {
      // An item without a usable chat_id is dropped and, unlike in history_page, not counted.
      if (auto id = non_empty(&item, "chat_id")) page.chat_ids.push_back(std::move(*id));
    }
  }
  page.next_token = more_token(*data);
  return page;
}

}  // namespace lark
