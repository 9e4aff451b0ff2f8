// `send <to> <text>`: a message as the app, with the first-contact
// disclosure when the conversation is due one, each part recorded as an own
// send. The text may come from standard input, answer a message (in its
// thread), be rendered as markdown, and be split into numbered parts when it
// is over the platform's size limit.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/unsettled_send.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "fleet/disclosure.h"
#include "fleet/home.h"
#include "lark/wire/ids.h"
#include "lark/wire/outbound.h"
#include "lark/wire/split.h"
#include "store/messages.h"

namespace cli {

namespace {

// A rate-limited request is tried this many times in all.
constexpr int kRateLimitTries = 3;

struct Request {
  std::string to;
  std::string text;
  std::optional<std::string> reply_to;
  bool in_thread = false;
  bool markdown = false;
  bool json = false;
};

// The length of a uuid in its usual text form.
constexpr std::size_t kUuidLength = 36;

// A fresh random uuid (version 4). The platform applies a request with a
// given uuid at most once an hour, so retrying with it never posts twice.
std::string fresh_uuid() {
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

// The message from standard input: UTF-8, with the line breaks a pipe
// leaves at its end removed.
base::Result<std::string> read_stdin_text() {
  auto read = base::read_fd(STDIN_FILENO);
  if (!read) return base::fail("reading standard input: " + read.error().text);
  std::string text = std::move(*read);
  if (!base::valid_utf8(text)) return base::fail("standard input is not UTF-8 text; nothing sent");
  while (text.ends_with('\n') || text.ends_with('\r'))
    text.pop_back();
  if (base::trim(text).empty()) return base::fail("standard input is empty; nothing sent");
  return text;
}

bool valid_message_id(std::string_view id) {
  return id.starts_with("om_") && lark::path_safe_id(id);
}

base::Result<Request> read_request(const Arguments& args) {
  const auto& words = args.positionals();
  if (words.size() < 2) return base::fail("usage: lark send <to> \"<text>\"");
  Request request;
  request.to = words[0];
  request.text = words[1];
  request.markdown = args.has("--markdown");
  request.json = args.has("--json");
  request.in_thread = args.has("--thread");
  if (args.has("--reply-to")) {
    request.reply_to = args.value("--reply-to");
    if (!request.reply_to)
      return base::fail("--reply-to needs the id of the message to answer (om_…)");
    if (!valid_message_id(*request.reply_to)) {
      return base::fail(fmt::format(
          "--reply-to {}: not a message id (om_ followed by letters, digits, '_' or '-')",
          fleet::safe_display(*request.reply_to)));
    }
  }
  if (request.in_thread && !request.reply_to) {
    return base::fail("--thread answers in the thread of a message: give it with --reply-to");
  }
  if (request.text == "-") {
    auto text = read_stdin_text();
    if (!text) return base::fail(text.error());
    request.text = std::move(*text);
  }
  return request;
}

channel::Outbound outbound_to(const Request& request, std::string text, std::string uuid) {
  channel::Outbound message;
  message.body = channel::Text{std::move(text)};
  message.to.id = request.to;
  message.to.is_group = request.to.starts_with("oc_");
  message.idempotency_key = std::move(uuid);
  message.reply_to = request.reply_to;
  message.in_thread = request.in_thread;
  message.markdown = request.markdown;
  return message;
}

// The own send as the store keeps it: from the app, marked as ours. Without
// a platform id, each part still gets a key of its own.
channel::Inbound own_send(const std::string& identity, const Request& request,
                          const channel::Sent& receipt, std::string text, std::size_t part,
                          std::size_t parts) {
  channel::Inbound record;
  record.body = channel::Text{std::move(text)};
  record.from.id = identity;
  if (!receipt.message_id.empty()) {
    record.platform_id = receipt.message_id;
  } else if (parts == 1) {
    record.platform_id = fmt::format("{}:sent-{}", request.to, store::now_secs());
  } else {
    record.platform_id = fmt::format("{}:sent-{}.{}", request.to, store::now_secs(), part);
  }
  record.at = static_cast<std::int64_t>(store::now_secs());
  record.from_me = true;
  record.type = request.markdown ? "post" : "text";
  record.reply_to = request.reply_to;
  record.thread = receipt.thread;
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

// Sends one part, waiting and trying again with the same uuid while the
// platform says it is over its rate limit.
base::Result<channel::Sent, channel::Error> send_with_retries(
    channel::CurrentThreadRuntime& runtime, const lark::LarkChannel& channel,
    const channel::Outbound& message) {
  for (int attempt = 1;; ++attempt) {
    auto sent = runtime.block_on(channel.send(message));
    if (sent || !sent.error().retry_after_secs || attempt == kRateLimitTries) return sent;
    const int wait = *sent.error().retry_after_secs;
    fmt::print(stderr, "rate-limited by the platform; retrying in {}s\n", wait);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

// The parts the text goes out as, the disclosure (when due) in front of the
// first.
struct Plan {
  std::vector<std::string> parts;
  bool disclosed = false;
};

// `disclose` repeats the choice of an earlier run of the same command, so
// that its parts come out the same; without it the ledger decides.
Plan plan_parts(const Request& request, const std::filesystem::path& ledger_dir,
                const std::string& contact, std::optional<bool> disclose) {
  const auto prefix = !disclose   ? fleet::disclosure_prefix(ledger_dir, contact)
                      : *disclose ? std::optional(fleet::disclosure_block())
                                  : std::nullopt;
  const std::size_t reserve = prefix ? lark::twice_encoded_size(*prefix) : 0;
  // Only the length of the uuid counts towards the size of a request.
  const auto budget = lark::text_budget(outbound_to(request, "", std::string(kUuidLength, '0')));
  const auto format = request.markdown ? lark::MessageFormat::markdown : lark::MessageFormat::text;
  Plan plan{lark::split_message(request.text, format, budget, reserve), prefix.has_value()};
  if (prefix) plan.parts.front().insert(0, *prefix);
  return plan;
}

// What a failure part-way adds about the parts that went out but are not
// in the store.
std::string not_recorded_note(const std::vector<std::string>& unrecorded) {
  if (unrecorded.empty()) return "";
  return fmt::format("; not recorded locally: {}", fmt::join(unrecorded, "; "));
}

void report(const Request& request, const channel::Sent& sent, std::size_t part, std::size_t parts,
            bool disclosed) {
  if (request.json) {
    const nlohmann::ordered_json line = {{"message_id", sent.message_id},
                                         {"part", part},
                                         {"parts", parts},
                                         {"disclosed", disclosed}};
    fmt::print(stdout, "{}\n", line.dump());
  } else if (parts == 1) {
    fmt::print(stdout, "delivered {}\n", sent.message_id);
  } else {
    fmt::print(stdout, "delivered {} (part {}/{})\n", sent.message_id, part, parts);
  }
  std::fflush(stdout);
}

// Keeps the note of the uuids after a failed part whose delivery is unknown,
// or while an earlier run's still is, and says what running the command
// again does.
std::string after_failure(const UnsettledSend& unsettled, const channel::Error& error,
                          bool disclosed) {
  if (!error.delivery_unknown && !unsettled.earlier()) return "";
  if (auto kept = unsettled.keep(disclosed); !kept) {
    return "; running the same command again may post it twice: " + kept.error();
  }
  if (!error.delivery_unknown) return "";
  return "; running the same command again within the hour is safe";
}

}  // namespace

Outcome send_verb(const Arguments& args, const fleet::Settings& settings) {
  auto request = read_request(args);
  if (!request) return base::fail(request.error());

  const auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(home.error());
  const auto ledger_dir = *home / "config";
  const std::string contact = "lark:" + request->to;

  // A run whose delivery stayed unknown left its uuids: the same command
  // within the hour sends with them again.
  auto unsettled = UnsettledSend::find(
      *home / "var/lark/unsettled",
      UnsettledSend::key_of({request->to, request->reply_to.value_or(""),
                             request->in_thread ? "thread" : "",
                             request->markdown ? "markdown" : "", request->text}),
      store::now_secs());
  const Plan plan = plan_parts(*request, ledger_dir, contact, unsettled.disclosed());
  if (plan.disclosed) std::fputs("disclosure prepended (first contact in 24h)\n", stderr);

  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const std::string identity = channel->describe().identity;

  std::vector<std::string> delivered;
  std::vector<std::string> unrecorded;
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const auto sent = send_with_retries(
        runtime, *channel, outbound_to(*request, plan.parts[i], unsettled.uuid(i, fresh_uuid())));
    if (!sent) {
      const std::string again = after_failure(unsettled, sent.error(), plan.disclosed);
      if (delivered.empty()) return base::fail(sent.error().render() + again);
      return base::fail(fmt::format(
          "part {} of {} failed: {} — parts 1 to {} were delivered ({}){}{}", i + 1,
          plan.parts.size(), sent.error().render(), i, fmt::join(delivered, ", "),
          not_recorded_note(unrecorded), again));
    }
    // A lost entry only repeats the disclosure.
    if (i == 0) (void)fleet::record(ledger_dir, contact);
    delivered.push_back(sent->message_id);
    report(*request, *sent, i + 1, plan.parts.size(), i == 0 && plan.disclosed);

    // A part the store would not take is already with the recipient: the
    // rest of the text still goes, and the gap is named at the end.
    const auto record =
        own_send(identity, *request, *sent, plan.parts[i], i + 1, plan.parts.size());
    if (auto recorded = record_own_send(settings, record); !recorded) {
      unrecorded.push_back(plan.parts.size() == 1
                               ? fmt::format("{} ({})", sent->message_id, recorded.error())
                               : fmt::format("part {} of {}, {} ({})", i + 1, plan.parts.size(),
                                             sent->message_id, recorded.error()));
    }
  }
  unsettled.settle();
  if (!unrecorded.empty()) {
    return base::fail(
        fmt::format("delivered, but not recorded locally: {}", fmt::join(unrecorded, "; ")));
  }
  return std::uint8_t{0};
}

}  // namespace cli
