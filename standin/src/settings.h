// How the stand-in behaves when nothing is scripted: what the gateway tells
// clients, how long tokens live, whether unacknowledged events come back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "standin/src/json.h"

namespace standin {

// The server certificates the HTTPS port can present: one the test CA
// issued for 127.0.0.1 and localhost, and three a client must refuse.
inline constexpr std::array<std::string_view, 4> kTlsModes = {"good", "untrusted-ca", "wrong-host",
                                                              "expired"};
bool is_tls_mode(std::string_view mode);

// A redeliver_limit that lets re-delivery go on until the event is acknowledged.
inline constexpr std::int64_t kUnlimited = -1;

struct Settings {
  // The client configuration the gateway and every pong announce, in
  // seconds. Any integer is accepted so that clients can be fed odd values.
  std::int64_t ping_interval = 120;
  std::int64_t reconnect_count = -1;  // -1: for ever
  std::int64_t reconnect_interval = 120;
  std::int64_t reconnect_nonce = 30;    // the longest random wait before a reconnect
  std::int64_t token_expire = 7200;     // seconds a new tenant token lives
  std::int64_t redeliver_after_ms = 0;  // 0: events that are not acknowledged stay so
  std::int64_t redeliver_limit = 3;     // re-deliveries per event before it is given up
  std::int32_t service_id = 33554678;   // carried in the connection URL and in frames
  std::string tls = "good";             // the certificate new TLS connections get
  // How long after sending an app may recall or edit its message (s): the
  // tenant's admin sets it, 24 hours unless changed.
  std::int64_t recall_window_s = 86400;
  std::int64_t edit_window_s = 86400;
};

Json settings_json(const Settings& settings);

// {"PingInterval", "ReconnectCount", "ReconnectInterval", "ReconnectNonce"},
// as the gateway's answer and the pongs carry it.
Json client_config_json(const Settings& settings);

// Applies the members of `changes` (any subset of the fields above, same
// names); nothing is changed when one of them is invalid.
base::Status apply_settings(Settings& settings, const Json& changes);

}  // namespace standin
