/*
 * Works out base directories from $ORVEX_HOME and $HOME. fleet_home() looks at the disk and passes
 * the answer to home_base(), which decides without touching it; secrets_home() never looks. With
 * only $HOME set and no .orvex directory there, the two therefore give different places.
 */
#include "fleet/home.h"

namespace fleet {

namespace fs = std::filesystem;

std::optional<fs::path> home_base(const std::optional<std::string>& explicit_home,
                                  const std::optional<std::string>& home, bool orvex_is_dir) {
  if (explicit_home && !explicit_home->empty()) return fs::path(*explicit_home);
  if (orvex_is_dir && home) return fs::path(*home) / ".orvex";
  return std::nullopt;
}

base::Result<fs::path> fleet_home(const Settings& settings) {
  const auto home = settings.get("HOME");
  bool orvex_is_dir = false;
  if (home) {
    std::error_code ec;
    // With the error code passed in, a failed check does not throw and counts as no directory.
    orvex_is_dir = fs::is_directory(fs::path(*home) / ".orvex", ec);  // follows links
  }
  if (auto base = home_base(settings.get("ORVEX_HOME"), home, orvex_is_dir)) return *base;
  if (home) return fs::path(*home) / ".claude";
  return base::fail("no $ORVEX_HOME and no $HOME — set one; refusing to guess a fleet home");
}

std::optional<fs::path> secrets_home(const Settings& settings) {
  const auto explicit_home = settings.get("ORVEX_HOME");
  if (explicit_home && !explicit_home->empty()) return fs::path(*explicit_home);
  if (const auto home = settings.get("HOME")) return fs::path(*home) / ".orvex";
  return std::nullopt;
}

}  // namespace fleet
