/*
 * Splits a verb's words into positionals and flags in one pass from left to right, then answers
 * lookups on the result. All judging happens in `parse`, which stops at the first unknown flag.
 * The lookups compare whole names and scan the flags in the order given, repeats included, so the
 * first occurrence can be told from later ones.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <algorithm>

namespace cli {

namespace {

// The pointer leads into the caller's flags and is valid only as long as they are; null means no
// match.
const Flag* find_flag(std::span<const Flag> flags, std::string_view word) {
  const auto at =
      std::find_if(flags.begin(), flags.end(), [&](const Flag& flag) { return flag.name == word; });
  return at == flags.end() ? nullptr : &*at;
}

// One of the verb's flags, or --help.
bool is_flag(std::span<const Flag> flags, std::string_view word) {
  return word == kHelpFlag || find_flag(flags, word) != nullptr;
}

std::string flag_list(std::span<const Flag> flags) {
  if (flags.empty()) return "it has no flags";
  std::string out = "its flags:";
  for (const Flag& flag : flags) {
    // The text ends in a colon only before the first name, which gives "its flags: --role,
    // --name".
    out += out.back() == ':' ? " " : ", ";
    out += flag.name;
  }
  return out;
}

}  // namespace

base::Result<Arguments> Arguments::parse(std::string_view verb, std::span<const Flag> flags,
                                         const Args& words) {
  Arguments parsed;
  bool rest_is_positional = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested first, so that after a bare `--` even another `--` or `--help` is positional: `b --
    // -- a` yields b, --, a.
    if (rest_is_positional || !word.starts_with("--")) {
      parsed.positionals_.push_back(word);
    } else if (word == "--") {
      rest_is_positional = true;
    } else if (word == kHelpFlag) {
      parsed.flags_.emplace_back(word, std::nullopt);
    } else if (const Flag* flag = find_flag(flags, word); flag == nullptr) {
      return base::fail(fmt::format("unknown flag {} for {} ({})", word, verb, flag_list(flags)));
    } else if (!flag->takes_value) {
      parsed.flags_.emplace_back(word, std::nullopt);
    } else {
      // The next word goes with the flag, unless it is another of the
      // verb's flags (`--role --name x` names x). One that begins with `--`
      // is no value, though: `--role --contact` has no role.
      std::optional<std::string> value;
      if (i + 1 < words.size() && !is_flag(flags, words[i + 1])) {
        // The index moves on even when the word is not kept as a value; otherwise the next turn
        // would refuse it as an unknown flag. A bare `--` is used up here as well, so `--role --
        // a` leaves a as positional and flags are still read after it.
        const std::string& next = words[++i];
        if (!next.starts_with("--")) value = next;
      }
      parsed.flags_.emplace_back(word, std::move(value));
    }
  }
  return parsed;
}

bool Arguments::has(std::string_view flag) const {
  return std::any_of(flags_.begin(), flags_.end(),
                     [&](const auto& given) { return given.first == flag; });
}

std::size_t Arguments::count(std::string_view flag) const {
  return static_cast<std::size_t>(std::count_if(
      flags_.begin(), flags_.end(), [&](const auto& given) { return given.first == flag; }));
}

std::optional<std::string> Arguments::value(std::string_view flag) const {
  const auto at = std::find_if(flags_.begin(), flags_.end(),
                               [&](const auto& given) { return given.first == flag; });
  if (at == flags_.end()) return std::nullopt;
  // Empty also when the first occurrence has no value, even if a later one has. Callers use `has`
  // to tell that from an absent flag.
  return at->second;
}

std::vector<std::string> Arguments::values(std::string_view flag) const {
  std::vector<std::string> found;
  for (const auto& [name, value] : flags_) {
    if (name == flag && value) found.push_back(*value);
  }
  return found;
}

}  // namespace cli
