// The program's settings: the process environment, read once at start, with
// the fleet's env file layered under it (a variable the environment sets
// wins over the file). Everything that needs a setting is handed this value,
// so nothing reads or changes the process environment behind the caller's
// back, and a test builds the settings it needs without touching its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

class Settings {
 public:
  using Values = std::map<std::string, std::string, std::less<>>;

  Settings() = default;
  explicit Settings(Values values) : values_(std::move(values)) {}

  // The environment of this process as it is now (`environ`).
  static Settings from_environment(const char* const* environment);

  // These settings with the env file named by the secrets configuration
  // layered under them; without such a file, the same settings.
  Settings with_env_file() const;

  // The value of `name` when it is set (possibly empty).
  std::optional<std::string> get(std::string_view name) const;

  // NAME=value entries: the environment a child process is given.
  std::vector<std::string> environment() const;

 private:
  Values values_;
};

}  // namespace fleet
