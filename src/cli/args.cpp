#include "cli/args.h"

#include <fmt/format.h>

#include <algorithm>

namespace cli {

namespace {

const Flag* find_flag(std::span<const Flag> flags, std::string_view word) {
  const auto at =
      std::find_if(flags.begin(), flags.end(), [&](const Flag& flag) { return flag.name == word; });
  return at == flags.end() ? nullptr : &*at;
}

std::string flag_list(std::span<const Flag> flags) {
  if (flags.empty()) return "it has no flags";
  std::string out = "its flags:";
  for (const Flag& flag : flags) {
    out += out.back() == ':' ? " " : ", ";
    out += flag.name;
  }
  return out;
}

}  // namespace

base::Status check_flags(std::string_view verb, std::span<const Flag> flags, const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() <= 2 || !word.starts_with("--")) continue;
    const Flag* flag = find_flag(flags, word);
    if (flag == nullptr) {
      return base::fail(fmt::format("unknown flag {} for {} ({})", word, verb, flag_list(flags)));
    }
    if (flag->takes_value) ++i;
  }
  return {};
}

std::vector<std::string> positionals(const Args& args) {
  std::vector<std::string> out;
  bool rest_is_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (rest_is_positional) {
      out.push_back(word);
    } else if (word == "--") {
      rest_is_positional = true;
    } else if (word.size() > 2 && word.starts_with("--")) {
      if (word == "--role" || word == "--name" || word == "--reply-to" || word == "--out") {
        ++i;  // its value goes with it
      }
    } else {
      out.push_back(word);
    }
  }
  return out;
}

std::optional<std::string> flag_value(const Args& args, std::string_view name) {
  const auto at = std::find(args.begin(), args.end(), name);
  if (at == args.end() || at + 1 == args.end() || (at + 1)->starts_with("--")) {
    return std::nullopt;
  }
  return *(at + 1);
}

bool has_flag(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace cli
