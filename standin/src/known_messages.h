// The messages a reply can name: those pushed as events and those the apps
// sent or replied with, each with where it sits (its chat, the conversation
// it answers, its thread) and whether it was recalled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "standin/src/ids.h"
#include "standin/src/json.h"

namespace standin {

struct KnownMessage {
  std::string chat_id;
  std::string root_id;    // "" unless it answers another message
  std::string parent_id;  // "" unless it answers another message
  std::string thread_id;  // "" unless it is in a thread
  bool recalled = false;
  // Who sent it and how: the app ("" for a message pushed from a user), its
  // msg_type, and when, for the limits of recalling and editing it.
  std::string app_id;
  std::string msg_type;
  std::int64_t sent_wall_us = 0;
};

// Where a reply goes.
struct Placement {
  std::string chat_id;
  std::string root_id;
  std::string parent_id;
  std::string thread_id;  // "" for a plain quoted reply
};

// A pushed message's id and place, read from its event payload; nothing
// when the payload names no message id.
std::optional<std::pair<std::string, KnownMessage>> pushed_message(const Json& payload);

class KnownMessages {
 public:
  void note(std::string message_id, KnownMessage message);
  const KnownMessage* find(std::string_view message_id) const;
  // False when no such message is known.
  bool recall(std::string_view message_id);

  // Where a reply to `target_id` goes (nothing when it is not known): into
  // the target's thread when it is in one, else into a thread made for it
  // now when `in_thread`, else beside it as a quoted reply. A thread made
  // here stays the target's.
  std::optional<Placement> place_reply(const std::string& target_id, bool in_thread, Ids& ids);

  // The chat of an app's messages to one receiver (not a chat): made up on
  // first use, then the same.
  std::string direct_chat(const std::string& app_id, const std::string& receive_id_type,
                          const std::string& receive_id, Ids& ids);

  void clear();

 private:
  std::map<std::string, KnownMessage, std::less<>> messages_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> direct_chats_;
};

}  // namespace standin
