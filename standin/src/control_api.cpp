#include "standin/src/control_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"
#include "standin/src/event_payload.h"
#include "standin/src/frames.h"
#include "standin/src/stamp.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// Holds only references, to objects that live as long as the one request. A handler must copy
// whatever it wants to keep.
struct Call {
  Platform& platform;
  const HttpRequest& request;
  const Json& body;
  Clock::time_point now;
};

HttpAnswer ok(const Json& body) {
  return HttpAnswer::json(200, body);
}
HttpAnswer bad(std::string_view message) {
  return HttpAnswer::error(400, message);
}

// Returns a message about the first member not listed, so a misspelt name is refused instead of
// being silently ignored: {"txt":"hi"} gives unknown member "txt". With with_push_options the
// names in kPushOptionNames are accepted as well.
std::optional<std::string> unknown_member(const Json& body,
                                          std::initializer_list<std::string_view> known,
                                          bool with_push_options) {
  for (const auto& [key, value] : body.items()) {
    const bool listed =
        std::find(known.begin(), known.end(), key) != known.end() ||
        (with_push_options && std::find(kPushOptionNames.begin(), kPushOptionNames.end(), key) !=
                                  kPushOptionNames.end());
    if (!listed) return fmt::format("unknown member \"{}\"", key);
  }
  return std::nullopt;
}

// The "connection" member: nothing when absent (or null), else an id.
base::Result<std::optional<int>> connection_member(const Json& body) {
  const auto it = body.find("connection");
  if (it == body.end() || it->is_null()) return std::optional<int>();
  // Both "1" and 1.0 are refused, since neither is a JSON integer.
  if (!it->is_number_integer()) return base::fail("\"connection\" must be a connection id");
  return std::optional<int>(it->get<int>());
}

// By this point the request itself was well formed, so a failure lies in the state of the
// connections and is answered as a conflict, not as bad input.
HttpAnswer delivered(base::Result<Json> result) {
  if (!result) return HttpAnswer::error(409, result.error());
  return ok(*result);
}

HttpAnswer add_app(Call c) {
  const auto id = c.body.find("app_id");
  const auto secret = c.body.find("app_secret");
  // The id must not be empty, but the secret may be.
  if (id == c.body.end() || !id->is_string() || id->get<std::string>().empty() ||
      secret == c.body.end() || !secret->is_string())
    return bad("give a non-empty string \"app_id\" and a string \"app_secret\"");
  c.platform.credentials.add_app(id->get<std::string>(), secret->get<std::string>());
  return ok({{"apps", c.platform.credentials.apps_json()}});
}

HttpAnswer change_settings(Call c) {
  if (auto status = apply_settings(c.platform.settings, c.body); !status)
    return bad(status.error());
  return ok(settings_json(c.platform.settings));
}

// The script is parsed in full before it is added, so a bad one leaves the list as it was.
HttpAnswer add_script(Call c) {
  auto script = parse_script(c.body);
  if (!script) return bad(script.error());
  c.platform.scripts.add(std::move(*script));
  return ok({{"scripts", c.platform.scripts.to_json()}});
}

HttpAnswer clear_scripts(Call c) {
  std::optional<Endpoint> endpoint;
  if (const auto named = c.body.find("endpoint"); named != c.body.end()) {
    // A value that is no string and a name that is unknown both end up empty here and are refused.
    // Without that check a typo would look the same to clear as a request naming no endpoint.
    endpoint = named->is_string() ? endpoint_named(named->get<std::string>()) : std::nullopt;
    if (!endpoint) return bad("\"endpoint\" must be one of " + endpoint_list());
  }
  c.platform.scripts.clear(endpoint);
  return ok({{"scripts", c.platform.scripts.to_json()}});
}

HttpAnswer revoke_tokens(Call c) {
  std::optional<std::string> token;
  // An absent member passes no token to revoke, whereas an explicit null is refused like any other
  // value that is not a string.
  if (const auto named = c.body.find("token"); named != c.body.end()) {
    if (!named->is_string()) return bad("\"token\" must be a string");
    token = named->get<std::string>();
  }
  return ok({{"revoked", c.platform.credentials.revoke(token)}});
}

