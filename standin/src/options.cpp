/*
 * Turns the command-line words into an Options value, or into the message for the first word it
 * cannot accept. parse_options walks the words once, left to right, and writes each accepted value
 * straight into the one Options it returns, so a repeated flag overwrites the earlier value,
 * except --app, which adds to a list. Numbers go through one range check, and the flags that fill
 * Settings are looked up in a table of pointers into that same Settings. The certificate directory
 * is settled last, from the environment, once it is known that no flag gave one.
 */
#include "standin/src/options.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/text.h"

namespace standin {

// The defaults quoted here are plain text. A change to a default in Options, Settings or
// default_cert_dir has to be repeated by hand, as does a new flag in parse_options.
const char* const kUsage = R"(usage: lark-standin [options]

A local stand-in of the Lark / Feishu open platform on 127.0.0.1: the tenant
token exchange, the message API, the long-connection gateway and the long
connection itself over TLS, plus a plain-HTTP control interface. Prints one
JSON line with its ports and CA file on standard output, then serves until
SIGTERM, SIGINT or POST /shutdown on the control port.

  --port N                 HTTPS and WSS port (default 0: chosen by the system)
  --control-port N         control port (default 0: chosen by the system)
  --cert-dir DIR           where the test CA and server certificates live; made on
                           first start (default $XDG_CACHE_HOME/lark-standin or
                           ~/.cache/lark-standin)
  --tls MODE               certificate to present: good, untrusted-ca, wrong-host,
                           expired (default good)
  --app ID:SECRET          register an app (repeatable)
  --ping-interval SECS     PingInterval the gateway and pongs announce (default 120)
  --reconnect-count N      ReconnectCount announced (default -1: for ever)
  --reconnect-interval SECS
                           ReconnectInterval announced (default 120)
  --reconnect-nonce SECS   ReconnectNonce announced (default 30)
  --token-expire SECS      lifetime of new tenant tokens (default 7200)
  --redeliver-after-ms MS  re-send events not acknowledged within MS (default 0: never)
  --redeliver-limit N      re-deliveries per event before it is given up (default 3;
                           -1: until acknowledged)
  --verbose                log every request and connection to standard error
  -h, --help               this text
)";

namespace {

// Both bounds are allowed values. Text that does not parse and a number out of range get the same
// answer: "--port 70000" fails with "--port wants a number from 0 to 65535", followed by the
// value.
base::Result<std::int64_t> number(const std::string& flag, const std::string& value,
                                  std::int64_t min, std::int64_t max) {
  const auto parsed = base::parse_i64(value);
  if (!parsed || *parsed < min || *parsed > max)
    return base::fail(fmt::format("{} wants a number from {} to {}, not {}", flag, min, max,
                                  base::quoted_form(value)));
  return *parsed;
}

// Returns an empty path when neither variable helps, which parse_options turns into an error.
std::filesystem::path default_cert_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // Testing the first character for a slash rejects an empty variable as well as a relative path;
  // either falls through to HOME.
  if (cache && *cache == '/') return std::filesystem::path(cache) / "lark-standin";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".cache" / "lark-standin";
  return {};
}

// The pointer leads into the Settings handed to numeric_setting, so an entry is usable only while
// that object lives.
struct NumericSetting {
  std::int64_t* value;
  std::int64_t min;
};

// The settings that take a number on the command line, by flag.
std::optional<NumericSetting> numeric_setting(Settings& settings, const std::string& flag) {
  // Built anew on each call because it holds addresses inside this particular `settings`.
  // INT64_MIN as the minimum means no lower bound of its own.
  const std::pair<const char*, NumericSetting> table[] = {
      {"--ping-interval", {&settings.ping_interval, INT64_MIN}},
      {"--reconnect-count", {&settings.reconnect_count, INT64_MIN}},
      {"--reconnect-interval", {&settings.reconnect_interval, INT64_MIN}},
      {"--reconnect-nonce", {&settings.reconnect_nonce, INT64_MIN}},
      {"--token-expire", {&settings.token_expire, INT64_MIN}},
      {"--redeliver-after-ms", {&settings.redeliver_after_ms, 0}},
      {"--redeliver-limit", {&settings.redeliver_limit, kUnlimited}},
  };
  for (const auto& [name, setting] : table)
    if (flag == name) return setting;
  return std::nullopt;
}

}  // namespace

// Expects the words without the program name, since the first one is already read as a flag.
// --help does not end the walk, so a bad option after it still fails.
base::Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "-h" || flag == "--help") {
      options.help = true;
      continue;
    }
    if (flag == "--verbose") {
      options.verbose = true;
      continue;
    }
    // Flags without a value must be handled above this line. An unknown flag in last place is
    // answered here, with "wants a value", not with "unknown option".
    if (i + 1 == args.size()) return base::fail(fmt::format("{} wants a value", flag));
    // The next word is taken whatever it looks like: in "--port --verbose" the second word is the
    // port's value and fails as a number.
    const std::string& value = args[++i];
    if (flag == "--port" || flag == "--control-port") {
      // The range makes the narrowing to 16 bits below lossless.
      auto port = number(flag, value, 0, 65535);
      if (!port) return base::fail(port.error());
      (flag == "--port" ? options.port : options.control_port) = static_cast<std::uint16_t>(*port);
    } else if (flag == "--cert-dir") {
      // An empty path stands for "not given" after the loop, so an empty value would quietly
      // become the default.
      if (value.empty()) return base::fail("--cert-dir wants a directory");
      options.cert_dir = value;
    } else if (flag == "--tls") {
      if (!is_tls_mode(value))
        return base::fail(
            fmt::format("--tls wants good, untrusted-ca, wrong-host or expired, not {}",
                        base::quoted_form(value)));
      options.settings.tls = value;
    } else if (flag == "--app") {
      // Splits at the first colon, so "a:b:c" is the app "a" with the secret "b:c". An empty ID is
      // refused; an empty secret, as in "a:", is accepted.
      const auto colon = value.find(':');
      if (colon == std::string::npos || colon == 0)
        return base::fail(fmt::format("--app wants ID:SECRET, not {}", base::quoted_form(value)));
      options.apps.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (const auto setting = numeric_setting(options.settings, flag)) {
      auto parsed = number(flag, value, setting->min, INT64_MAX);
      if (!parsed) return base::fail(parsed.error());
      *setting->value = *parsed;
    } else {
      return base::fail(fmt::format("unknown option {}", base::quoted_form(flag)));
    }
  }
  if (options.cert_dir.empty()) options.cert_dir = default_cert_dir();
  // A request for help passes without a directory, so it works even with no usable environment.
  if (options.cert_dir.empty() && !options.help)
    return base::fail("give --cert-dir (neither XDG_CACHE_HOME nor HOME is set)");
  return options;
}

}  // namespace standin
