// `send <to> "<text>"`: one text message as the app, with the first-contact
// disclosure when the conversation is due one, recorded as an own send.
#include <fmt/format.h>

#include <cstdio>

#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/verbs.h"
#include "fleet/disclosure.h"
#include "fleet/home.h"
#include "store/messages.h"

namespace cli {

namespace {

channel::Outbound outbound_to(const std::string& to, std::string text) {
  channel::Outbound message;
  message.body = channel::Text{std::move(text)};
  message.to.id = to;
  message.to.is_group = to.starts_with("oc_");
  return message;
}

// The own send as the store keeps it: from the app, marked as ours.
channel::Inbound own_send(const std::string& identity, const std::string& to,
                          const channel::Sent& receipt, std::string text) {
  channel::Inbound record;
  record.body = channel::Text{std::move(text)};
  record.from.id = identity;
  record.platform_id = receipt.message_id.empty() ? fmt::format("{}:sent-{}", to, store::now_secs())
                                                  : receipt.message_id;
  record.at = static_cast<std::int64_t>(store::now_secs());
  record.from_me = true;
  return record;
}

base::Status record_own_send(const fleet::Settings& settings, const channel::Inbound& record) {
  auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  auto db = store::open_messages(*path);
  if (!db) return base::fail(db.error());
  auto stored = store::store_message(*db, record);
  if (!stored) return base::fail(stored.error());
  return {};
}

}  // namespace

Outcome send_verb(const Args& args, const fleet::Settings& settings) {
  const auto words = positionals(args);
  if (words.size() < 2) return base::fail("usage: lark send <to> \"<text>\"");
  const std::string& to = words[0];

  const auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(home.error());
  const auto ledger_dir = *home / "config";
  const std::string contact = "lark:" + to;

  auto enforced = fleet::enforce(ledger_dir, contact, words[1]);
  if (enforced.disclosed) std::fputs("disclosure prepended (first contact in 24h)\n", stderr);

  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings);
  if (!channel) return base::fail(channel.error());
  const std::string identity = channel->describe().identity;
  const channel::Outbound message = outbound_to(to, enforced.text);
  const auto sent = runtime.block_on(channel->send(message));
  if (!sent) return base::fail(sent.error().render());

  (void)fleet::record(ledger_dir, contact);  // a lost entry only repeats the disclosure
  fmt::print(stdout, "delivered {}\n", sent->message_id);
  std::fflush(stdout);

  if (auto recorded = record_own_send(settings, own_send(identity, to, *sent, enforced.text));
      !recorded) {
    return base::fail(recorded.error());
  }
  return std::uint8_t{0};
}

}  // namespace cli
