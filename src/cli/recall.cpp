// `recall <message_id>`: takes back one of the app's own messages, within
// the time the tenant allows, and notes it on the message's row in the store
// so that `recent` shows it recalled.
#include <fmt/format.h>

#include <cstdio>

#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/message_calls.h"
#include "cli/verbs.h"
#include "store/messages.h"

namespace cli {

namespace {

constexpr std::string_view kRecallUsage = "usage: lark recall <message_id>";

// Notes the recall on the row of an own message the store holds. A store
// that does not exist yet is not made for it.
base::Status record_recall(const fleet::Settings& settings, const std::string& message_id) {
  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  if (!store::store_present(*path)) return {};
  auto db = store::open_messages(*path);
  if (!db) return base::fail(db.error());
  const auto marked =
      store::mark_recalled(*db, message_id, static_cast<std::int64_t>(store::now_secs()));
  if (!marked) return base::fail(marked.error());
  return {};
}

}  // namespace

Outcome recall_verb(const Arguments& args, const fleet::Settings& settings) {
  const auto& words = args.positionals();
  if (words.size() != 1) return base::fail(std::string(kRecallUsage));
  const std::string& message_id = words[0];
  if (auto checked = check_message_id("the message", message_id); !checked) {
    return base::fail(checked.error());
  }
  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const lark::LarkChannel& door = *channel;
  const std::function<channel::Async<base::Result<void, channel::Error>>()> call = [&] {
    return door.recall(message_id);
  };
  const auto done = retrying_on_rate_limit(runtime, call);
  if (!done) return base::fail(done.error().render());
  fmt::print(stdout, "recalled {}\n", message_id);
  std::fflush(stdout);
  if (auto recorded = record_recall(settings, message_id); !recorded) {
    return base::fail("recalled, but not recorded locally: " + recorded.error());
  }
  return std::uint8_t{0};
}

}  // namespace cli
