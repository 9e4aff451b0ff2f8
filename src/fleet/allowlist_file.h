// The allowlist file, config/lark-allow.json under the fleet home: the open
// id rule, and the reads and write every verb goes through.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "fleet/allowlist.h"
#include "fleet/settings.h"

namespace fleet {

// The file's place relative to the fleet home.
inline constexpr std::string_view kAllowlistFile = "config/lark-allow.json";

// Whether `text` has the shape of a platform-assigned open id: "ou_" and
// then one or more ASCII letters and digits.
bool valid_open_id(std::string_view text);

// config/lark-allow.json under the fleet home.
base::Result<std::filesystem::path> allowlist_path(const fleet::Settings& settings);

// The list as the file holds it. A missing file is an empty list; one that
// cannot be read, is not UTF-8 or does not parse is an error, never an empty
// list, so that no verb writes back or drains on a list it could not see.
base::Result<fleet::Allowlist> allowlist_checked(const fleet::Settings& settings);

// The list, or an empty one (after a warning) when the file does not parse:
// a broken list lets nobody in.
fleet::Allowlist allowlist(const fleet::Settings& settings);

// Replaces the file with the list. The new text goes to a temporary file
// beside it that is then renamed over it, so that neither a crash nor a full
// disk can leave half a list behind.
base::Status write_allowlist(const std::filesystem::path& path, const fleet::Allowlist& list);

}  // namespace fleet
