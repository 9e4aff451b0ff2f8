#include "standin/src/event_payload.h"

#include "standin/src/http_types.h"

namespace standin {
namespace {

using json = Json;

// Sets `out[key]` from `spec[key]` when given, else from `fallback`; a null
// given on purpose leaves the member out.
void put(json& out, const char* key, const json& spec, const json& fallback) {
  const auto given = spec.find(key);
  const json& value = given != spec.end() ? *given : fallback;
  if (!value.is_null()) out[key] = value;
}

json given_or(const json& spec, const char* key, const json& fallback) {
  const auto given = spec.find(key);
  return given != spec.end() ? *given : fallback;
}

}  // namespace

base::Result<MessageEvent> message_event(const json& spec, Ids& ids, std::int64_t now_ms) {
  if (!spec.is_object()) return base::fail("the body must be a JSON object");
  const auto text = spec.find("text");
  if (text != spec.end() && !text->is_string()) return base::fail("\"text\" must be a string");
  if (text == spec.end() && !spec.contains("content"))
    return base::fail("give \"text\" (or \"content\" for a message of another kind)");

  MessageEvent built;
  built.message_id = given_or(spec, "message_id", ids.make("om_"));
  built.sender = given_or(spec, "sender", ids.make("ou_"));
  built.chat_id = given_or(spec, "chat_id", ids.make("oc_"));
  const json content =
      text != spec.end() ? json(dump(json{{"text", *text}})) : json(spec.at("content"));

  json sender = json::object();
  if (!built.sender.is_null()) sender["sender_id"] = {{"open_id", built.sender}};
  put(sender, "sender_type", spec, "user");

  json message = json::object();
  put(message, "message_id", spec, built.message_id);
  put(message, "chat_id", spec, built.chat_id);
  put(message, "chat_type", spec, "p2p");
  put(message, "message_type", spec, "text");
  put(message, "content", spec, content);
  put(message, "mentions", spec, json());
  put(message, "create_time", spec, std::to_string(now_ms));

  json header = json::object();
  put(header, "event_type", spec, "im.message.receive_v1");
  built.payload = {{"header", header}, {"event", {{"sender", sender}, {"message", message}}}};
  return built;
}

base::Result<std::string> other_event_payload(const json& spec) {
  if (!spec.is_object()) return base::fail("the body must be a JSON object");
  if (const auto payload = spec.find("payload"); payload != spec.end()) return dump(*payload);
  if (const auto text = spec.find("payload_text"); text != spec.end()) {
    if (!text->is_string()) return base::fail("\"payload_text\" must be a string");
    return text->get<std::string>();
  }
  const auto type = spec.find("event_type");
  if (type == spec.end() || !type->is_string())
    return base::fail("give \"payload\", \"payload_text\" or a string \"event_type\"");
  const json event = given_or(spec, "event", json::object());
  return dump({{"header", {{"event_type", *type}}}, {"event", event}});
}

}  // namespace standin
