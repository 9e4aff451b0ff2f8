/*
 * Finds and reads the env file that Settings::with_env_file layers under the environment. load()
 * asks config_path() for the JSON file, reads it and lets parse() take the env file's path out of
 * it; the caller then reads that second file and hands its text to parse_env_file(). Bad input is
 * not reported: an unreadable or malformed configuration becomes nullopt, and a bad line is
 * dropped.
 */
#include "fleet/secrets.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "fleet/home.h"

namespace fleet {

namespace fs = std::filesystem;

namespace {

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `  export   B=two words ` gives {"B", "two words"}. The whole line is trimmed first, so a value
// loses its trailing blanks but keeps those right after the '='. Quotes and a later '#' stay in
// the value.
std::optional<EnvPair> parse_env_line(std::string_view line) {
  line = base::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  constexpr std::string_view kExport = "export ";
  if (line.starts_with(kExport)) line = base::trim_start(line.substr(kExport.size()));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = base::trim(line.substr(0, eq));
  if (!valid_key(key)) return std::nullopt;
  return EnvPair{std::string(key), std::string(line.substr(eq + 1))};
}

}  // namespace

std::optional<fs::path> config_path(const Settings& settings) {
  const auto explicit_config = settings.get("ORVEX_SECRETS_CONFIG");
  if (explicit_config && !explicit_config->empty()) return fs::path(*explicit_config);
  if (const auto home = secrets_home(settings)) return *home / "config" / "secrets.json";
  return std::nullopt;
}

std::optional<fs::path> parse(std::string_view text, const std::optional<std::string>& home) {
  // A syntax error yields a discarded value instead of an exception, and the is_object() test
  // turns it away.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto member = doc.find("env_file");
  if (member == doc.end() || !member->is_string()) return std::nullopt;
  const auto& raw = member->get_ref<const std::string&>();
  const auto value = base::trim(raw);
  if (value.empty()) return std::nullopt;
  if (value.starts_with("~/")) {
    // Both characters are dropped: with the slash kept, the right side would be absolute and
    // replace home. Without a home, "~/" stays as written.
    if (home) return fs::path(*home) / value.substr(2);
  }
  return fs::path(value);
}

std::optional<fs::path> load(const Settings& settings) {
  const auto path = config_path(settings);
  if (!path) return std::nullopt;
  const auto text = base::read_utf8_file(*path);
  if (!text) return std::nullopt;
  return parse(*text, settings.get("HOME"));
}

std::vector<EnvPair> parse_env_file(std::string_view text) {
  std::vector<EnvPair> pairs;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto pair = parse_env_line(line)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace fleet
