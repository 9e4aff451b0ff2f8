// The fleet home: the directory under which config/ and var/ lie.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace config {

// The pure decision: the explicit home when set and not empty, else
// $HOME/.orvex when that is a directory, else nothing.
std::optional<std::filesystem::path> home_base(const std::optional<std::string>& explicit_home,
                                               const std::optional<std::string>& home,
                                               bool orvex_is_dir);

// home_base on the live environment and file system.
std::optional<std::filesystem::path> home_base_live();

// The home that is or would be used, without looking at the disk:
// $ORVEX_HOME when set and not empty, else $HOME/.orvex.
std::optional<std::filesystem::path> home_base_for_init();

// The raw value of an environment variable, if set.
std::optional<std::string> env_var(const char* name);

}  // namespace config
