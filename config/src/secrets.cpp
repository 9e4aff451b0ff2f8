/*
 * Finds the secrets configuration, follows it to an env file and copies that file's settings into
 * the process environment. apply_to_process_env drives the chain: load reads the file at
 * config_path and hands its text to parse, then parse_env_file splits the env file into pairs. A
 * missing or unusable step ends the chain silently, with the environment unchanged.
 */
#include "config/src/secrets.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/src/files.h"
#include "base/src/text.h"
#include "config/src/home.h"

namespace config {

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

// The whole line is trimmed first, so a value loses trailing blanks but keeps leading ones: "C =
// spaced" gives key "C" and value " spaced". Quotes and a later # stay in the value.
std::optional<EnvPair> parse_env_line(std::string_view line) {
  line = base::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  constexpr std::string_view kExport = "export ";
  if (line.starts_with(kExport)) line = base::trim_start(line.substr(kExport.size()));
  // Only the first = splits, so "F=x=y" gives "x=y".
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = base::trim(line.substr(0, eq));
  if (!valid_key(key)) return std::nullopt;
  return EnvPair{std::string(key), std::string(line.substr(eq + 1))};
}

}  // namespace

std::optional<fs::path> config_path() {
  const auto explicit_config = env_var("ORVEX_SECRETS_CONFIG");
  if (explicit_config && !explicit_config->empty()) return fs::path(*explicit_config);
  if (const auto home = home_base_for_init()) return *home / "config" / "secrets.json";
  return std::nullopt;
}

std::optional<fs::path> parse(std::string_view text) {
  // Malformed text yields a discarded value rather than an exception, and the is_object check
  // below then rejects it.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto member = doc.find("env_file");
  if (member == doc.end() || !member->is_string()) return std::nullopt;
  const auto& raw = member->get_ref<const std::string&>();
  const auto value = base::trim(raw);
  if (value.empty()) return std::nullopt;
  if (value.starts_with("~/")) {
    // substr(2) drops the slash too; appending "/x" would replace HOME instead of extending it.
    // Without HOME the path keeps its literal "~/".
    if (const auto home = env_var("HOME")) return fs::path(*home) / value.substr(2);
  }
  return fs::path(value);
}

std::optional<fs::path> load() {
  const auto path = config_path();
  if (!path) return std::nullopt;
  const auto text = base::read_utf8_file(*path);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::vector<EnvPair> parse_env_file(std::string_view text) {
  std::vector<EnvPair> pairs;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    // Without the npos case, newline + 1 would wrap to 0 and the loop would never end on a last
    // line that has no newline.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto pair = parse_env_line(line)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

void apply_to_process_env() {
  const auto env_file = load();
  if (!env_file) return;
  const auto text = base::read_utf8_file(*env_file);
  if (!text) return;
  for (const auto& [key, value] : parse_env_file(*text)) {
    // A variable set to the empty string counts as present. Since earlier lines are already
    // applied, this also makes the first of two duplicate keys win.
    if (std::getenv(key.c_str()) != nullptr) continue;
    // The environment cannot hold a value with a NUL in it; skip that one
    // setting and keep the rest.
    if (value.find('\0') != std::string::npos) continue;
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace config
