// The fleet home: the directory under which config/ and var/ lie. Both rules
// that find it live here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "fleet/settings.h"

namespace fleet {

// The pure decision: the explicit home when set and not empty, else
// $HOME/.orvex when that is a directory, else nothing.
std::optional<std::filesystem::path> home_base(const std::optional<std::string>& explicit_home,
                                               const std::optional<std::string>& home,
                                               bool orvex_is_dir);

// The fleet home every verb uses: $ORVEX_HOME, else $HOME/.orvex when it is
// a directory, else $HOME/.claude; an error when neither variable is set.
base::Result<std::filesystem::path> fleet_home(const Settings& settings);

// Where the secrets configuration is looked for, without looking at the
// disk: $ORVEX_HOME when set and not empty, else $HOME/.orvex.
std::optional<std::filesystem::path> secrets_home(const Settings& settings);

}  // namespace fleet
