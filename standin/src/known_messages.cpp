/*
 * Remembers messages by id, and the chats made up for direct receivers, so that later calls can
 * find, recall or answer them. pushed_message turns an event payload into an entry but stores
 * nothing; the entry becomes known through note. place_reply may change its target by giving it a
 * thread, but the reply itself must be noted separately.
 */
#include "standin/src/known_messages.h"

#include "standin/src/stamp.h"

namespace standin {
namespace {

// The member `key` of an object when it is a string, else "".
std::string string_at(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer refers into the given object and lasts no longer than it does.
const Json* object_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || !it->is_object() ? nullptr : &*it;
}

}  // namespace

std::optional<std::pair<std::string, KnownMessage>> pushed_message(const Json& payload) {
  const auto* event = object_member(payload, "event");
  const auto* message = event ? object_member(*event, "message") : nullptr;
  // Only the message id is required; other members that are missing or not strings become "".
  if (!message) return std::nullopt;
  auto id = string_at(*message, "message_id");
  if (id.empty()) return std::nullopt;
  KnownMessage known;
  known.chat_id = string_at(*message, "chat_id");
  known.root_id = string_at(*message, "root_id");
  known.parent_id = string_at(*message, "parent_id");
  known.thread_id = string_at(*message, "thread_id");
  known.msg_type = string_at(*message, "message_type");
  // The moment of this call, not a time read from the payload.
  known.sent_wall_us = Stamp::now().wall_us;
  return std::pair{std::move(id), std::move(known)};
}

void KnownMessages::note(std::string message_id, KnownMessage message) {
  // Noting a known id again replaces the whole entry, including its recalled mark and any thread
  // made for it.
  messages_.insert_or_assign(std::move(message_id), std::move(message));
}

const KnownMessage* KnownMessages::find(std::string_view message_id) const {
  // The map's transparent comparison finds a string_view without building a string.
  const auto it = messages_.find(message_id);
  return it == messages_.end() ? nullptr : &it->second;
}

bool KnownMessages::recall(std::string_view message_id) {
  const auto it = messages_.find(message_id);
  if (it == messages_.end()) return false;
  it->second.recalled = true;
  return true;
}

std::optional<Placement> KnownMessages::place_reply(const std::string& target_id, bool in_thread,
                                                    Ids& ids) {
  const auto it = messages_.find(target_id);
  if (it == messages_.end()) return std::nullopt;
  auto& target = it->second;
  // A target already in a thread keeps it, even when in_thread is false.
  if (target.thread_id.empty() && in_thread) target.thread_id = ids.make("omt_", 16);
  // A reply joins the conversation its target answers, or starts one there.
  const auto root = target.root_id.empty() ? target_id : target.root_id;
  // Answering "om_b", whose root is "om_a", gives root "om_a" and parent "om_b"; answering "om_a",
  // which has no root, gives "om_a" for both.
  return Placement{target.chat_id, root, target_id, target.thread_id};
}

std::string KnownMessages::direct_chat(const std::string& app_id,
                                       const std::string& receive_id_type,
                                       const std::string& receive_id, Ids& ids) {
  // First use inserts an empty string, which marks a chat still to be made. The id type is part of
  // the key, so one receiver named in two ways gets two chats.
  auto& chat = direct_chats_[{app_id, receive_id_type, receive_id}];
  if (chat.empty()) chat = ids.make("oc_");
  return chat;
}

void KnownMessages::clear() {
  // Pointers handed out by find dangle from here on.
  messages_.clear();
  direct_chats_.clear();
}

}  // namespace standin
