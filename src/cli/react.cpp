// `react <message_id> <emoji> [--remove] [--json]`: the app's reaction on a
// message, added, or taken back (only the app's own, of that type). The
// emoji type is checked before any request, a near miss with the name it
// was probably meant to be.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/message_calls.h"
#include "cli/verbs.h"
#include "lark/wire/emoji.h"

namespace cli {

namespace {

constexpr std::string_view kReactUsage =
    "usage: lark react <message_id> <emoji> [--remove] [--json]";

struct ReactRequest {
  std::string message_id;
  std::string emoji;
  bool remove = false;
  bool json = false;
};

base::Result<ReactRequest> read_react_arguments(const Arguments& args) {
  const auto& words = args.positionals();
  if (words.size() != 2) return base::fail(std::string(kReactUsage));
  ReactRequest reaction{words[0], words[1], args.has("--remove"), args.has("--json")};
  if (auto checked = check_message_id("the message", reaction.message_id); !checked) {
    return base::fail(checked.error());
  }
  if (auto checked = lark::check_emoji_type(reaction.emoji); !checked) {
    return base::fail(checked.error());
  }
  return reaction;
}

void report_reaction(const ReactRequest& reaction, const std::string& reaction_id) {
  if (reaction.json) {
    const nlohmann::ordered_json line = {{"message_id", reaction.message_id},
                                         {"emoji", reaction.emoji},
                                         {"reaction_id", reaction_id},
                                         {"removed", reaction.remove}};
    fmt::print(stdout, "{}\n", line.dump());
  } else if (reaction.remove) {
    fmt::print(stdout, "removed {} from {} (reaction {})\n", reaction.emoji, reaction.message_id,
               reaction_id);
  } else {
    fmt::print(stdout, "reacted {} to {} (reaction {})\n", reaction.emoji, reaction.message_id,
               reaction_id);
  }
}

}  // namespace

Outcome react_verb(const Arguments& args, const fleet::Settings& settings) {
  const auto reaction = read_react_arguments(args);
  if (!reaction) return base::fail(reaction.error());
  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const lark::LarkChannel& door = *channel;
  const std::function<channel::Async<base::Result<std::string, channel::Error>>()> call = [&] {
    return reaction->remove ? door.remove_reaction(reaction->message_id, reaction->emoji)
                            : door.react(reaction->message_id, reaction->emoji);
  };
  const auto done = retrying_on_rate_limit(runtime, call);
  if (!done) return base::fail(done.error().render());
  report_reaction(*reaction, *done);
  return std::uint8_t{0};
}

}  // namespace cli
