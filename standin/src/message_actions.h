// What apps did to messages after they were sent: reactions (added,
// listed, deleted), recalls and edits, with the limits the platform keeps
// (the emoji types it knows, the edits a message may have), and the records
// the control interface lists. Values only: the HTTP side is
// message_action_api.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/src/ids.h"
#include "standin/src/json.h"
#include "standin/src/stamp.h"

namespace standin {

// The emoji types the platform's documentation confirms; any other is
// refused (231001), which is stricter than the platform, never more lenient.
bool known_emoji_type(std::string_view emoji_type);

// A message may be edited at most this many times.
inline constexpr int kMostEdits = 20;

// The platform answers at most this many reactions a page.
inline constexpr std::int64_t kMostReactionsAPage = 50;
inline constexpr std::int64_t kReactionsAPage = 20;

struct Reaction {
  std::string reaction_id;
  std::string message_id;
  std::string emoji_type;
  std::string operator_type;  // "app" or "user"
  std::string operator_id;    // the app id, or the user's open id
  Stamp at;
  std::optional<Stamp> deleted;

  // As the platform's answers show it.
  Json to_api_json() const;
};

// One page of a listing: the reactions, and the token of the next page.
struct ReactionPage {
  std::vector<const Reaction*> items;
  std::optional<std::string> next_token;
};

class MessageActions {
 public:
  // Adds a reaction, or answers the live one the same operator already has
  // of that type on that message.
  const Reaction& react(const std::string& message_id, const std::string& emoji_type,
                        const std::string& operator_type, const std::string& operator_id, Ids& ids,
                        Stamp at);
  const Reaction* find(std::string_view reaction_id) const;
  void remove(std::string_view reaction_id, Stamp at);

  // The live reactions of a message (of one type, when given), from the
  // page `token` names (the first without one); nothing for a token it did
  // not hand out.
  std::optional<ReactionPage> page(const std::string& message_id,
                                   const std::optional<std::string>& emoji_type,
                                   const std::optional<std::string>& token, std::size_t size,
                                   Ids& ids);

  int edits(std::string_view message_id) const;
  void note_edit(const std::string& message_id, Json record);
  void note_recall(Json record);

  Json reactions_json() const;
  Json recalls_json() const;
  Json edits_json() const;
  void clear();

 private:
  std::vector<Reaction> reactions_;  // in the order they were added
  // Page tokens handed out: token → where the next page starts.
  std::map<std::string, std::size_t, std::less<>> page_tokens_;
  std::map<std::string, int, std::less<>> edit_counts_;
  std::vector<Json> recalls_;
  std::vector<Json> edits_;
};

}  // namespace standin
