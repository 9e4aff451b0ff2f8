#include "standin/src/event_payload.h"

#include "standin/src/http_types.h"

namespace standin {
namespace {

using json = Json;

// Sets `out[key]` from `given[key]` when present, else from `fallback`; a
// null given on purpose leaves the member out.
void put(json& out, const char* key, const json& given, const json& fallback) {
  const auto member = given.find(key);
  const json& value = member != given.end() ? *member : fallback;
  if (!value.is_null()) out[key] = value;
}

json given_or(const json& given, const char* key, const json& fallback) {
  const auto member = given.find(key);
  return member != given.end() ? *member : fallback;
}

}  // namespace

base::Result<MessageEvent> message_event(const json& given, Ids& ids, std::int64_t now_ms) {
  if (!given.is_object()) return base::fail("the body must be a JSON object");
  const auto text = given.find("text");
  if (text != given.end() && !text->is_string()) return base::fail("\"text\" must be a string");
  if (text == given.end() && !given.contains("content"))
    return base::fail("give \"text\" (or \"content\" for a message of another kind)");

  MessageEvent built;
  built.message_id = given_or(given, "message_id", ids.make("om_"));
  built.sender = given_or(given, "sender", ids.make("ou_"));
  built.chat_id = given_or(given, "chat_id", ids.make("oc_"));
  const json content =
      text != given.end() ? json(dump(json{{"text", *text}})) : json(given.at("content"));

  json sender = json::object();
  if (!built.sender.is_null()) sender["sender_id"] = {{"open_id", built.sender}};
  put(sender, "sender_type", given, "user");

  json message = json::object();
  put(message, "message_id", given, built.message_id);
  put(message, "chat_id", given, built.chat_id);
  put(message, "chat_type", given, "p2p");
  put(message, "message_type", given, "text");
  put(message, "content", given, content);
  put(message, "mentions", given, json());
  put(message, "create_time", given, std::to_string(now_ms));

  json header = json::object();
  put(header, "event_type", given, "im.message.receive_v1");
  built.payload = {{"header", header}, {"event", {{"sender", sender}, {"message", message}}}};
  return built;
}

base::Result<std::string> other_event_payload(const json& given) {
  if (!given.is_object()) return base::fail("the body must be a JSON object");
  if (const auto payload = given.find("payload"); payload != given.end()) return dump(*payload);
  if (const auto text = given.find("payload_text"); text != given.end()) {
    if (!text->is_string()) return base::fail("\"payload_text\" must be a string");
    return text->get<std::string>();
  }
  const auto type = given.find("event_type");
  if (type == given.end() || !type->is_string())
    return base::fail("give \"payload\", \"payload_text\" or a string \"event_type\"");
  const json event = given_or(given, "event", json::object());
  return dump({{"header", {{"event_type", *type}}}, {"event", event}});
}

}  // namespace standin
