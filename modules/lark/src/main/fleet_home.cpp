/*
 * Only home_base_live checks the disk; the `.claude` fallback is returned whether or not that
 * directory exists.
 */
#include "modules/lark/src/main/fleet_home.h"

#include "config/src/home.h"

namespace front {

base::Result<std::filesystem::path> fleet_home() {
  if (auto home = config::home_base_live()) return *home;
  if (const auto home = config::env_var("HOME")) return std::filesystem::path(*home) / ".claude";
  return base::fail("no $ORVEX_HOME and no $HOME — set one; refusing to guess a fleet home");
}

}  // namespace front