// Checks the members, builds the event, pushes it and only then records the message with
// resources, messages and history. The records are made on success only, so a failed push leaves
// no message that a reply or a listing could find.
HttpAnswer push_message(Call c) {
  if (auto unknown = unknown_member(
          c.body, {"text",        "content",         "message_type",   "event_type", "sender",
                   "sender_type", "sender_union_id", "sender_user_id", "chat_type",  "chat_id",
                   "message_id",  "root_id",         "parent_id",      "thread_id",  "create_time",
                   "mentions",    "event_id",        "app_id",         "tenant_key", "token"},
          true))
    return bad(*unknown);
  // Parsed before the event is built, because the event's origin depends on the connection chosen
  // here.
  auto options = parse_push_options(c.body);
  if (!options) return bad(options.error());
  auto event = message_event(c.body, event_origin(c.platform, options->connection), c.platform.ids,
                             Stamp::wall_ms());
  if (!event) return bad(event.error());
  // Copies of the event's members, not references: the summary is moved into push while the event
  // is still needed for the records below.
  Json summary = {{"event_id", event->event_id},
                  {"message_id", event->message_id},
                  {"sender", event->sender},
                  {"chat_id", event->chat_id},
                  {"payload", event->payload}};
  // dump makes a separate text, which leaves event->payload intact for pushed_message and the
  // history.
  auto pushed = c.platform.delivery.push(dump(event->payload), std::move(*options),
                                         std::move(summary), c.now);
  // The message now exists on the platform: its resources can be asked for.
  if (pushed && event->message_id.is_string() && event->message_type.is_string())
    c.platform.resources.note_pushed(event->message_id.get<std::string>(),
                                     event->message_type.get<std::string>(), event->content);
  // And a reply can name it.
  if (auto known = pushed ? pushed_message(event->payload) : std::nullopt)
    c.platform.messages.note(std::move(known->first), std::move(known->second));
  // And the history holds it.
  if (pushed) c.platform.history.add_event(event->payload);
  return delivered(std::move(pushed));
}

// A message sent while no client was connected: it enters the history (and
// a reply or a resource request can name it), and is delivered to no one.
// One message as /push/message takes it, or {"messages": [...]} for many.
base::Result<Json, std::string> push_missed_one(Call c, const Json& given) {
  // Elements of a "messages" array arrive here unchecked, unlike a request body, which body_object
  // has already found to be an object.
  if (!given.is_object()) return base::fail(std::string("each message must be a JSON object"));
  // The same members as for /push/message, but without the push options, which have no meaning
  // when nothing is delivered.
  if (auto unknown = unknown_member(
          given, {"text",        "content",         "message_type",   "event_type", "sender",
                  "sender_type", "sender_union_id", "sender_user_id", "chat_type",  "chat_id",
                  "message_id",  "root_id",         "parent_id",      "thread_id",  "create_time",
                  "mentions",    "event_id",        "app_id",         "tenant_key", "token"},
          false))
    return base::fail(*unknown);
  // No connection is named, since a missed message belongs to none.
  auto event = message_event(given, event_origin(c.platform, std::nullopt), c.platform.ids,
                             Stamp::wall_ms());
  if (!event) return base::fail(event.error());
  if (event->message_id.is_string() && event->message_type.is_string())
    c.platform.resources.note_pushed(event->message_id.get<std::string>(),
                                     event->message_type.get<std::string>(), event->content);
  if (auto known = pushed_message(event->payload))
    c.platform.messages.note(std::move(known->first), std::move(known->second));
  c.platform.history.add_event(event->payload);
  // The two ids are returned because they may have been generated, and the caller needs them to
  // refer to the message later.
  return Json{{"message_id", event->message_id}, {"chat_id", event->chat_id}};
}

