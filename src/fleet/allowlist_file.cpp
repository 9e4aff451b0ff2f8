/*
 * Ties the allowlist to its file under the fleet home: finding it, reading it and replacing it.
 * `allowlist_checked` hands every failure but a missing file to the caller, while `allowlist` logs
 * it and goes on with nobody allowed. Code that means to write the list back needs the first, or
 * it could replace a damaged file with an empty list.
 */
#include "fleet/allowlist_file.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "fleet/home.h"

namespace fleet {

namespace {

// The command line's log target: these warnings are the verbs' own.
constexpr std::string_view kTarget = "orvex_lark";

}  // namespace

bool valid_open_id(std::string_view text) {
  constexpr std::string_view kPrefix = "ou_";
  // At least one character must follow the prefix, so "ou_" alone fails.
  if (text.size() < kPrefix.size() + 1 || !text.starts_with(kPrefix)) return false;
  for (const char c : text.substr(kPrefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

base::Result<std::filesystem::path> allowlist_path(const fleet::Settings& settings) {
  auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(std::move(home).error());
  return *home / kAllowlistFile;
}

base::Result<fleet::Allowlist> allowlist_checked(const fleet::Settings& settings) {
  const auto path = allowlist_path(settings);
  if (!path) return base::fail(path.error());
  const auto text = base::read_utf8_file(*path);
  // Must come before the general failure test below, which would otherwise report a file not yet
  // created as unreadable.
  if (!text && text.error().missing) return fleet::Allowlist{};
  if (!text)
    return base::fail(fmt::format("{} is unreadable ({})", path->string(), text.error().text));
  auto list = fleet::Allowlist::parse(*text);
  if (!list) return base::fail(fmt::format("{} is unreadable ({})", path->string(), list.error()));
  return list;
}

fleet::Allowlist allowlist(const fleet::Settings& settings) {
  auto list = allowlist_checked(settings);
  if (list) return std::move(list).value();
  base::log::warn(kTarget, "{} — refusing everybody", list.error());
  return {};
}

base::Status write_allowlist(const std::filesystem::path& path, const fleet::Allowlist& list) {
  // The temporary file is made beside the target, so the directory has to exist first.
  if (auto made = base::create_parent_dirs(path); !made) {
    return base::fail(fmt::format("creating {}: {}", path.parent_path().string(), made.error()));
  }
  if (auto written = base::replace_file(path, list.to_json() + "\n"); !written) {
    return base::fail(fmt::format("writing {}: {}", path.string(), written.error()));
  }
  return {};
}

}  // namespace fleet
