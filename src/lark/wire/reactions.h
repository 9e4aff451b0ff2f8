// Reactions on the wire: the body that adds one, the URLs of adding,
// listing and deleting, and the platform's answers read back. Nothing here
// does I/O; the requests are OpenApi's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lark {

// The platform lists at most this many reactions a page.
inline constexpr std::size_t kReactionsAPage = 50;

// {"reaction_type":{"emoji_type":…}}
std::string reaction_body(std::string_view emoji_type);

// …/messages/{message_id}/reactions, and …/{reaction_id} under it. The ids
// must be path-safe (wire/ids.h).
std::string reactions_url(std::string_view base, std::string_view message_id);
std::string reaction_url(std::string_view base, std::string_view message_id,
                         std::string_view reaction_id);

// The listing of one type's reactions, from the page `page_token` names
// (the first without one); every value percent-encoded.
std::string reactions_page_url(std::string_view base, std::string_view message_id,
                               std::string_view emoji_type,
                               const std::optional<std::string>& page_token);

// One reaction of a listing.
struct ListedReaction {
  std::string reaction_id;
  std::string operator_type;  // "app" or "user"
  std::string operator_id;
  std::string emoji_type;
};

struct ReactionPage {
  std::vector<ListedReaction> items;
  std::optional<std::string> next_token;  // when the platform has more
};

// The reaction id of an answer (code 0) to adding one.
base::Result<std::string> added_reaction_id(const nlohmann::json& answer);

// A listing's answer (code 0). An item it cannot read is skipped; a page
// that says it has more but gives no token ends the listing.
base::Result<ReactionPage> reaction_page(const nlohmann::json& answer);

// The app's own reaction among `items`, if any.
std::optional<ListedReaction> own_reaction(const std::vector<ListedReaction>& items,
                                           std::string_view app_id);

// `value` with every byte but the unreserved ones (RFC 3986) percent-encoded.
std::string percent_encode(std::string_view value);

}  // namespace lark
