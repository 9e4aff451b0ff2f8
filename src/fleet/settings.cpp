#include "fleet/settings.h"

#include "base/files.h"
#include "fleet/secrets.h"

namespace fleet {

Settings Settings::from_environment(const char* const* environment) {
  Values values;
  for (auto entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    values.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return Settings(std::move(values));
}

Settings Settings::with_env_file() const {
  const auto env_file = load(*this);
  if (!env_file) return *this;
  const auto text = base::read_utf8_file(*env_file);
  if (!text) return *this;
  Values values = values_;
  for (auto& [key, value] : parse_env_file(*text)) {
    // A child's environment cannot hold a value with a NUL in it; skip that
    // one setting and keep the rest, as an environment would.
    if (value.find('\0') != std::string::npos) continue;
    values.emplace(std::move(key), std::move(value));  // the environment wins
  }
  return Settings(std::move(values));
}

std::optional<std::string> Settings::get(std::string_view name) const {
  const auto at = values_.find(name);
  if (at == values_.end()) return std::nullopt;
  return at->second;
}

std::vector<std::string> Settings::environment() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [name, value] : values_)
    out.push_back(name + "=" + value);
  return out;
}

}  // namespace fleet
