#include "standin/src/settings.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace standin {

bool is_tls_mode(std::string_view mode) {
  return std::find(kTlsModes.begin(), kTlsModes.end(), mode) != kTlsModes.end();
}

Json settings_json(const Settings& s) {
  return {{"ping_interval", s.ping_interval},
          {"token_expire", s.token_expire},
          {"redeliver_after_ms", s.redeliver_after_ms},
          {"redeliver_limit", s.redeliver_limit},
          {"service_id", s.service_id},
          {"tls", s.tls}};
}

namespace {

base::Status read_int(const Json& changes, const char* key, std::int64_t min, std::int64_t max,
                      std::int64_t& out) {
  const auto it = changes.find(key);
  if (it == changes.end()) return {};
  if (!it->is_number_integer() || it->get<std::int64_t>() < min || it->get<std::int64_t>() > max)
    return base::fail(fmt::format("\"{}\" must be an integer from {} to {}", key, min, max));
  out = it->get<std::int64_t>();
  return {};
}

}  // namespace

base::Status apply_settings(Settings& settings, const Json& changes) {
  if (!changes.is_object()) return base::fail("the body must be a JSON object");
  static constexpr std::array<std::string_view, 6> kKnown = {
      "ping_interval",   "token_expire", "redeliver_after_ms",
      "redeliver_limit", "service_id",   "tls"};
  for (const auto& [key, value] : changes.items())
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
      return base::fail(fmt::format("unknown setting \"{}\"", key));

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  Settings next = settings;
  std::int64_t service = next.service_id;
  for (auto status : {
           read_int(changes, "ping_interval", std::numeric_limits<std::int64_t>::min(), kMax,
                    next.ping_interval),
           read_int(changes, "token_expire", std::numeric_limits<std::int64_t>::min(), kMax,
                    next.token_expire),
           read_int(changes, "redeliver_after_ms", 0, kMax, next.redeliver_after_ms),
           read_int(changes, "redeliver_limit", 0, 1000, next.redeliver_limit),
           read_int(changes, "service_id", std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), service),
       })
    if (!status) return status;
  next.service_id = static_cast<std::int32_t>(service);
  if (const auto tls = changes.find("tls"); tls != changes.end()) {
    if (!tls->is_string() || !is_tls_mode(tls->get<std::string>()))
      return base::fail("\"tls\" must be one of good, untrusted-ca, wrong-host, expired");
    next.tls = tls->get<std::string>();
  }
  settings = next;
  return {};
}

}  // namespace standin
