// Where the app's three settings come from: the settings (the environment,
// with the env file under it), then the operator's secrets tool.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fleet/settings.h"
#include "lark/channel.h"
#include "lark/endpoint.h"

namespace cli {

struct Found {
  std::string value;   // trimmed
  std::string source;  // "env:NAME" or "secrets:key"; never the value
};

using SecretsKeys = std::array<std::string_view, 2>;

inline constexpr SecretsKeys kAppIdKeys{"lark-app-id", "LARK_APP_ID"};
inline constexpr SecretsKeys kAppSecretKeys{"lark-app-secret", "LARK_APP_SECRET"};
inline constexpr SecretsKeys kEndpointKeys{"lark-endpoint", "LARK_ENDPOINT"};

// The environment variable `name` when it is set and not blank, else the
// first of `keys` that the secrets tool answers.
std::optional<Found> lookup(const fleet::Settings& settings, const char* name,
                            const SecretsKeys& keys);

// The configured deployment; Feishu when none is configured.
base::Result<lark::EndpointBase> endpoint(const fleet::Settings& settings);

// LARK_BASE_URL, LARK_EXTRA_CA_FILE and LARK_DEADLINES, checked.
base::Result<lark::ChannelOptions> channel_options(const fleet::Settings& settings);

// The base URL requests go to: LARK_BASE_URL when set, else the deployment's.
std::string effective_base(lark::EndpointBase endpoint, const lark::ChannelOptions& options);

// The Lark channel built from the credentials, its calls awaited on
// `executor`.
base::Result<lark::LarkChannel> channel(const fleet::Settings& settings,
                                        const boost::asio::any_io_executor& executor);

}  // namespace cli
