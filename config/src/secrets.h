// The secrets configuration (a JSON file naming an env file) and the env file
// of KEY=value lines whose settings fill the process environment at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

// $ORVEX_SECRETS_CONFIG when set and not empty, else config/secrets.json
// under home_base_for_init().
std::optional<std::filesystem::path> config_path();

// The env file named by the secrets configuration, if any.
std::optional<std::filesystem::path> load();

// The env file named by the `env_file` member of a secrets configuration.
std::optional<std::filesystem::path> parse(std::string_view text);

using EnvPair = std::pair<std::string, std::string>;

// The settings of an env file, in file order; bad lines are skipped.
std::vector<EnvPair> parse_env_file(std::string_view text);

// Sets every variable of the env file that the process does not have yet.
// Must run before any other thread exists: it changes the environment.
void apply_to_process_env();

}  // namespace config
