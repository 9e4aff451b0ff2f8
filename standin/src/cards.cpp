/*
 * Decides whether a sent card may be replaced, and builds the event for a click on one. Cards
 * remembers which messages were sent as shared cards, and update_card consults that memory after
 * finding the message in the platform's store. Its checks run as a series of early refusals; only
 * an update that passes them all is recorded. card_action_payload delivers nothing: it returns a
 * request from which its caller makes the event.
 */
#include "standin/src/cards.h"

#include <fmt/format.h>

#include "standin/src/open_api_checks.h"
#include "standin/src/platform.h"

namespace standin {

// Content that is not JSON, not an object or without the flag counts as not shared rather than as
// an error. The flag must be a real boolean, so the string "true" does not count.
bool shared_card(std::string_view content) {
  const auto card = parse_json(content);
  if (!card || !card->is_object()) return false;
  const auto config = card->find("config");
  if (config == card->end() || !config->is_object()) return false;
  const auto multi = config->find("update_multi");
  return multi != config->end() && multi->is_boolean() && multi->get<bool>();
}

void Cards::note_sent(const std::string& message_id, const std::string& msg_type,
                      std::string_view content) {
  if (msg_type == "interactive" && shared_card(content)) shared_.insert(message_id);
}

bool Cards::shared(std::string_view message_id) const {
  return shared_.find(message_id) != shared_.end();
}

// Keeps the times of accepted updates, oldest first. With five accepted between 0 and 400'000, a
// sixth at 900'000 is refused; at 1'000'000 the one from 0 drops out and there is room again.
bool Cards::take_update_slot(const std::string& message_id, std::int64_t mono_us) {
  auto& recent = recent_updates_[message_id];
  while (!recent.empty() && mono_us - recent.front() >= 1'000'000)
    recent.pop_front();
  // A refused try is not noted, so retrying does not prolong the wait.
  if (recent.size() >= kCardUpdatesPerSecond) return false;
  recent.push_back(mono_us);
  return true;
}

Json Cards::updates_json() const {
  return Json(updates_);
}

void Cards::clear() {
  shared_.clear();
  recent_updates_.clear();
  updates_.clear();
}

HttpAnswer update_card(Platform& platform, const HttpRequest& request, Stamp at,
                       const std::string& message_id) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  const auto body = parse_json(request.body);
  // The content member is read further down without another check, so this refusal has to come
  // first.
  if (auto refusal = field_refusal(body, {"content"})) return std::move(*refusal);
  const auto* known = valid_message_id(message_id) ? platform.messages.find(message_id) : nullptr;
  if (!known)
    return platform_error(
        400, 230001, "Your request contains an invalid request parameter, ext=invalid message_id.");
  if (known->recalled) return platform_error(400, 230011, "The message is recalled.");
  if (known->app_id != *app)
    return platform_error(400, 230026, "No permission to update this message.");
  if (known->msg_type != "interactive")
    return platform_error(400, 230054, "This operation is not supported for this message type.");
  if (request.body.size() > 30'000)
    return platform_error(400, 230025, "The length of the message content reaches its limit.");
  const std::string content = (*body)["content"].get<std::string>();
  const auto card = parse_json(content);
  if (!card || !card->is_object()) return platform_error(400, 230001, "invalid message content");
  // Both the card sent and its update must be shared ones.
  if (!platform.cards.shared(message_id) || !shared_card(content))
    return platform_error(400, 230001,
                          "Your request contains an invalid request parameter, ext=the card is "
                          "not a shared card (config.update_multi must be true).");
  // The window is 1'209'600 seconds, and an update at exactly that age is already refused. The
  // difference uses wall time, while the rate limit uses the monotonic clock.
  if (at.wall_us - known->sent_wall_us >= kCardUpdateWindowS * 1'000'000)
    return platform_error(400, 230031, "The message can no longer be updated.");
  // This check comes last because it uses up a slot when it succeeds; an update refused for
  // another reason must not count against the limit.
  if (!platform.cards.take_update_slot(message_id, at.mono_us))
    return platform_error(400, 230020, "This message is being updated too frequently.");
  platform.cards.note_update({{"message_id", message_id},
                              {"app_id", *app},
                              {"content", content},
                              {"mono_us", at.mono_us},
                              {"wall_us", at.wall_us}});
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", Json::object()}});
}

base::Result<Json> card_action_payload(Platform& platform, const Json& given) {
  for (const auto& [key, value] : given.items()) {
    if (key != "operator" && key != "message_id" && key != "value" && key != "event_id")
      return base::fail(fmt::format("unknown member \"{}\"", key));
  }
  const auto op = given.find("operator");
  const auto id = given.find("message_id");
  const auto value = given.find("value");
  if (op == given.end() || !op->is_string() || op->get<std::string>().empty())
    return base::fail("give \"operator\", an open id");
  if (id == given.end() || !id->is_string())
    return base::fail("give \"message_id\", a card an app sent");
  // Only presence is checked: the value may be of any JSON type, null included.
  if (value == given.end()) return base::fail("give \"value\", the button's value");
  const auto* known = platform.messages.find(id->get<std::string>());
  // An empty app_id marks a message that no app sent, which is refused like an unknown one.
  if (!known || known->app_id.empty())
    return base::fail(fmt::format("no app sent a message {}", id->dump()));
  if (known->msg_type != "interactive")
    return base::fail(fmt::format("{} is not a card", id->dump()));
  if (known->recalled) return base::fail(fmt::format("{} was recalled", id->dump()));
  const std::string open_id = op->get<std::string>();
  // Drops a three-character prefix: "ou_abc" leaves "abc", giving "u_abc" and "on_abc". An id of
  // three characters or fewer is used whole.
  const std::string suffix = open_id.size() > 3 ? open_id.substr(3) : open_id;
  Json event = {
      {"operator",
       {{"tenant_key", platform.tenant_key},
        {"user_id", "u_" + suffix},
        {"open_id", open_id},
        {"union_id", "on_" + suffix}}},
      {"token", platform.ids.make("c-", 32)},
      {"action", {{"value", *value}, {"tag", "button"}}},
      {"host", "im_message"},
      {"context", {{"open_message_id", id->get<std::string>()}, {"open_chat_id", known->chat_id}}},
  };
  Json request = {{"event_type", "card.action.trigger"}, {"event", std::move(event)}};
  if (const auto event_id = given.find("event_id"); event_id != given.end())
    request["event_id"] = *event_id;
  return request;
}

}  // namespace standin