HttpAnswer push_missed(Call c) {
  // While a connection is open the platform would deliver it: that is
  // /push/message.
  if (c.platform.delivery.app_of_target(std::nullopt))
    return HttpAnswer::error(409, "a long connection is open: a message said now is delivered "
                                  "(POST /push/message)");
  if (const auto many = c.body.find("messages"); many != c.body.end()) {
    // "messages" must stand alone: a member beside it, such as "text", could not be assigned to
    // one message of the array.
    if (c.body.size() != 1 || !many->is_array())
      return bad("give one message, or only \"messages\": an array of them");
    Json pushed = Json::array();
    for (const auto& given : *many) {
      auto one = push_missed_one(c, given);
      if (!one) return bad(one.error());
      pushed.push_back(std::move(*one));
    }
    return ok({{"pushed", std::move(pushed)}, {"history", c.platform.history.size()}});
  }
  auto one = push_missed_one(c, c.body);
  if (!one) return bad(one.error());
  // One message is answered as an array of one, so callers read the same shape in both cases.
  return ok({{"pushed", Json::array({std::move(*one)})}, {"history", c.platform.history.size()}});
}

// The name is optional and becomes an empty string when absent. The answer is the whole history
// state, not just this chat.
HttpAnswer join_chat(Call c) {
  if (auto unknown = unknown_member(c.body, {"chat_id", "name"}, false)) return bad(*unknown);
  const auto id = c.body.find("chat_id");
  if (id == c.body.end() || !id->is_string() || id->get<std::string>().empty())
    return bad("give the group's \"chat_id\"");
  const auto name = c.body.find("name");
  if (name != c.body.end() && !name->is_string()) return bad("\"name\" must be a string");
  c.platform.history.join(id->get<std::string>(),
                          name != c.body.end() ? name->get<std::string>() : "");
  return ok(c.platform.history.to_json());
}

HttpAnswer leave_chat(Call c) {
  if (auto unknown = unknown_member(c.body, {"chat_id"}, false)) return bad(*unknown);
  const auto id = c.body.find("chat_id");
  if (id == c.body.end() || !id->is_string()) return bad("give the \"chat_id\" to leave");
  // Leaving an unknown chat is an error. The id is printed with dump, so it appears in its JSON
  // quotes.
  if (!c.platform.history.leave(id->get<std::string>()))
    return bad(fmt::format("no chat {} is known", id->dump()));
  return ok(c.platform.history.to_json());
}

HttpAnswer set_rate_limit(Call c) {
  if (auto unknown = unknown_member(c.body, {"per_second", "per_minute"}, false))
    return bad(*unknown);
  // Works on a copy, so the limits change together or not at all. {"per_second":5,"per_minute":0}
  // sets 5 in the copy, is refused at the 0, and leaves the live limits untouched.
  RateLimit next = c.platform.history.limit;
  for (auto [key, field] : {std::pair{"per_second", &next.per_second},
                            std::pair{"per_minute", &next.per_minute}}) {
    const auto value = c.body.find(key);
    // An absent member keeps its current value, so an empty body changes nothing and just reports
    // the limits.
    if (value == c.body.end()) continue;
    if (!value->is_number_integer() || value->get<std::int64_t>() < 1)
      return bad(fmt::format("\"{}\" must be a positive integer", key));
    *field = value->get<std::int64_t>();
  }
  c.platform.history.limit = next;
  return ok({{"per_second", next.per_second}, {"per_minute", next.per_minute}});
}

HttpAnswer recall_message(Call c) {
  if (auto unknown = unknown_member(c.body, {"message_id"}, false)) return bad(*unknown);
  const auto id = c.body.find("message_id");
  if (id == c.body.end() || !id->is_string()) return bad("give the \"message_id\" to recall");
  // The message store decides whether the id exists; only then is the history marked, so that both
  // agree on the recall.
  if (!c.platform.messages.recall(id->get<std::string>()))
    return bad(fmt::format("no message {} was pushed, sent or replied with", id->dump()));
  c.platform.history.mark_deleted(id->get<std::string>());
  return ok({{"message_id", *id}, {"recalled", true}});
}

