/*
 * Builds the URLs and the body for adding, listing and deleting reactions, and reads the answers
 * into plain structs. The URLs build on each other: reactions_url is the stem to which
 * reaction_url adds an id and reactions_page_url a query. To find its own reaction, a caller reads
 * pages with reaction_page, follows next_token, and searches each page's items with own_reaction.
 * percent_encode serves the history and chat list URLs as well.
 */
#include "lark/wire/reactions.h"

#include <fmt/format.h>

#include <cctype>

#include "lark/wire/answer.h"

namespace lark {

namespace {

// Missing and empty become the same value, so the callers below need only test for empty. The
// result is a copy and does not point into the answer.
std::string string_or_empty(const nlohmann::json& object, const char* pointer) {
  const std::string* value = string_at(object, pointer);
  return value ? *value : std::string();
}

}  // namespace

// With the `replace` handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
// would throw.
std::string reaction_body(std::string_view emoji_type) {
  const nlohmann::ordered_json body = {{"reaction_type", {{"emoji_type", emoji_type}}}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The ids are inserted unescaped: a '/' or '?' in one would change which resource the URL names.
std::string reactions_url(std::string_view base, std::string_view message_id) {
  return fmt::format("{}/open-apis/im/v1/messages/{}/reactions", base, message_id);
}

std::string reaction_url(std::string_view base, std::string_view message_id,
                         std::string_view reaction_id) {
  return fmt::format("{}/{}", reactions_url(base, message_id), reaction_id);
}

std::string reactions_page_url(std::string_view base, std::string_view message_id,
                               std::string_view emoji_type,
                               const std::optional<std::string>& page_token) {
  std::string url = fmt::format("{}?reaction_type={}&page_size={}", reactions_url(base, message_id),
                                percent_encode(emoji_type), kReactionsAPage);
  if (page_token) url += "&page_token=" + percent_encode(*page_token);
  return url;
}

// Code 0 is not enough: without the id, reaction_url could not name this reaction later.
base::Result<std::string> added_reaction_id(const nlohmann::json& answer) {
  const std::string id = string_or_empty(answer, "/data/reaction_id");
  if (id.empty()) return base::fail("the platform answered code 0 without a reaction id");
  return id;
}

base::Result<ReactionPage> reaction_page(const nlohmann::json& answer) {
  // find on a JSON value that is not an object returns end(), so such an answer also ends in this
  // failure and not in an exception.
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) {
    return base::fail("the platform answered code 0 without a list of reactions");
  }
  ReactionPage page;
  if (const auto items = data->find("items"); items != data->end() && items->is_array()) {
    for (const auto& item : *items) {
      // A missing operator or emoji leaves that field empty and the item is kept; only a missing
      // reaction_id drops it.
      ListedReaction reaction{string_or_empty(item, "/reaction_id"),
                              string_or_empty(item, "/operator/operator_type"),
                              string_or_empty(item, "/operator/operator_id"),
                              string_or_empty(item, "/reaction_type/emoji_type")};
      if (!reaction.reaction_id.empty()) page.items.push_back(std::move(reaction));
    }
  }
  const auto more = data->find("has_more");
  const std::string token = string_or_empty(*data, "/page_token");
  // is_boolean must come before get<bool>, which throws on a value of another type.
  if (more != data->end() && more->is_boolean() && more->get<bool>() && !token.empty()) {
    page.next_token = token;
  }
  return page;
}

std::optional<ListedReaction> own_reaction(const std::vector<ListedReaction>& items,
                                           std::string_view app_id) {
  for (const auto& item : items) {
    // Both members must match, since an id says nothing about which kind of operator it belongs
    // to. The first match wins and is returned as a copy, so it outlives `items`.
    if (item.operator_type == "app" && item.operator_id == app_id) return item;
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // char may be signed, and std::isalnum is undefined for negative values. The cast also makes
    // the byte 0xC3 format as C3 and not as a negative number.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Two digits with a leading zero, as the escape needs: a line feed becomes %0A and a space
      // %20.
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace lark
