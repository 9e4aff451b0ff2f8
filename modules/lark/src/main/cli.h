// What every verb shares: its argument list, its outcome, and the two
// argument readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace front {

// The log target of the command-line front.
inline constexpr std::string_view kTarget = "orvex_lark";

using Args = std::vector<std::string>;

// An exit status, or an error message that the entry prints after
// "orvex-lark: " before exiting with status 1.
using Outcome = base::Result<std::uint8_t>;

// The positional arguments: `--` makes the rest positional; other words
// longer than two characters that begin with `--` are options and are
// dropped, and `--role` and `--name` take the word after them along.
std::vector<std::string> positionals(const Args& args);

// The word after the first exact `name`, unless it is missing or begins
// with `--`.
std::optional<std::string> flag_value(const Args& args, std::string_view name);

// A presence flag: on when some argument equals it exactly.
bool has_flag(const Args& args, std::string_view flag);

}  // namespace front