// A user's reaction to a message the platform holds, so that an app's
// listing has others' reactions to page through and leave alone.
HttpAnswer add_user_reaction(Call c) {
  if (auto unknown = unknown_member(c.body, {"message_id", "emoji_type", "operator"}, false))
    return bad(*unknown);
  const auto id = c.body.find("message_id");
  const auto emoji = c.body.find("emoji_type");
  if (id == c.body.end() || !id->is_string() || emoji == c.body.end() || !emoji->is_string())
    return bad("give the \"message_id\" and its \"emoji_type\"");
  const auto* known = c.platform.messages.find(id->get<std::string>());
  // An unknown message and a recalled one get the same answer, as neither can take a reaction.
  if (!known || known->recalled)
    return bad(fmt::format("no message {} that can take reactions", id->dump()));
  if (!known_emoji_type(emoji->get<std::string>()))
    return bad(fmt::format("{} is not an emoji type the stand-in knows", emoji->dump()));
  // Unless "operator" names someone, each reaction comes from a newly made user, so repeated calls
  // look like different people.
  std::string user = c.platform.ids.make("ou_", 16);
  if (const auto given = c.body.find("operator"); given != c.body.end()) {
    if (!given->is_string() || given->get<std::string>().empty())
      return bad("\"operator\" must be an open id");
    user = given->get<std::string>();
  }
  // The "user" argument sets these apart from reactions made by an app.
  const auto& reaction = c.platform.actions.react(id->get<std::string>(), emoji->get<std::string>(),
                                                  "user", user, c.platform.ids, Stamp::now());
  return ok(reaction.to_api_json());
}

HttpAnswer add_resource(Call c) {
  auto entry = parse_resource(c.body);
  if (!entry) return bad(entry.error());
  // Built before the entry is moved into the store, after which its members could no longer be
  // read.
  auto listed = resource_json(entry->message_id, entry->key, entry->resource);
  c.platform.resources.add(std::move(*entry));
  return ok(listed);
}

// Like push_message, but for events of other kinds: nothing is recorded with messages, resources
// or history.
HttpAnswer push_event(Call c) {
  if (auto unknown = unknown_member(c.body,
                                    {"payload", "payload_text", "event_type", "event", "event_id",
                                     "create_time", "app_id", "tenant_key", "token"},
                                    true))
    return bad(*unknown);
  auto options = parse_push_options(c.body);
  if (!options) return bad(options.error());
  auto event = other_event_payload(c.body, event_origin(c.platform, options->connection),
                                   c.platform.ids, Stamp::wall_ms());
  if (!event) return bad(event.error());
  // The payload is already text here, and the summary takes its copy before the payload is moved
  // into push.
  Json summary = {{"payload_text", event->payload}};
  // A null event id is left out of the summary rather than listed as null.
  if (!event->event_id.is_null()) summary["event_id"] = event->event_id;
  return delivered(
      c.platform.delivery.push(std::move(event->payload), std::move(*options), summary, c.now));
}

// Runs in two stages: card_action_payload turns the click into an event request, then
// other_event_payload turns that into a payload, as for /push/event. The card must be one the
// platform holds, so an app has to send it first.
HttpAnswer push_card_action(Call c) {
  if (auto unknown = unknown_member(c.body, {"operator", "message_id", "value", "event_id"}, true))
    return bad(*unknown);
  auto options = parse_push_options(c.body);
  if (!options) return bad(options.error());
  // Only the members of the click are copied, because card_action_payload refuses all others and
  // the body may also carry push options.
  Json given = Json::object();
  for (const char* key : {"operator", "message_id", "value", "event_id"}) {
    if (const auto it = c.body.find(key); it != c.body.end()) given[key] = *it;
  }
  auto request = card_action_payload(c.platform, given);
  if (!request) return bad(request.error());
  auto event = other_event_payload(*request, event_origin(c.platform, options->connection),
                                   c.platform.ids, Stamp::wall_ms());
  if (!event) return bad(event.error());
  // The click is kept beside the payload, so the event can be traced to what was asked for.
  Json summary = {{"payload_text", event->payload}, {"card_action", given}};
  if (!event->event_id.is_null()) summary["event_id"] = event->event_id;
  return delivered(
      c.platform.delivery.push(std::move(event->payload), std::move(*options), summary, c.now));
}

