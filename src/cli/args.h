// What every verb shares: its argument list, its outcome, its flags, and the
// argument readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fleet/settings.h"

namespace cli {

// The log target of the command line.
inline constexpr std::string_view kTarget = "orvex_lark";

using Args = std::vector<std::string>;

// An exit status, or an error message that the entry prints after
// "orvex-lark: " before exiting with status 1.
using Outcome = base::Result<std::uint8_t>;

// One of a verb's flags; `takes_value` flags take the word after them along.
struct Flag {
  std::string_view name;
  bool takes_value = false;
};

// Refuses, before the verb does anything, a word that begins with `--`, is
// longer than two characters, comes before a bare `--` and is none of the
// verb's flags: a mistyped flag must not be read as a text or ignored while
// the verb goes on (`inbox --peak` would claim what it prints).
base::Status check_flags(std::string_view verb, std::span<const Flag> flags, const Args& args);

// The positional arguments: `--` makes the rest positional; other words
// longer than two characters that begin with `--` are options and are
// dropped, and `--role`, `--name`, `--reply-to` and `--out` take the word
// after them along.
std::vector<std::string> positionals(const Args& args);

// The word after the first exact `name`, unless it is missing or begins
// with `--`.
std::optional<std::string> flag_value(const Args& args, std::string_view name);

// A presence flag: on when some argument equals it exactly.
bool has_flag(const Args& args, std::string_view flag);

}  // namespace cli
