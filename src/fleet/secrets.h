// The secrets configuration (a JSON file naming an env file) and the env file
// of KEY=value lines that the settings are layered over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/settings.h"

namespace fleet {

// $ORVEX_SECRETS_CONFIG when set and not empty, else config/secrets.json
// under secrets_home().
std::optional<std::filesystem::path> config_path(const Settings& settings);

// The env file named by the secrets configuration, if any.
std::optional<std::filesystem::path> load(const Settings& settings);

// The env file named by the `env_file` member of a secrets configuration;
// "~/" at its start stands for `home`.
std::optional<std::filesystem::path> parse(std::string_view text,
                                           const std::optional<std::string>& home);

using EnvPair = std::pair<std::string, std::string>;

// The settings of an env file, in file order; bad lines are skipped.
std::vector<EnvPair> parse_env_file(std::string_view text);

}  // namespace fleet