// Sends bytes or text as given, without building a frame, to see how a client copes with input it
// does not expect. With neither "hex" nor "text" the default bytes go out.
HttpAnswer push_raw(Call c) {
  if (auto unknown = unknown_member(c.body, {"hex", "text", "connection"}, false))
    return bad(*unknown);
  const auto connection = connection_member(c.body);
  if (!connection) return bad(connection.error());
  const auto hex = c.body.find("hex");
  const auto text = c.body.find("text");
  if (hex != c.body.end() && text != c.body.end()) return bad("give \"hex\" or \"text\", not both");
  if (text != c.body.end()) {
    if (!text->is_string()) return bad("\"text\" must be a string");
    // Text is passed with false and bytes with true, the one difference between the two calls to
    // push_raw.
    return delivered(c.platform.delivery.push_raw(text->get<std::string>(), false, *connection));
  }
  // By default bytes that are no frame at all: a varint that never ends.
  std::string bytes(11, '\xff');
  if (hex != c.body.end()) {
    // A value that is no string and text that does not decode share one refusal. "0aff" becomes
    // the two bytes 0x0a and 0xff.
    const auto decoded = hex->is_string() ? from_hex(hex->get<std::string>()) : std::nullopt;
    if (!decoded) return bad("\"hex\" must be a string of hexadecimal digit pairs");
    bytes = *decoded;
  }
  return delivered(c.platform.delivery.push_raw(std::move(bytes), true, *connection));
}

// All members are optional: an empty body asks for a close frame with code 1000, the normal
// closure, and an empty reason. Each value is checked before delivery is called, so a refused
// request closes nothing.
HttpAnswer close_connections(Call c) {
  if (auto unknown = unknown_member(c.body, {"connection", "how", "code", "reason"}, false))
    return bad(*unknown);
  const auto connection = connection_member(c.body);
  if (!connection) return bad(connection.error());
  const auto how_member = c.body.find("how");
  if (how_member != c.body.end() && !how_member->is_string())
    return bad("\"how\" must be close_frame or tcp");
  const std::string how =
      how_member != c.body.end() ? how_member->get<std::string>() : "close_frame";
  if (how != "close_frame" && how != "tcp") return bad("\"how\" must be close_frame or tcp");
  const auto code = c.body.find("code");
  // The range is checked on 64 bits, before the narrowing below. As 16 bits 70000 would wrap to
  // 4464 and pass.
  if (code != c.body.end() && (!code->is_number_integer() || code->get<std::int64_t>() < 1000 ||
                               code->get<std::int64_t>() > 4999))
    return bad("\"code\" must be a WebSocket close code");
  const auto reason = c.body.find("reason");
  if (reason != c.body.end() && !reason->is_string()) return bad("\"reason\" must be a string");
  return delivered(c.platform.delivery.close(
      *connection, how == "tcp",
      code != c.body.end() ? code->get<std::uint16_t>() : std::uint16_t{1000},
      reason != c.body.end() ? reason->get<std::string>() : std::string()));
}

HttpAnswer silence_connections(Call c) {
  if (auto unknown = unknown_member(c.body, {"connection"}, false)) return bad(*unknown);
  const auto connection = connection_member(c.body);
  if (!connection) return bad(connection.error());
  return delivered(c.platform.delivery.silence(*connection));
}

HttpAnswer list_requests(Call c) {
  // Without a "path" parameter no filter is passed to the recorder.
  return ok({{"requests",
              c.platform.recorder.requests_json(query_param(c.request.raw_query(), "path"))}});
}

base::Result<std::optional<int>> event_id_param(const HttpRequest& request, std::string_view name) {
  const auto given = query_param(request.raw_query(), name);
  if (!given) return std::optional<int>();
  const auto number = base::parse_i64(*given);
  // The number is parsed as 64 bits and bounded before the cast, so 2147483648 is refused instead
  // of turning negative.
  if (!number || *number < 0 || *number > INT32_MAX)
    return base::fail(fmt::format("{} must be an event id", name));
  return std::optional<int>(static_cast<int>(*number));
}

// Each bound may be left out on its own, in which case delivery receives no value for it.
HttpAnswer list_events(Call c) {
  const auto from = event_id_param(c.request, "from");
  if (!from) return bad(from.error());
  const auto to = event_id_param(c.request, "to");
  if (!to) return bad(to.error());
  return ok({{"events", c.platform.delivery.events_json(*from, *to)}});
}

