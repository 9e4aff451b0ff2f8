#include "standin/src/scripts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace standin {

std::optional<Endpoint> endpoint_named(std::string_view name) {
  const auto it = std::find(kEndpointNames.begin(), kEndpointNames.end(), name);
  if (it == kEndpointNames.end()) return std::nullopt;
  return static_cast<Endpoint>(it - kEndpointNames.begin());
}

std::string endpoint_list() {
  std::string out;
  for (const auto name : kEndpointNames)
    out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

namespace {

constexpr std::string_view kRateLimitHeader = "x-ogw-ratelimit-limit";
// The platform's message API allows 50 requests a second per app.
constexpr std::string_view kRateLimitCeiling = "50";
constexpr std::int64_t kRateLimitCode = 99991400;

bool has_header(const HttpAnswer& answer, std::string_view name) {
  return std::any_of(answer.headers.begin(), answer.headers.end(),
                     [&](const auto& header) { return base::ascii_lower(header.first) == name; });
}

// The most a scripted body may hold: room for an answer just over a
// client's 100 MiB download limit.
constexpr std::size_t kLongestRaw = 200'000'000;

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

bool rate_limited(const HttpAnswer& answer, const std::optional<Json>& code) {
  return answer.status == 429 || (code && code->is_number_integer() && *code == kRateLimitCode);
}

}  // namespace

HttpAnswer Script::fixed_answer() const {
  // A refused WebSocket upgrade must not look like a success.
  const unsigned fallback = endpoint == Endpoint::connect ? 403 : 200;
  if (raw) return shape({fallback, content_type, repeated(*raw, raw_repeat)});
  if (body) return shape(HttpAnswer::json(fallback, *body));
  Json answer = {{"code", code.value_or(Json())}};
  if (msg) answer["msg"] = *msg;
  return shape(HttpAnswer::json(fallback, answer));
}

HttpAnswer Script::adjust(unsigned normal_status, Json normal_body) const {
  if (patch) normal_body.merge_patch(*patch);
  return shape(HttpAnswer::json(normal_status, normal_body));
}

HttpAnswer Script::shape(HttpAnswer answer) const {
  answer.status = status.value_or(answer.status);
  answer.headers.insert(answer.headers.end(), headers.begin(), headers.end());
  // The platform never refuses for the rate without saying its ceiling, so
  // a script that leaves it out does not make an answer a client never meets.
  if (rate_limited(answer, code) && !has_header(answer, kRateLimitHeader))
    answer.headers.emplace_back(kRateLimitHeader, kRateLimitCeiling);
  answer.drop = drop;
  answer.cut_after = cut_after;
  answer.stall_after = stall_after;
  return answer;
}

Json Script::to_json() const {
  Json out = {{"endpoint", kEndpointNames[static_cast<std::size_t>(endpoint)]}};
  out["times"] = times ? Json(*times) : Json();
  if (status) out["status"] = *status;
  if (raw) {
    out["raw"] = *raw;
    if (raw_repeat != 1) out["repeat"] = raw_repeat;
    out["content_type"] = content_type;
  }
  if (body) out["json"] = *body;
  if (code) out["code"] = *code;
  if (msg) out["msg"] = *msg;
  if (patch) out["patch"] = *patch;
  if (!headers.empty()) {
    out["headers"] = Json::object();
    for (const auto& [name, value] : headers)
      out["headers"][name] = value;
  }
  if (drop) out["drop"] = true;
  if (cut_after) out["cut_after"] = *cut_after;
  if (stall_after) out["stall_after"] = *stall_after;
  if (stall) out["stall"] = *stall == Stall::accept ? "accept" : "tls";
  return out;
}

namespace {

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers that frame the answer are the listener's to write; a second copy
// would make the answer unreadable rather than odd.
bool framing_header(std::string_view lower_name) {
  for (const std::string_view framing :
       {"content-length", "content-type", "transfer-encoding", "connection"})
    if (lower_name == framing) return true;
  return false;
}

base::Result<std::pair<std::string, std::string>> parse_header(const std::string& name,
                                                               const Json& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
    return base::fail(fmt::format("\"headers\": \"{}\" is not a header name", name));
  if (framing_header(base::ascii_lower(name)))
    return base::fail(fmt::format("\"headers\": {} is set by the answer itself", name));
  if (!value.is_string())
    return base::fail(fmt::format("\"headers\": the value of {} must be a string", name));
  const auto text = value.get<std::string>();
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return base::fail(fmt::format("\"headers\": the value of {} has a line break", name));
  return std::pair{name, text};
}

base::Status parse_headers(const Json& given, Script& script) {
  if (!given.is_object()) return base::fail("\"headers\" must be an object of strings");
  for (const auto& [name, value] : given.items()) {
    auto header = parse_header(name, value);
    if (!header) return base::fail(header.error());
    script.headers.push_back(std::move(*header));
  }
  return {};
}

}  // namespace

namespace {

base::Status parse_times(const Json& given, Script& script) {
  if (const auto times = given.find("times"); times != given.end() && !times->is_null()) {
    if (!times->is_number_integer() || times->get<std::int64_t>() < 1)
      return base::fail("\"times\" must be a positive integer");
    script.times = times->get<std::int64_t>();
  }
  return {};
}

// A script for new connections: where they go silent, and nothing else.
base::Result<Script> parse_connection_script(const Json& given, Script script) {
  for (const auto& [key, value] : given.items())
    if (key != "endpoint" && key != "times" && key != "stall")
      return base::fail(fmt::format(
          "\"{}\" is not for the connection endpoint, which takes \"times\" and \"stall\"", key));
  const auto stall = given.find("stall");
  if (stall == given.end() || !stall->is_string() || (*stall != "accept" && *stall != "tls"))
    return base::fail("the connection endpoint needs \"stall\": \"accept\" or \"tls\"");
  script.stall = *stall == "accept" ? Stall::accept : Stall::tls;
  return script;
}

}  // namespace

base::Result<Script> parse_script(const Json& given) {
  if (!given.is_object()) return base::fail("the body must be a JSON object");
  static constexpr std::array<std::string_view, 15> kKnown = {
      "endpoint", "times",   "status", "raw",       "repeat",      "content_type", "json", "code",
      "msg",      "patch",   "headers", "drop",     "cut_after",   "stall_after",  "stall"};
  for (const auto& [key, value] : given.items())
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
      return base::fail(fmt::format("unknown member \"{}\"", key));

  Script script;
  const auto endpoint = given.find("endpoint");
  const auto named = endpoint != given.end() && endpoint->is_string()
                         ? endpoint_named(endpoint->get<std::string>())
                         : std::nullopt;
  if (!named) return base::fail("\"endpoint\" must be one of " + endpoint_list());
  script.endpoint = *named;
  if (auto times = parse_times(given, script); !times) return base::fail(times.error());
  if (script.endpoint == Endpoint::connection) return parse_connection_script(given, script);
  if (given.contains("stall"))
    return base::fail(
        "\"stall\" is for the connection endpoint; an answer stalls with "
        "\"stall_after\"");
  if (const auto status = given.find("status"); status != given.end()) {
    if (!status->is_number_integer() || status->get<std::int64_t>() < 100 ||
        status->get<std::int64_t>() > 999)
      return base::fail("\"status\" must be an HTTP status from 100 to 999");
    script.status = status->get<unsigned>();
  }
  if (const auto raw = given.find("raw"); raw != given.end()) {
    if (!raw->is_string()) return base::fail("\"raw\" must be a string");
    script.raw = raw->get<std::string>();
  }
  if (const auto repeat = given.find("repeat"); repeat != given.end()) {
    if (!script.raw) return base::fail("\"repeat\" goes with \"raw\"");
    if (!repeat->is_number_integer() || repeat->get<std::int64_t>() < 1)
      return base::fail("\"repeat\" must be a positive integer");
    const auto times = repeat->get<std::uint64_t>();
    if (times > kLongestRaw || script.raw->size() * times > kLongestRaw)
      return base::fail(fmt::format("\"raw\" repeated is at most {} bytes", kLongestRaw));
    script.raw_repeat = times;
  }
  if (const auto type = given.find("content_type"); type != given.end()) {
    if (!type->is_string()) return base::fail("\"content_type\" must be a string");
    script.content_type = type->get<std::string>();
  }
  if (const auto body = given.find("json"); body != given.end()) script.body = *body;
  if (const auto code = given.find("code"); code != given.end()) script.code = *code;
  if (const auto msg = given.find("msg"); msg != given.end()) script.msg = *msg;
  if (const auto patch = given.find("patch"); patch != given.end()) script.patch = *patch;
  if (const auto headers = given.find("headers"); headers != given.end())
    if (auto parsed = parse_headers(*headers, script); !parsed) return base::fail(parsed.error());
  if (const auto drop = given.find("drop"); drop != given.end()) {
    if (!drop->is_boolean()) return base::fail("\"drop\" must be true or false");
    script.drop = drop->get<bool>();
  }
  if (const auto cut = given.find("cut_after"); cut != given.end()) {
    if (!cut->is_number_integer() || cut->get<std::int64_t>() < 0)
      return base::fail("\"cut_after\" must be a number of bytes");
    script.cut_after = cut->get<std::size_t>();
  }
  if (const auto stall = given.find("stall_after"); stall != given.end()) {
    if (!stall->is_number_integer() || stall->get<std::int64_t>() < 0)
      return base::fail("\"stall_after\" must be a number of bytes");
    script.stall_after = stall->get<std::size_t>();
  }

  const int replacements =
      int(script.raw.has_value()) + int(script.body.has_value()) + int(script.code.has_value());
  if (replacements > 1) return base::fail("give at most one of \"raw\", \"json\" and \"code\"");
  if (replacements == 1 && script.patch)
    return base::fail("\"patch\" changes the normal answer; it cannot go with a replaced one");
  if (script.patch && script.endpoint == Endpoint::resource)
    return base::fail("the resource endpoint answers bytes, which no JSON patch applies to");
  if (script.msg && !script.code) return base::fail("\"msg\" goes with \"code\"");
  if (int(script.drop) + int(script.cut_after.has_value()) + int(script.stall_after.has_value()) >
      1)
    return base::fail("give one of \"drop\", \"cut_after\" and \"stall_after\"");
  return script;
}

void Scripts::add(Script script) {
  queues_[static_cast<std::size_t>(script.endpoint)].push_back(std::move(script));
}

std::optional<Script> Scripts::take(Endpoint endpoint) {
  auto& queue = queues_[static_cast<std::size_t>(endpoint)];
  if (queue.empty()) return std::nullopt;
  Script head = queue.front();
  if (head.times && --*queue.front().times == 0) queue.erase(queue.begin());
  return head;
}

void Scripts::clear(std::optional<Endpoint> endpoint) {
  for (std::size_t i = 0; i < queues_.size(); ++i)
    if (!endpoint || static_cast<std::size_t>(*endpoint) == i) queues_[i].clear();
}

Json Scripts::to_json() const {
  Json out = Json::array();
  for (const auto& queue : queues_)
    for (const auto& script : queue)
      out.push_back(script.to_json());
  return out;
}

}  // namespace standin
