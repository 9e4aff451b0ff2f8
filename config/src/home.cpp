/*
 * Builds fleet home paths from environment variables. home_base decides only from the values
 * passed in, so it can be tested without environment or disk; home_base_live gathers those values
 * and calls it, while home_base_for_init applies the same order but takes the directory under HOME
 * unchecked.
 */
#include "config/src/home.h"

#include <cstdlib>

namespace config {

namespace fs = std::filesystem;

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_base(const std::optional<std::string>& explicit_home,
                                  const std::optional<std::string>& home, bool orvex_is_dir) {
  if (explicit_home && !explicit_home->empty()) return fs::path(*explicit_home);
  if (orvex_is_dir && home) return fs::path(*home) / ".orvex";
  return std::nullopt;
}

std::optional<fs::path> home_base_live() {
  const auto home = env_var("HOME");
  bool orvex_is_dir = false;
  if (home) {
    // With an error_code, a missing or unreadable directory gives false instead of throwing.
    std::error_code ec;
    orvex_is_dir = fs::is_directory(fs::path(*home) / ".orvex", ec);  // follows links
  }
  return home_base(env_var("ORVEX_HOME"), home, orvex_is_dir);
}

std::optional<fs::path> home_base_for_init() {
  const auto explicit_home = env_var("ORVEX_HOME");
  if (explicit_home && !explicit_home->empty()) return fs::path(*explicit_home);
  if (const auto home = env_var("HOME")) return fs::path(*home) / ".orvex";
  return std::nullopt;
}

}  // namespace config