HttpAnswer list_frames(Call c) {
  std::optional<int> connection;
  if (const auto given = query_param(c.request.raw_query(), "connection")) {
    const auto number = base::parse_i64(*given);
    // A "connection" that is not a number is refused instead of being dropped, which would list
    // frames as if no filter had been given.
    if (!number) return bad("connection must be a number");
    connection = static_cast<int>(*number);
  }
  return ok({{"frames", c.platform.recorder.frames_json(
                            connection, query_param(c.request.raw_query(), "type"))}});
}

HttpAnswer reset(Call c) {
  c.platform.reset();
  return ok({{"reset", true}});
}

// serve is a plain function pointer, so the lambdas in the table can be used only because they
// capture nothing.
struct Route {
  std::string_view method;
  std::string_view path;
  HttpAnswer (*serve)(Call);
};

// A path has one entry for each method it supports, and no pair of path and method occurs twice,
// so the order of entries does not matter. A new endpoint needs only its handler and a line here.
constexpr std::array kRoutes = {
    Route{"GET", "/info", [](Call c) { return ok(c.platform.info); }},
    Route{"GET", "/apps",
          [](Call c) {
            return ok({{"apps", c.platform.credentials.apps_json()}});
          }},
    Route{"POST", "/apps", add_app},
    Route{"GET", "/settings", [](Call c) { return ok(settings_json(c.platform.settings)); }},
    Route{"POST", "/settings", change_settings},
    Route{"GET", "/script",
          [](Call c) {
            return ok({{"scripts", c.platform.scripts.to_json()}});
          }},
    Route{"POST", "/script", add_script},
    Route{"POST", "/script/clear", clear_scripts},
    Route{"GET", "/tokens",
          [](Call c) {
            return ok({{"tokens", c.platform.credentials.tokens_json()}});
          }},
    Route{"POST", "/tokens/revoke", revoke_tokens},
    Route{"POST", "/push/message", push_message},
    Route{"POST", "/recall", recall_message},
    Route{"POST", "/push/missed", push_missed},
    Route{"GET", "/history", [](Call c) { return ok(c.platform.history.to_json()); }},
    Route{"POST", "/chats/join", join_chat},
    Route{"POST", "/chats/leave", leave_chat},
    Route{"GET", "/rate-limit",
          [](Call c) {
            return ok({{"per_second", c.platform.history.limit.per_second},
                       {"per_minute", c.platform.history.limit.per_minute}});
          }},
    Route{"POST", "/rate-limit", set_rate_limit},
    Route{"GET", "/reactions",
          [](Call c) {
            return ok({{"reactions", c.platform.actions.reactions_json()}});
          }},
    Route{"POST", "/reactions", add_user_reaction},
    Route{"GET", "/recalls",
          [](Call c) {
            return ok({{"recalls", c.platform.actions.recalls_json()}});
          }},
    Route{"GET", "/edits",
          [](Call c) {
            return ok({{"edits", c.platform.actions.edits_json()}});
          }},
    Route{"GET", "/resources",
          [](Call c) {
            return ok({{"resources", c.platform.resources.to_json()}});
          }},
    Route{"POST", "/resources", add_resource},
    Route{"GET", "/uploads",
          [](Call c) {
            return ok({{"uploads", c.platform.uploads.to_json()}});
          }},
    Route{"POST", "/push/event", push_event},
    Route{"POST", "/push/raw", push_raw},
    Route{"POST", "/push/card_action", push_card_action},
    Route{"GET", "/card_updates",
          [](Call c) {
            return ok({{"card_updates", c.platform.cards.updates_json()}});
          }},
    Route{"GET", "/connections",
          [](Call c) {
            return ok({{"connections", c.platform.delivery.connections_json()}});
          }},
    Route{"POST", "/connections/close", close_connections},
    Route{"POST", "/connections/silent", silence_connections},
    Route{"GET", "/requests", list_requests},
    Route{"GET", "/frames", list_frames},
    Route{"GET", "/messages",
          [](Call c) {
            return ok({{"messages", c.platform.recorder.messages_json()}});
          }},
    Route{"GET", "/events", list_events},
    Route{"GET", "/bursts",
          [](Call c) {
            return ok({{"bursts", c.platform.bursts.to_json()}});
          }},
    Route{"GET", "/counters", [](Call c) { return ok(c.platform.recorder.counters.to_json()); }},
    Route{"POST", "/reset", reset},
};

