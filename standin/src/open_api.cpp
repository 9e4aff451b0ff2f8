#include "standin/src/open_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <limits>

#include "base/log.h"
#include "base/result.h"
#include "base/text.h"
#include "standin/src/multipart.h"
#include "standin/src/message_action_api.h"
#include "standin/src/open_api_checks.h"
#include "standin/src/outgoing_content.h"

namespace standin {
namespace {

constexpr std::string_view kTarget = "lark_standin";

// Wall time in whole seconds, the unit token expiry is counted in; 2'500'000 microseconds give 2.
std::int64_t now_secs(Stamp at) {
  return at.wall_us / 1'000'000;
}

}  // namespace

// `status` is the HTTP status and `code` the platform's own number inside the JSON body. The two
// are independent: several refusals share status 400 and differ only in code.
HttpAnswer platform_error(unsigned status, std::int64_t code, std::string_view msg) {
  return HttpAnswer::json(status, {{"code", code}, {"msg", msg}});
}

namespace {

// A body that did not parse, is no object, lacks the member or holds another type there gives
// nothing, so callers need no separate test for bad JSON. An empty string is still returned as a
// value.
std::optional<std::string> string_member(const std::optional<Json>& body, const char* key) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto it = body->find(key);
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Call it only when the check did not return ok: any result but unknown_app is answered as a wrong
// secret.
HttpAnswer refuse_credentials(Credentials::Check check) {
  if (check == Credentials::Check::unknown_app)
    return platform_error(400, 10003, "invalid param: app_id is not registered");
  return platform_error(400, 10014, "app secret invalid");
}

// The app a request for a token or a gateway names under `id_key` and
// `secret_key`, once the pair checks out; else the platform's refusal.
base::Result<std::string, HttpAnswer> checked_app(Platform& platform, const HttpRequest& request,
                                                  const char* id_key, const char* secret_key) {
  const auto body = parse_json(request.body);
  const auto app_id = string_member(body, id_key);
  const auto secret = string_member(body, secret_key);
  // Bad JSON, a missing member and a member that is not a string get the same refusal, before the
  // credentials are consulted.
  if (!app_id || !secret) return base::fail(platform_error(400, 10003, "invalid param"));
  const auto check = platform.credentials.check(*app_id, *secret);
  if (check != Credentials::Check::ok) return base::fail(refuse_credentials(check));
  return *app_id;
}

HttpAnswer token(Platform& platform, const HttpRequest& request, Stamp at) {
  // The script is taken before the request is checked, so a fixed answer goes out even for bad
  // credentials, and no token is issued for it.
  const auto script = platform.scripts.take(Endpoint::token);
  if (script && script->replaces_answer()) return script->fixed_answer();

  const auto app_id = checked_app(platform, request, "app_id", "app_secret");
  HttpAnswer normal;
  if (!app_id) {
    normal = app_id.error();
  } else {
    const auto lifetime = platform.settings.token_expire;
    const auto issued = platform.credentials.issue(*app_id, lifetime, now_secs(at), platform.ids);
    Json answer = {
        {"code", 0}, {"msg", "ok"}, {"tenant_access_token", issued}, {"expire", lifetime}};
    if (!script) return HttpAnswer::json(200, answer);
    // A merge patch overwrites the members it names and removes those it sets to null. With
    // {"expire": 60} the client reads 60 and the token is then set to end 60 seconds from now;
    // with {"expire": null} the lifetime it was issued with stands.
    answer.merge_patch(script->patch.value_or(Json::object()));
    // A lifetime changed by the script is the token's real lifetime.
    if (const auto expire = answer.find("expire");
        expire != answer.end() && expire->is_number_integer())
      platform.credentials.set_expiry(issued, now_secs(at) + expire->get<std::int64_t>());
    // The patch is already merged into `answer`, so the script is asked for shape here, not for
    // adjust as on the refusal path below.
    return script->shape(HttpAnswer::json(200, answer));
  }
  if (!script) return normal;
  return script->adjust(normal.status, parse_json(normal.body).value_or(Json::object()));
}

constexpr std::array<std::string_view, 5> kReceiveIdTypes = {"open_id", "user_id", "union_id",
                                                             "email", "chat_id"};

}  // namespace

// The app whose tenant token a request carries, while that token is valid;
// else the platform's refusal. Every API that takes a tenant token checks
// it so.
base::Result<std::string, HttpAnswer> bearer_app(Platform& platform, const HttpRequest& request,
                                                 Stamp at) {
  const auto authorization = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme must match exactly, capital B and one space included. A header shorter than the 7
  // characters is simply unequal, since substr clamps the length, and is answered like a missing
  // one.
  if (!authorization || authorization->substr(0, kBearer.size()) != kBearer)
    return base::fail(platform_error(
        400, 99991661,
        "Missing access token for authorization. Please make a request with token attached."));
  auto app = platform.credentials.app_of(authorization->substr(kBearer.size()), now_secs(at));
  if (!app)
    return base::fail(platform_error(
        400, 99991663,
        "Invalid access token for authorization. Please make a request with token attached."));
  return std::move(*app);
}

namespace {

// A message request that passed every check: who sends it, its body, and
// the text of its content (for the records).
struct Outgoing {
  std::string app_id;
  Json body;
  std::optional<std::string> text;
  std::string uuid;  // "" when none was given
  std::vector<std::string> keys;  // the uploads it carries
};

}  // namespace

// The refusal of a body without the string members `required`, or whose
// uuid is not a string; nothing when the fields are acceptable.
std::optional<HttpAnswer> field_refusal(const std::optional<Json>& body,
                                        std::initializer_list<const char*> required) {
  // string_member gives nothing for a body that is absent or not an object, so passing this loop
  // proves that `body` holds an object. The uuid test below and the callers dereference it on that
  // ground, which is why `required` must name at least one member.
  for (const char* key : required)
    if (!string_member(body, key) || string_member(body, key)->empty())
      return platform_error(400, 99992402, fmt::format("field validation failed: {}", key));
  // An explicit null is refused as well, while an empty string passes and later counts as no uuid.
  if (body->contains("uuid") && !(*body)["uuid"].is_string())
    return platform_error(400, 99992402, "field validation failed: uuid");
  return std::nullopt;
}

// The text of the content of a request whose fields are acceptable, or the
// platform's refusal of its size (counted on the whole body) or content.
base::Result<std::optional<std::string>, HttpAnswer> content_text(const HttpRequest& request,
                                                                  const Json& body) {
  // The plain get calls here rely on field_refusal having passed msg_type and content; on another
  // type they would throw.
  const auto msg_type = body["msg_type"].get<std::string>();
  // The limit depends on the message type, and a body of exactly that size is still accepted. Size
  // comes before content, so an oversized body with bad content is answered with 230025.
  if (request.body.size() > body_limit(msg_type))
    return base::fail(
        platform_error(400, 230025, "The length of the message content reaches its limit."));
  auto text = outgoing_text(msg_type, body["content"].get<std::string>());
  if (!text) {
    // The exact reason goes to the log only; the client gets the platform's general wording.
    base::log::info(kTarget, "refusing the content of a {} message: {}", msg_type, text.error());
    return base::fail(platform_error(400, 230001, "invalid message content"));
  }
  return std::move(*text);
}

namespace {

// The uploads the content of a message from `app_id` carries, or the
// platform's refusal of a key that is not one of the app's uploads of the
// right kind.
base::Result<std::vector<std::string>, HttpAnswer> carried_keys(const Platform& platform,
                                                                const std::string& app_id,
                                                                const Json& body) {
  // The lookup is made for the sending app, so a key must belong to that app. As in content_text,
  // msg_type and content must already be known to be strings.
  auto keys = platform.uploads.keys_of(app_id, body["msg_type"].get<std::string>(),
                                       body["content"].get<std::string>());
  if (!keys) {
    base::log::info(kTarget, "refusing the keys of a message: {}", keys.error());
    return base::fail(platform_error(400, 230001, "invalid message content"));
  }
  return std::move(*keys);
}

// The order of the checks decides which refusal a request with several faults gets: token,
// receive_id_type, body fields, size and content, then upload keys. The later steps also use what
// the earlier ones proved about the body.
base::Result<Outgoing, HttpAnswer> checked_send(Platform& platform, const HttpRequest& request,
                                                Stamp at) {
  auto app = bearer_app(platform, request, at);
  if (!app) return base::fail(std::move(app.error()));
  const auto type = query_param(request.raw_query(), "receive_id_type");
  if (!type ||
      std::find(kReceiveIdTypes.begin(), kReceiveIdTypes.end(), *type) == kReceiveIdTypes.end())
    return base::fail(platform_error(400, 99992402, "field validation failed: receive_id_type"));
  auto body = parse_json(request.body);
  if (auto refusal = field_refusal(body, {"receive_id", "msg_type", "content"}))
    return base::fail(std::move(*refusal));
  auto text = content_text(request, *body);
  if (!text) return base::fail(std::move(text.error()));
  auto keys = carried_keys(platform, *app, *body);
  if (!keys) return base::fail(std::move(keys.error()));
  // The uuid is copied out first because the braces below are evaluated from left to right, and
  // the body has been moved from by the time the uuid's place is reached.
  const std::string uuid = body->value("uuid", "");
  return Outgoing{std::move(*app), std::move(*body), std::move(*text), uuid, std::move(*keys)};
}

// The message first sent under this app's uuid, if any: the platform sends
// a message once per uuid and answers repeats with the first message's id.
std::optional<std::string> repeated(const Platform& platform, const Outgoing& message) {
  if (message.uuid.empty()) return std::nullopt;
  // The key is the app together with the uuid, so two apps may use the same uuid. Sends and
  // replies share this map, and the content of the repeat is not compared with the first message.
  const auto seen = platform.sent_uuids.find({message.app_id, message.uuid});
  if (seen == platform.sent_uuids.end()) return std::nullopt;
  return seen->second;
}

// The members every record of a message the app sent has, around `members`.
Json message_record(const std::string& message_id, const Outgoing& message, Json members,
                    Stamp at) {
  Json record = {{"message_id", message_id}, {"app_id", message.app_id}};
  // `members` is laid over the two ids and the common fields are written after it, so on an equal
  // name the common field wins. Text, attachments and uuid appear only when there are any.
  record.update(members);
  record["msg_type"] = message.body["msg_type"];
  record["content"] = message.body["content"];
  if (message.text) record["text"] = *message.text;
  if (!message.keys.empty()) record["attachments"] = message.keys;
  if (!message.uuid.empty()) record["uuid"] = message.uuid;
  record["mono_us"] = at.mono_us;
  record["wall_us"] = at.wall_us;
  return record;
}

// The chat a sent message lands in: the one named, else the app's chat
// with its receiver.
std::string sent_chat(Platform& platform, const Outgoing& message,
                      const std::string& receive_id_type) {
  // A chat_id is taken as given, without a look-up. For the other id types the chat is found by
  // app, id type and receiver together.
  const auto receive_id = message.body["receive_id"].get<std::string>();
  if (receive_id_type == "chat_id") return receive_id;
  return platform.messages.direct_chat(message.app_id, receive_id_type, receive_id, platform.ids);
}

}  // namespace

// A message API answer (JSON) as the endpoint's script, if any, patches it.
HttpAnswer scripted(const std::optional<Script>& script, HttpAnswer answer) {
  // Meant for scripts that do not replace the answer; callers deal with those first. The answer's
  // status is passed on, and a body that is not JSON is patched as an empty object.
  if (!script) return answer;
  return script->adjust(answer.status, parse_json(answer.body).value_or(Json::object()));
}

namespace {

// Sends a new message or answers a repeat. Everything with a lasting effect sits in the block for
// a new message id, so a request that is refused, or repeats a uuid, adds no message.
HttpAnswer send(Platform& platform, const HttpRequest& request, Stamp at) {
  const auto script = platform.scripts.take(Endpoint::send);
  if (script && script->replaces_answer()) return script->fixed_answer();

  auto message = checked_send(platform, request, at);
  if (!message) return scripted(script, std::move(message.error()));
  // checked_send has already refused a request without this parameter, so the value is there to
  // dereference.
  const auto receive_id_type = *query_param(request.raw_query(), "receive_id_type");
  // An empty id stands for "not sent before". Made ids start with "om_", so a real one cannot be
  // mistaken for it.
  auto message_id = repeated(platform, *message).value_or("");
  if (message_id.empty()) {
    message_id = platform.ids.make("om_");
    // Noted under the uuid so that the next request with it finds this id through repeated.
    if (!message->uuid.empty()) platform.sent_uuids[{message->app_id, message->uuid}] = message_id;
    KnownMessage known;
    known.chat_id = sent_chat(platform, *message, receive_id_type);
    known.app_id = message->app_id;
    known.msg_type = message->body["msg_type"].get<std::string>();
    known.sent_wall_us = at.wall_us;
    // The history entry reads fields of `known`, so it has to come before the note that moves
    // `known` away. The three empty strings are the root, parent and thread ids, which only a
    // reply has.
    platform.history.add_sent({message_id, known.chat_id, message->app_id, platform.tenant_key,
                               known.msg_type, message->body["content"].get<std::string>(), "",
                               "", "", at.wall_us / 1000});
    platform.messages.note(message_id, std::move(known));
    platform.cards.note_sent(message_id, message->body["msg_type"].get<std::string>(),
                             message->body["content"].get<std::string>());
    platform.uploads.note_sent(message_id, message->keys);
    platform.recorder.message(message_record(
        message_id, *message,
        {{"receive_id_type", receive_id_type}, {"receive_id", message->body["receive_id"]}}, at));
  }
  // A repeat gets the first message's id, but msg_type and create_time come from the present
  // request. The time is a string of milliseconds: 1'700'000'000'123'456 microseconds become
  // "1700000000123".
  Json answer = {{"code", 0},
                 {"msg", "success"},
                 {"data",
                  {{"message_id", message_id},
                   {"msg_type", message->body["msg_type"]},
                   {"create_time", std::to_string(at.wall_us / 1000)}}}};
  return scripted(script, HttpAnswer::json(200, answer));
}

}  // namespace

// The characters of the platform's message ids. A path naming anything
// else is refused before any look-up, even for an id a push made up.
bool valid_message_id(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range. The cast matters because
  // isalnum is undefined for negative values, which a plain char above 0x7F may have.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

namespace {

struct Reply {
  Outgoing message;
  bool in_thread = false;
};

// The platform's refusal of a reply to `target`, or nothing when it is a
// message it holds.
std::optional<HttpAnswer> target_refusal(const Platform& platform, const std::string& target) {
  // An id with characters outside the platform's set is treated like an unknown one. A recalled
  // message is still held, and so gets a code of its own.
  const auto* known = valid_message_id(target) ? platform.messages.find(target) : nullptr;
  if (!known)
    return platform_error(
        400, 230001, "Your request contains an invalid request parameter, ext=invalid message_id.");
  if (known->recalled) return platform_error(400, 230011, "The message is recalled.");
  return std::nullopt;
}

// Checks in the order of checked_send, but the target comes last: a reply with a bad token or bad
// content to an unknown message is refused for the token or the content.
base::Result<Reply, HttpAnswer> checked_reply(Platform& platform, const HttpRequest& request,
                                              Stamp at, const std::string& target) {
  auto app = bearer_app(platform, request, at);
  if (!app) return base::fail(std::move(app.error()));
  auto body = parse_json(request.body);
  if (auto refusal = field_refusal(body, {"content", "msg_type"}))
    return base::fail(std::move(*refusal));
  const auto in_thread = body->find("reply_in_thread");
  // Leaving the member out means a plain reply; a null or a string such as "true" is refused.
  if (in_thread != body->end() && !in_thread->is_boolean())
    return base::fail(platform_error(400, 99992402, "field validation failed: reply_in_thread"));
  auto text = content_text(request, *body);
  if (!text) return base::fail(std::move(text.error()));
  auto keys = carried_keys(platform, *app, *body);
  if (!keys) return base::fail(std::move(keys.error()));
  if (auto refusal = target_refusal(platform, target)) return base::fail(std::move(*refusal));
  // Read before the body is moved into the result, since `in_thread` is an iterator into that
  // body. The uuid is copied early for the same reason.
  const bool threaded = in_thread != body->end() && in_thread->get<bool>();
  const std::string uuid = body->value("uuid", "");
  return Reply{{std::move(*app), std::move(*body), std::move(*text), uuid, std::move(*keys)},
               threaded};
}

// Sends a checked reply: records it and notes where it went. Answers its id.
std::string send_reply(Platform& platform, const Reply& reply, const std::string& target,
                       Stamp at) {
  const auto message_id = platform.ids.make("om_");
  const auto& message = reply.message;
  // The same map as for sends, so a later request of this app with this uuid is answered with this
  // reply's id.
  if (!message.uuid.empty()) platform.sent_uuids[{message.app_id, message.uuid}] = message_id;
  // The place has to be settled first, because the note, the history entry and the record below
  // each copy ids from it. Without a place they would hold empty ids.
  const auto place =
      platform.messages.place_reply(target, reply.in_thread, platform.ids).value_or(Placement{});
  // The values are matched to the fields by position, so their order must follow the declaration
  // of KnownMessage.
  platform.messages.note(message_id,
                         {place.chat_id, place.root_id, place.parent_id, place.thread_id, false,
                          message.app_id, message.body["msg_type"].get<std::string>(), at.wall_us});
  platform.cards.note_sent(message_id, message.body["msg_type"].get<std::string>(),
                           message.body["content"].get<std::string>());
  platform.uploads.note_sent(message_id, message.keys);
  platform.history.add_sent({message_id, place.chat_id, message.app_id, platform.tenant_key,
                             message.body["msg_type"].get<std::string>(),
                             message.body["content"].get<std::string>(), place.root_id,
                             place.parent_id, place.thread_id, at.wall_us / 1000});
  Json members = {{"reply_to", target}, {"reply_in_thread", reply.in_thread}};
  // thread_id is left out when the reply is in no thread, while root_id and chat_id are written in
  // either case.
  if (!place.thread_id.empty()) members["thread_id"] = place.thread_id;
  members["root_id"] = place.root_id;
  members["chat_id"] = place.chat_id;
  platform.recorder.message(message_record(message_id, message, std::move(members), at));
  return message_id;
}

// The answer's data about a message the app sent or replied with.
Json sent_data(const Platform& platform, const std::string& message_id, const Json& msg_type,
               Stamp at) {
  // The place comes from what was noted under the id, not from the request, so a repeated reply
  // reports where the first one went. An id without a note gives empty ids.
  const auto known = platform.messages.find(message_id);
  const auto place = known ? *known : KnownMessage{};
  Json data = {
      {"message_id", message_id}, {"root_id", place.root_id}, {"parent_id", place.parent_id}};
  if (!place.thread_id.empty()) data["thread_id"] = place.thread_id;
  data["msg_type"] = msg_type;
  data["create_time"] = std::to_string(at.wall_us / 1000);
  data["chat_id"] = place.chat_id;
  return data;
}

HttpAnswer reply(Platform& platform, const HttpRequest& request, Stamp at,
                 const std::string& target) {
  const auto script = platform.scripts.take(Endpoint::reply);
  if (script && script->replaces_answer()) return script->fixed_answer();

  auto checked = checked_reply(platform, request, at, target);
  if (!checked) return scripted(script, std::move(checked.error()));
  // Repeats are looked up after all the checks, so a repeat whose target has been recalled
  // meanwhile is refused and does not get the first id back.
  auto message_id = repeated(platform, checked->message).value_or("");
  if (message_id.empty()) message_id = send_reply(platform, *checked, target, at);
  Json answer = {{"code", 0},
                 {"msg", "success"},
                 {"data", sent_data(platform, message_id, checked->message.body["msg_type"], at)}};
  return scripted(script, HttpAnswer::json(200, answer));
}

HttpAnswer gateway(Platform& platform, const HttpRequest& request, Stamp) {
  const auto script = platform.scripts.take(Endpoint::gateway);
  if (script && script->replaces_answer()) return script->fixed_answer();

  // The same pair check as for a token, but the gateway's members are spelled AppID and AppSecret.
  const auto app_id = checked_app(platform, request, "AppID", "AppSecret");
  HttpAnswer normal;
  if (!app_id) {
    normal = app_id.error();
  } else {
    const auto ticket = platform.ids.make("", 32);
    // This entry links the two halves of connecting: the client brings the ticket back in the
    // URL's query, and check_upgrade reads from here which app is connecting. Refused requests get
    // no ticket.
    platform.tickets[ticket] = *app_id;
    const auto url = fmt::format("wss://127.0.0.1:{}{}?device_id={}&service_id={}&ticket={}",
                                 platform.https_port, kLongConnectionPath,
                                 platform.next_device_id++, platform.settings.service_id, ticket);
    normal = HttpAnswer::json(
        200, {{"code", 0},
              {"msg", "ok"},
              {"data", {{"URL", url}, {"ClientConfig", client_config_json(platform.settings)}}}});
  }
  if (!script) return normal;
  return script->adjust(normal.status, parse_json(normal.body).value_or(Json::object()));
}

// GET {kMessagesPath}/{message_id}/resources/{file_key}: the two names,
// or nothing for any other path.
struct ResourcePath {
  std::string message_id;
  std::string key;
};
std::optional<ResourcePath> resource_path(std::string_view path) {
  const std::string prefix = std::string(kMessagesPath) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto message_id = path.substr(0, slash);
  // `rest` keeps its leading slash so that it can match "/resources/" whole. After the prefix,
  // "om_1/resources/k1" gives message_id "om_1" and key "k1", while "om_1/resources/a/b" gives
  // nothing because a key may not hold a slash.
  auto rest = path.substr(slash);
  constexpr std::string_view kMiddle = "/resources/";
  if (!rest.starts_with(kMiddle)) return std::nullopt;
  const auto key = rest.substr(kMiddle.size());
  if (message_id.empty() || key.empty() || key.find('/') != std::string_view::npos)
    return std::nullopt;
  return ResourcePath{std::string(message_id), std::string(key)};
}

// POST {kMessagesPath}/{message_id}/reply: the message id as given (which
// may be empty), or nothing for any other path.
std::optional<std::string> reply_target(std::string_view path) {
  const std::string prefix = std::string(kMessagesPath) + "/";
  constexpr std::string_view kSuffix = "/reply";
  // The size test stops the prefix and the suffix from sharing one slash: kMessagesPath followed
  // by just "/reply" is one character short and gives nothing. It also keeps the length computed
  // below from wrapping under zero. With a second slash the target is empty, which target_refusal
  // then refuses.
  if (path.size() < prefix.size() + kSuffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(kSuffix))
    return std::nullopt;
  const auto target = path.substr(prefix.size(), path.size() - prefix.size() - kSuffix.size());
  if (target.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(target);
}

// attachment; filename="…", with filename* (RFC 6266) for a name that is not
// plain ASCII, so that a client of either kind reads it.
std::string content_disposition(std::string_view file_name) {
  std::string quoted;
  bool ascii = true;
  for (const char c : file_name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  std::string out = fmt::format("attachment; filename=\"{}\"", quoted);
  if (ascii) return out;
  out += "; filename*=UTF-8''";
  // Read as unsigned so that isalnum gets a valid value and a high byte prints as two hex digits.
  for (const unsigned char c : file_name) {
    const bool plain =
        std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

HttpAnswer resource_bytes(const Resource& resource) {
  HttpAnswer answer{200, resource.content_type, resource.bytes};
  if (resource.file_name)
    answer.headers.emplace_back("Content-Disposition", content_disposition(*resource.file_name));
  return answer;
}

// The platform's refusal of a resource that was not found as asked.
HttpAnswer resource_refusal(Lookup outcome) {
  switch (outcome) {
    case Lookup::unsupported_message:
    case Lookup::sticker:
      return platform_error(400, 234043, "Unsupported message type.");
    case Lookup::unknown:
      return platform_error(400, 234003, "File not in msg.");
    case Lookup::wrong_type:
      return platform_error(400, 234001, "Invalid request param.");
    case Lookup::too_large:
      return platform_error(400, 234037, "Downloaded file size exceeds limit.");
    // Callers come here only after ruling out `found`; the case is listed to complete the switch
    // and would end in the 500 below.
    case Lookup::found:
      break;
  }
  return platform_error(500, 500, "internal error");
}

HttpAnswer resource_answer(Platform& platform, const HttpRequest& request, Stamp at,
                           const ResourcePath& path) {
  if (auto app = bearer_app(platform, request, at); !app) return std::move(app.error());
  const auto type_name = query_param(request.raw_query(), "type");
  const auto type = type_name ? resource_type_named(*type_name) : std::nullopt;
  // A missing type and a name that is no resource type are refused alike.
  if (!type) return platform_error(400, 234001, "Invalid request param.");
  const auto found = platform.resources.find(path.message_id, path.key, *type);
  // What an app sent is kept with its uploads.
  if (found.outcome == Lookup::unknown) {
    const auto sent = platform.uploads.find_sent(path.message_id, path.key, *type);
    if (sent.outcome != Lookup::found) return resource_refusal(sent.outcome);
    // Counted only when bytes are really handed out, here and below; refusals leave the counter
    // alone.
    ++platform.recorder.counters.resources;
    return resource_bytes(*sent.resource);
  }
  if (found.outcome != Lookup::found) return resource_refusal(found.outcome);
  ++platform.recorder.counters.resources;
  return resource_bytes(*found.resource);
}

HttpAnswer resource(Platform& platform, const HttpRequest& request, Stamp at,
                    const ResourcePath& path) {
  const auto script = platform.scripts.take(Endpoint::resource);
  if (script && script->replaces_answer()) return script->fixed_answer();
  auto normal = resource_answer(platform, request, at, path);
  // The body may be raw file bytes, so the script shapes the answer as it stands and it is not
  // parsed as JSON, as scripted would do.
  return script ? script->shape(std::move(normal)) : normal;
}

// POST kImagesPath or kFilesPath: a multipart form with the bytes. The
// token is checked first, then the form; the answer is the new key.
HttpAnswer upload_answer(Platform& platform, const HttpRequest& request, Stamp at,
                         ResourceType type) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  // A request without a Content-Type is read as an empty one, which form_boundary refuses, so it
  // ends in the same 234001 as a malformed form.
  const auto boundary = form_boundary(request.header("content-type").value_or(""));
  auto parts = boundary ? parse_form(request.body, *boundary)
                        : base::Result<std::vector<FormPart>>(base::fail(boundary.error()));
  if (!parts) {
    base::log::info(kTarget, "refusing an upload form: {}", parts.error());
    return platform_error(400, 234001, "Invalid request param.");
  }
  // The parts are views into request.body, so the request has to stay alive and unchanged until
  // read_upload is done with them.
  auto upload = read_upload(type, *parts);
  if (!upload) {
    base::log::info(kTarget, "refusing an upload: {}", upload.error().why);
    return platform_error(400, upload.error().code, upload.error().msg);
  }
  // The owner and the time are not part of the form, so they are filled in here, before the upload
  // is moved into the store.
  upload->app_id = std::move(*app);
  upload->at = at;
  // `kept` refers to the stored upload, and its key is read from there for the answer below.
  const Upload& kept = platform.uploads.add(std::move(*upload), platform.ids);
  ++platform.recorder.counters.uploads;
  const char* member = type == ResourceType::image ? "image_key" : "file_key";
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", {{member, kept.key}}}});
}

HttpAnswer upload(Platform& platform, const HttpRequest& request, Stamp at, ResourceType type) {
  const auto script = platform.scripts.take(Endpoint::upload);
  if (script && script->replaces_answer()) return script->fixed_answer();
  return scripted(script, upload_answer(platform, request, at, type));
}

// GET kMessagesPath (a chat's history) and GET kChatsPath (the groups the
// app is in): the token, then the rate limit, then the query.
HttpAnswer history(Platform& platform, const HttpRequest& request, Stamp at) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  // The limit is kept per app, so it needs the app the token names; a request with a bad token is
  // refused before it reaches the limit.
  if (auto refused = platform.history.throttle(*app, at)) return std::move(*refused);
  if (request.path() == kChatsPath) return platform.history.chats_page(request.raw_query(), platform.ids);
  return platform.history.messages_page(request.raw_query(), platform.ids);
}

HttpAnswer route(Platform& platform, const HttpRequest& request, Stamp at) {
  const auto path = request.path();
  // kMessagesPath has two uses: a GET is handled here as history, and other methods fall through
  // to the table below, where POST sends. kChatsPath is claimed for every method, so anything but
  // GET gets a 405.
  if ((path == kMessagesPath && request.method == "GET") || path == kChatsPath) {
    if (request.method != "GET") return platform_error(405, 405, "method not allowed");
    return history(platform, request, at);
  }
  // Message actions are offered the request before the reply and resource paths are tried; an
  // empty result means that the request is not one of theirs.
  if (auto answer = serve_message_action(platform, request, at)) return std::move(*answer);
  if (const auto target = reply_target(path)) {
    if (request.method != "POST") return platform_error(405, 405, "method not allowed");
    return reply(platform, request, at, *target);
  }
  if (const auto resource_named = resource_path(path)) {
    if (request.method != "GET") return platform_error(405, 405, "method not allowed");
    return resource(platform, request, at, *resource_named);
  }
  if (path == kImagesPath || path == kFilesPath) {
    if (request.method != "POST") return platform_error(405, 405, "method not allowed");
    return upload(platform, request, at,
                  path == kImagesPath ? ResourceType::image : ResourceType::file);
  }
  HttpAnswer (*handler)(Platform&, const HttpRequest&, Stamp) = nullptr;
  if (path == kTokenPath) handler = token;
  if (path == kMessagesPath) handler = send;
  if (path == kGatewayPath) handler = gateway;
  // An unknown path is a 404 whatever its method, so the path is settled before the method is
  // looked at.
  if (!handler) return platform_error(404, 404, "404 page not found");
  if (request.method != "POST") return platform_error(405, 405, "method not allowed");
  return handler(platform, request, at);
}

}  // namespace

HttpAnswer serve_open_api(Platform& platform, const HttpRequest& request, Stamp at) {
  HttpAnswer answer;
  // Only JSON errors become an answer; other exceptions leave this function before the request is
  // recorded. Whatever a handler changed before it threw stays changed.
  try {
    answer = route(platform, request, at);
  } catch (const Json::exception& error) {
    // Every member is checked before use; this is for the one that was not.
    answer = platform_error(500, 500, error.what());
  }
  // Recorded after routing, so the record holds the answer as sent, with script changes and
  // refusals included.
  platform.recorder.request(request, answer, at);
  base::log::info(kTarget, "{} {} -> {}", request.method, request.path(), answer.status);
  return answer;
}

// Gives either a refusal or the app and service id of the new connection. A connect script is
// looked at first and always refuses, even with a valid ticket; then the path is checked, then the
// ticket.
Upgrade check_upgrade(Platform& platform, const HttpRequest& request, Stamp at) {
  Upgrade upgrade;
  const auto ticket = query_param(request.raw_query(), "ticket");
  // A request without a ticket gets the same end iterator as an unknown ticket, so one test below
  // covers both.
  const auto app = ticket ? platform.tickets.find(*ticket) : platform.tickets.end();
  if (const auto script = platform.scripts.take(Endpoint::connect)) {
    upgrade.refusal = script->replaces_answer()
                          ? script->fixed_answer()
                          : script->adjust(403, {{"code", 403}, {"msg", "connection refused"}});
  } else if (request.path() != kLongConnectionPath) {
    upgrade.refusal = platform_error(404, 404, "404 page not found");
  } else if (app == platform.tickets.end()) {
    upgrade.refusal = platform_error(403, 403, "unknown or missing ticket");
  } else {
    upgrade.app_id = app->second;
    // The same reading of service_id a client makes: a 32-bit decimal, else 0.
    const auto service =
        base::parse_i64(query_param(request.raw_query(), "service_id").value_or(""));
    // The range test comes before the cast so that a larger number does not wrap: 2147483647 is
    // kept, and 2147483648 gives 0.
    upgrade.service_id = service && *service >= std::numeric_limits<std::int32_t>::min() &&
                                 *service <= std::numeric_limits<std::int32_t>::max()
                             ? static_cast<std::int32_t>(*service)
                             : 0;
  }
  // The 101 is made up for the record and the log only; the caller learns of success from an empty
  // refusal.
  HttpAnswer recorded = upgrade.refusal.value_or(HttpAnswer{101, "", ""});
  platform.recorder.request(request, recorded, at);
  base::log::info(kTarget, "{} {} (upgrade) -> {}", request.method, request.path(),
                  recorded.status);
  return upgrade;
}

}  // namespace standin
