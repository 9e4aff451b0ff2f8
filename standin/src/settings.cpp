/*
 * Turns the settings into JSON and applies JSON changes to them. A change request is checked for
 * shape, then for unknown names, then for values, all against a copy that replaces the caller's
 * object in one assignment at the end. The member names are spelled out in settings_json, in the
 * list of known names and in the reads of apply_settings, so a new field has to be added in all
 * three.
 */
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
          {"reconnect_count", s.reconnect_count},
          {"reconnect_interval", s.reconnect_interval},
          {"reconnect_nonce", s.reconnect_nonce},
          {"token_expire", s.token_expire},
          {"redeliver_after_ms", s.redeliver_after_ms},
          {"redeliver_limit", s.redeliver_limit},
          {"service_id", s.service_id},
          {"tls", s.tls},
          {"recall_window_s", s.recall_window_s},
          {"edit_window_s", s.edit_window_s}};
}

Json client_config_json(const Settings& s) {
  return {{"PingInterval", s.ping_interval},
          {"ReconnectCount", s.reconnect_count},
          {"ReconnectInterval", s.reconnect_interval},
          {"ReconnectNonce", s.reconnect_nonce}};
}

namespace {

// An absent key counts as success and leaves `out` alone, so `out` must already hold the current
// value when this is called. Both bounds are inclusive.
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
  static constexpr std::array<std::string_view, 11> kKnown = {
      "ping_interval", "reconnect_count",    "reconnect_interval", "reconnect_nonce",
      "token_expire",  "redeliver_after_ms", "redeliver_limit",    "service_id",
      "tls",           "recall_window_s",    "edit_window_s"};
  // Names are checked before values, so a misspelt setting is refused instead of being silently
  // ignored.
  for (const auto& [key, value] : changes.items())
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
      return base::fail(fmt::format("unknown setting \"{}\"", key));

  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Windows are compared in microseconds: a century of seconds fits.
  constexpr std::int64_t kLongestWindow = 100LL * 366 * 86400;
  Settings next = settings;
  // read_int writes 64 bits and service_id has 32, hence the detour through a wider local. The
  // bounds passed for it are those of int32, so the cast back loses nothing.
  std::int64_t service = next.service_id;
  // The braced list runs every read before the loop looks at the first status. Later members may
  // therefore already be written to `next` when an earlier one is refused, which is harmless
  // because `next` is then thrown away. The first failure in list order is the one reported. The
  // longest window is 3,162,240,000 s, about 3.2e15 microseconds, well within 64 bits.
  for (auto status : {
           read_int(changes, "ping_interval", kMin, kMax, next.ping_interval),
           read_int(changes, "reconnect_count", kMin, kMax, next.reconnect_count),
           read_int(changes, "reconnect_interval", kMin, kMax, next.reconnect_interval),
           read_int(changes, "reconnect_nonce", kMin, kMax, next.reconnect_nonce),
           read_int(changes, "token_expire", kMin, kMax, next.token_expire),
           read_int(changes, "redeliver_after_ms", 0, kMax, next.redeliver_after_ms),
           read_int(changes, "redeliver_limit", kUnlimited, kMax, next.redeliver_limit),
           read_int(changes, "service_id", std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), service),
           read_int(changes, "recall_window_s", 0, kLongestWindow, next.recall_window_s),
           read_int(changes, "edit_window_s", 0, kLongestWindow, next.edit_window_s),
       })
    if (!status) return status;
  next.service_id = static_cast<std::int32_t>(service);
  if (const auto tls = changes.find("tls"); tls != changes.end()) {
    if (!tls->is_string() || !is_tls_mode(tls->get<std::string>()))
      return base::fail("\"tls\" must be one of good, untrusted-ca, wrong-host, expired");
    next.tls = tls->get<std::string>();
  }
  // The one write to the caller's object; a return added after this point with an error would
  // break the all-or-nothing rule.
  settings = next;
  return {};
}

}  // namespace standin
