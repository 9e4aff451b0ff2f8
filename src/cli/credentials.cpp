/*
 * Turns settings into what a Lark channel is built from: app id, secret, endpoint and connection
 * options. The id, the secret and the endpoint may come from the environment or, failing that,
 * from a secrets tool under the home directory; the base URL, extra CA file and deadlines come
 * from the settings alone. A value that is missing falls back or is reported by name, while one
 * that is present but malformed is an error and never replaced by a default. The last function
 * gathers all of these and stops at the first failure.
 */
#include "cli/credentials.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "lark/target.h"
#include "lark/tls.h"

namespace cli {

namespace {

// A value that is not valid UTF-8 counts as unset, so callers cannot tell the two apart. It is
// returned untrimmed, which is how HOME is used; plain_setting adds the trimming.
std::optional<std::string> utf8_setting(const fleet::Settings& settings, const char* name) {
  auto value = settings.get(name);
  if (!value || !base::valid_utf8(*value)) return std::nullopt;
  return value;
}

// The secrets tool's answer for `key`, when it gives one.
std::optional<std::string> ask_secrets_tool(const fleet::Settings& settings, std::string_view key) {
  const auto home = utf8_setting(settings, "HOME");
  if (!home) return std::nullopt;
  const std::string tool = *home + "/.local/bin/secrets";
  // A tool that is not there (the usual case when settings come from the
  // environment) answers nothing; finding that out needs no child process.
  if (::access(tool.c_str(), X_OK) != 0) return std::nullopt;
  // The child gets the environment the settings hold, so the tool sees the same values as this
  // code. Its input is empty.
  const auto result = base::run_process({tool, "get", std::string(key)},
                                        {.env = settings.environment(), .input = {}});
  // A failed run and a blank answer both count as no answer, which lets lookup go on to its next
  // key.
  if (!result.succeeded()) return std::nullopt;
  // Trimming takes off the newline a command usually prints last, which would otherwise become
  // part of the id or secret.
  const std::string value(base::trim(base::repair_utf8(result.out)));
  if (value.empty()) return std::nullopt;
  return value;
}

// A setting read from the environment only, trimmed; blank counts as unset.
std::optional<std::string> plain_setting(const fleet::Settings& settings, const char* name) {
  const auto value = utf8_setting(settings, name);
  if (!value) return std::nullopt;
  std::string trimmed(base::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// The environment wins, and then no child process is started. After it the keys are tried in their
// given order until one answers, each costing one run of the tool if it is installed. A variable
// holding only spaces is treated as unset and falls through to the keys. The second field records
// where the value came from, as `env:LARK_APP_ID` or `secrets:lark-app-id`.
std::optional<Found> lookup(const fleet::Settings& settings, const char* name,
                            const SecretsKeys& keys) {
  if (const auto value = plain_setting(settings, name))
    return Found{*value, fmt::format("env:{}", name)};
  for (const auto key : keys) {
    if (auto value = ask_secrets_tool(settings, key)) {
      return Found{std::move(*value), fmt::format("secrets:{}", key)};
    }
  }
  return std::nullopt;
}

base::Result<lark::EndpointBase> endpoint(const fleet::Settings& settings) {
  const auto found = lookup(settings, "LARK_ENDPOINT", kEndpointKeys);
  // Only a setting found nowhere means Feishu; a misspelt one fails below, so that an app's
  // credentials are not sent to an endpoint nobody chose.
  if (!found) return lark::EndpointBase(lark::EndpointBase::Feishu);
  if (const auto parsed = lark::EndpointBase::parse(found->value)) return *parsed;
  return base::fail(fmt::format("unknown endpoint {} — expected `feishu` ({}) or `lark` ({})",
                                base::quoted_form(found->value),
                                lark::EndpointBase(lark::EndpointBase::Feishu).host(),
                                lark::EndpointBase(lark::EndpointBase::Lark).host()));
}

// Options not set keep the defaults of ChannelOptions. The first bad one ends the call, with its
// variable named in the error.
base::Result<lark::ChannelOptions> channel_options(const fleet::Settings& settings) {
  lark::ChannelOptions options;
  if (auto base_url = plain_setting(settings, "LARK_BASE_URL")) {
    if (!lark::is_https_origin(*base_url)) {
      return base::fail(fmt::format(
          "LARK_BASE_URL {} is not an https:// origin (scheme, host and optional port, no "
          "path or trailing slash; e.g. https://open.feishu.cn)",
          base::quoted_form(*base_url)));
    }
    options.base_url = std::move(*base_url);
  }
  if (const auto ca_file = plain_setting(settings, "LARK_EXTRA_CA_FILE")) {
    const auto pem = base::read_file(*ca_file);
    if (!pem) {
      return base::fail(fmt::format("LARK_EXTRA_CA_FILE {} cannot be read ({})",
                                    base::quoted_form(*ca_file), pem.error().text));
    }
    // Checked while the path is still at hand, so the error can name the variable and the file.
    if (auto checked = lark::check_ca_pem(*pem); !checked) {
      return base::fail(
          fmt::format("LARK_EXTRA_CA_FILE {}: {}", base::quoted_form(*ca_file), checked.error()));
    }
    options.extra_ca_pem = std::move(*pem);
  }
  if (const auto deadlines = plain_setting(settings, "LARK_DEADLINES")) {
    auto parsed = lark::Deadlines::parse(*deadlines);
    if (!parsed) return base::fail("LARK_DEADLINES: " + parsed.error());
    options.deadlines = *parsed;
  }
  return options;
}

// An empty base URL in the options means none was set: channel_options assigns only a non-blank
// one. Otherwise it takes the place of the endpoint's own address.
std::string effective_base(lark::EndpointBase endpoint, const lark::ChannelOptions& options) {
  return options.base_url.empty() ? std::string(endpoint.base_url()) : options.base_url;
}

// Checks run in a fixed order: id, secret, endpoint, options. With several wrong, only the first
// is reported, and without an app id the secret is not even looked up. The channel is created on
// the caller's executor once all four are in hand.
base::Result<lark::LarkChannel> channel(const fleet::Settings& settings,
                                        const boost::asio::any_io_executor& executor) {
  auto app_id = lookup(settings, "LARK_APP_ID", kAppIdKeys);
  if (!app_id) {
    return base::fail(
        "no app id — set LARK_APP_ID or store `lark-app-id` (create a self-built app in the "
        "developer console; see src/cli/README.md)");
  }
  auto app_secret = lookup(settings, "LARK_APP_SECRET", kAppSecretKeys);
  if (!app_secret)
    return base::fail("no app secret — set LARK_APP_SECRET or store `lark-app-secret`");
  auto chosen = endpoint(settings);
  if (!chosen) return base::fail(chosen.error());
  auto options = channel_options(settings);
  if (!options) return base::fail(options.error());
  return lark::LarkChannel::create(executor, *chosen, std::move(app_id->value),
                                   std::move(app_secret->value), std::move(*options));
}

}  // namespace cli
