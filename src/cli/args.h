// What every verb shares: its outcome, its flags, and its arguments as the
// verb table read them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fleet/settings.h"

namespace cli {

// The log target of the command line.
inline constexpr std::string_view kTarget = "orvex_lark";

// The words of a command line after the program name.
using Args = std::vector<std::string>;

// An exit status, or an error message that the entry prints after
// "orvex-lark: " before exiting with status 1.
using Outcome = base::Result<std::uint8_t>;

// One of a verb's flags; `takes_value` flags take the word after them along.
struct Flag {
  std::string_view name;
  bool takes_value = false;
};

// Every verb understands it, without listing it among its flags.
inline constexpr std::string_view kHelpFlag = "--help";

// A verb's arguments, read once by its flags, so that no verb looks at the
// words themselves: a word after a bare `--`, or the value of a flag, is
// never taken for a flag.
class Arguments {
 public:
  // Reads the words after the verb word in one pass. The first bare `--` is
  // dropped and makes every later word positional. Before it, a word longer
  // than two characters that begins with `--` must be one of `flags` (or
  // --help). A flag that takes a value takes the next word along unless it
  // is one of those flags; taken, a word that begins with `--` leaves the
  // flag without a value. Every other word, `-` and `-x` included, is
  // positional.
  // An unknown flag is refused, naming the verb's flags: a mistyped flag
  // must not be read as a text or ignored while the verb goes on
  // (`inbox --peak` would claim what it prints).
  static base::Result<Arguments> parse(std::string_view verb, std::span<const Flag> flags,
                                       const Args& words);

  // The positional arguments, in order.
  const std::vector<std::string>& positionals() const { return positionals_; }

  // Whether the flag was given (once or more).
  bool has(std::string_view flag) const;

  // How many times the flag was given.
  std::size_t count(std::string_view flag) const;

  // The value of the first occurrence of `flag`: nothing when the flag is
  // absent, is the last word, or the word after it begins with `--`.
  std::optional<std::string> value(std::string_view flag) const;

  // The values of every occurrence of `flag`, in order (an occurrence
  // without a value gives nothing).
  std::vector<std::string> values(std::string_view flag) const;

 private:
  std::vector<std::string> positionals_;
  // Each flag given, in order, with its value when it takes one.
  std::vector<std::pair<std::string, std::optional<std::string>>> flags_;
};

}  // namespace cli
