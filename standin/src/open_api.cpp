#include "standin/src/open_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.h"
#include "base/result.h"
#include "base/text.h"

namespace standin {
namespace {

constexpr std::string_view kTarget = "lark_standin";

std::int64_t now_secs(Stamp at) {
  return at.wall_us / 1'000'000;
}

HttpAnswer platform_error(unsigned status, std::int64_t code, std::string_view msg) {
  return HttpAnswer::json(status, {{"code", code}, {"msg", msg}});
}

std::optional<std::string> string_member(const std::optional<Json>& body, const char* key) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto it = body->find(key);
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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
  if (!app_id || !secret) return base::fail(platform_error(400, 10003, "invalid param"));
  const auto check = platform.credentials.check(*app_id, *secret);
  if (check != Credentials::Check::ok) return base::fail(refuse_credentials(check));
  return *app_id;
}

HttpAnswer token(Platform& platform, const HttpRequest& request, Stamp at) {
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
    answer.merge_patch(script->patch.value_or(Json::object()));
    // A lifetime changed by the script is the token's real lifetime.
    if (const auto expire = answer.find("expire");
        expire != answer.end() && expire->is_number_integer())
      platform.credentials.set_expiry(issued, now_secs(at) + expire->get<std::int64_t>());
    return script->shape(HttpAnswer::json(200, answer));
  }
  if (!script) return normal;
  return script->adjust(normal.status, parse_json(normal.body).value_or(Json::object()));
}

constexpr std::array<std::string_view, 5> kReceiveIdTypes = {"open_id", "user_id", "union_id",
                                                             "email", "chat_id"};

// The refusal of a send request, or nothing when it is acceptable.
std::optional<HttpAnswer> check_send(Platform& platform, const HttpRequest& request, Stamp at,
                                     std::string& app_id) {
  const auto authorization = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization || authorization->substr(0, kBearer.size()) != kBearer)
    return platform_error(400, 99991661,
                          "Missing access token for authorization. Please make a request with "
                          "token attached.");
  const auto app = platform.credentials.app_of(authorization->substr(kBearer.size()), now_secs(at));
  if (!app)
    return platform_error(400, 99991663,
                          "Invalid access token for authorization. Please make a request with "
                          "token attached.");
  app_id = *app;

  const auto type = query_param(request.raw_query(), "receive_id_type");
  if (!type ||
      std::find(kReceiveIdTypes.begin(), kReceiveIdTypes.end(), *type) == kReceiveIdTypes.end())
    return platform_error(400, 99992402, "field validation failed: receive_id_type");
  const auto body = parse_json(request.body);
  for (const char* key : {"receive_id", "msg_type", "content"})
    if (!string_member(body, key) || string_member(body, key)->empty())
      return platform_error(400, 99992402, fmt::format("field validation failed: {}", key));
  if (body->contains("uuid") && !(*body)["uuid"].is_string())
    return platform_error(400, 99992402, "field validation failed: uuid");
  if (*string_member(body, "msg_type") == "text") {
    const auto content = parse_json(*string_member(body, "content"));
    if (!string_member(content, "text"))
      return platform_error(400, 230001, "invalid message content");
  }
  return std::nullopt;
}

HttpAnswer send(Platform& platform, const HttpRequest& request, Stamp at) {
  const auto script = platform.scripts.take(Endpoint::send);
  if (script && script->replaces_answer()) return script->fixed_answer();

  std::string app_id;
  if (auto refusal = check_send(platform, request, at, app_id)) {
    if (!script) return *refusal;
    return script->adjust(refusal->status, parse_json(refusal->body).value_or(Json::object()));
  }
  const auto body = *parse_json(request.body);
  const auto receive_id_type = *query_param(request.raw_query(), "receive_id_type");
  const std::string uuid = body.contains("uuid") ? body["uuid"].get<std::string>() : "";

  // The platform sends a message once per uuid and answers repeats with the
  // first message's id.
  std::string message_id;
  if (!uuid.empty()) {
    if (const auto seen = platform.sent_uuids.find({app_id, uuid});
        seen != platform.sent_uuids.end())
      message_id = seen->second;
  }
  if (message_id.empty()) {
    message_id = platform.ids.make("om_");
    if (!uuid.empty()) platform.sent_uuids[{app_id, uuid}] = message_id;
    Json record = {{"message_id", message_id},           {"app_id", app_id},
                   {"receive_id_type", receive_id_type}, {"receive_id", body["receive_id"]},
                   {"msg_type", body["msg_type"]},       {"content", body["content"]}};
    const auto content = parse_json(body["content"].get<std::string>());
    if (auto text = string_member(content, "text")) record["text"] = *text;
    if (!uuid.empty()) record["uuid"] = uuid;
    record["mono_us"] = at.mono_us;
    record["wall_us"] = at.wall_us;
    platform.recorder.message(std::move(record));
  }
  Json answer = {{"code", 0},
                 {"msg", "success"},
                 {"data",
                  {{"message_id", message_id},
                   {"msg_type", body["msg_type"]},
                   {"create_time", std::to_string(at.wall_us / 1000)}}}};
  if (!script) return HttpAnswer::json(200, answer);
  return script->adjust(200, std::move(answer));
}

HttpAnswer gateway(Platform& platform, const HttpRequest& request, Stamp) {
  const auto script = platform.scripts.take(Endpoint::gateway);
  if (script && script->replaces_answer()) return script->fixed_answer();

  const auto app_id = checked_app(platform, request, "AppID", "AppSecret");
  HttpAnswer normal;
  if (!app_id) {
    normal = app_id.error();
  } else {
    const auto ticket = platform.ids.make("", 32);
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

HttpAnswer route(Platform& platform, const HttpRequest& request, Stamp at) {
  const auto path = request.path();
  HttpAnswer (*handler)(Platform&, const HttpRequest&, Stamp) = nullptr;
  if (path == kTokenPath) handler = token;
  if (path == kMessagesPath) handler = send;
  if (path == kGatewayPath) handler = gateway;
  if (!handler) return platform_error(404, 404, "404 page not found");
  if (request.method != "POST") return platform_error(405, 405, "method not allowed");
  return handler(platform, request, at);
}

}  // namespace

HttpAnswer serve_open_api(Platform& platform, const HttpRequest& request, Stamp at) {
  HttpAnswer answer;
  try {
    answer = route(platform, request, at);
  } catch (const Json::exception& error) {
    // Every member is checked before use; this is for the one that was not.
    answer = platform_error(500, 500, error.what());
  }
  platform.recorder.request(request, answer, at);
  base::log::info(kTarget, "{} {} -> {}", request.method, request.path(), answer.status);
  return answer;
}

Upgrade check_upgrade(Platform& platform, const HttpRequest& request, Stamp at) {
  Upgrade upgrade;
  const auto ticket = query_param(request.raw_query(), "ticket");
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
    upgrade.service_id = service && *service >= std::numeric_limits<std::int32_t>::min() &&
                                 *service <= std::numeric_limits<std::int32_t>::max()
                             ? static_cast<std::int32_t>(*service)
                             : 0;
  }
  HttpAnswer recorded = upgrade.refusal.value_or(HttpAnswer{101, "", ""});
  platform.recorder.request(request, recorded, at);
  base::log::info(kTarget, "{} {} (upgrade) -> {}", request.method, request.path(),
                  recorded.status);
  return upgrade;
}

}  // namespace standin