// The request's body as a JSON object; an empty body counts as {}.
std::optional<Json> body_object(const HttpRequest& request) {
  // Whitespace alone also counts as empty, so GET requests and calls such as /reset need no body.
  if (base::trim(request.body).empty()) return Json::object();
  auto parsed = parse_json(request.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

HttpAnswer serve_control(Platform& platform, const HttpRequest& request, Clock::time_point now) {
  const auto path = request.path();
  // Tells the two failures apart at the end: DELETE /apps finds the path but not the method and
  // gives 405, while an unknown path gives 404.
  bool path_known = false;
  for (const auto& route : kRoutes) {
    if (route.path != path) continue;
    path_known = true;
    if (route.method != request.method) continue;
    // Parsed only once a route matches, so a wrong path is reported as such even when the body is
    // broken. GET routes go through this too.
    const auto body = body_object(request);
    if (!body) return bad("the body must be a JSON object");
    // The JSON library throws when a value is read as a type it does not have; the catch turns
    // that into a 400 instead of letting it leave the server's handler.
    try {
      return route.serve({platform, request, *body, now});
    } catch (const Json::exception& error) {
      // A member of an unexpected type that a handler did not check for.
      return bad(error.what());
    }
  }
  if (path_known) return HttpAnswer::error(405, "method not allowed");
  return HttpAnswer::error(404, fmt::format("no control endpoint {}", path));
}

// The id in the result tells the caller which burst to step. It is empty when the request was
// refused, and then no burst has been registered.
BurstStart start_burst(Platform& platform, const HttpRequest& request) {
  const auto body = body_object(request);
  if (!body) return {bad("the body must be a JSON object"), std::nullopt};
  auto parsed = parse_burst(*body);
  if (!parsed) return {bad(parsed.error()), std::nullopt};
  // The record is read back straight after the start, so the answer shows the burst before
  // start_burst's caller has stepped it.
  const int id = platform.bursts.start(std::move(*parsed), platform.ids, Stamp::now());
  return {ok(platform.bursts.to_json(id)), id};
}

// Reads each parameter except timeout_ms as a counter and the least value it must reach. With a
// counter named n, "n=3&timeout_ms=500" asks for n to be at least 3 and sets the timeout to 500.
base::Result<WaitFor> parse_wait(const Platform& platform, std::string_view raw_query) {
  WaitFor wanted;
  // Used here only for its names, to refuse unknown ones at once instead of waiting for a counter
  // that does not exist.
  const auto counters = platform.recorder.counters.to_json();
  for (const auto& [name, value] : query_params(raw_query)) {
    const auto number = base::parse_i64(value);
    if (!number) return base::fail(fmt::format("{} must be a number", name));
    if (name == "timeout_ms") {
      wanted.timeout_ms = *number;
    } else if (counters.contains(name)) {
      // A counter given twice adds two conditions. Both must hold, so the larger number decides; a
      // repeated timeout_ms instead keeps the last value.
      wanted.at_least.emplace_back(name, *number);
    } else {
      return base::fail(fmt::format("no counter named \"{}\"", name));
    }
  }
  return wanted;
}

// Takes a fresh reading of the counters on each call, so it can be asked again after anything
// changes. With no conditions it is true at once.
bool wait_met(const Platform& platform, const WaitFor& wanted) {
  const auto counters = platform.recorder.counters.to_json();
  return std::all_of(wanted.at_least.begin(), wanted.at_least.end(), [&](const auto& condition) {
    // at throws for a name that is not there, so the conditions should come from parse_wait, which
    // lets only existing counters through.
    return counters.at(condition.first).template get<std::int64_t>() >= condition.second;
  });
}

// The counters are included either way, so a wait that ran out with 408 still shows how far things
// had got.
HttpAnswer wait_answer(const Platform& platform, bool met) {
  return HttpAnswer::json(met ? 200 : 408,
                          {{"met", met}, {"counters", platform.recorder.counters.to_json()}});
}

}  // namespace standin
