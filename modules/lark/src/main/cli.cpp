/*
 * Scans the argument list for the verbs without changing it. flag_value and has_flag compare whole
 * words, so "--role=owner" does not match "--role".
 */
#include "modules/lark/src/main/cli.h"

#include <algorithm>

namespace front {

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
      // As the last word this merely steps past the end, and the loop stops.
      if (word == "--role" || word == "--name") ++i;  // its value goes with it
    } else {
      out.push_back(word);
    }
  }
  return out;
}

std::optional<std::string> flag_value(const Args& args, std::string_view name) {
  const auto at = std::find(args.begin(), args.end(), name);
  // The end checks must come first, since they guard the dereference of at + 1.
  if (at == args.end() || at + 1 == args.end() || (at + 1)->starts_with("--")) {
    return std::nullopt;
  }
  return *(at + 1);
}

bool has_flag(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace front
