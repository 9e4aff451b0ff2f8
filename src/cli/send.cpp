// `send <to> <text>`: a message as the app, with the first-contact
// disclosure when the conversation is due one, each part recorded as an own
// send. The text may come from standard input, answer a message (in its
// thread), be rendered as markdown, and be split into numbered parts when it
// is over the platform's size limit. It may carry one image or file, checked
// on disk and uploaded before any message goes: an image under the text in
// one rich-text message, a file in a message of its own after the text.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "channel/runtime.h"
#include "cli/attachment.h"
#include "cli/credentials.h"
#include "cli/message_calls.h"
#include "cli/unsettled_send.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "fleet/disclosure.h"
#include "fleet/home.h"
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
  std::optional<AttachmentFile> attachment;  // --image or --file
};

// The length of a uuid in its usual text form.
constexpr std::size_t kUuidLength = 36;

// Room kept for an image key in a post; the platform's are about 50
// characters.
constexpr std::size_t kKeyRoom = 128;

// A fresh random uuid (version 4). The platform applies a request with a
// given uuid at most once an hour, so retrying with it never posts twice.
std::string fresh_uuid() {
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

base::Result<Request> read_request(const Arguments& args) {
  const auto& words = args.positionals();
  // With an image or a file the text is optional.
  const bool attaching = args.has("--image") || args.has("--file");
  if (words.empty() || (words.size() < 2 && !attaching)) {
    return base::fail(attaching ? "usage: lark send <to> --image|--file <path> [\"<text>\"]"
                                : "usage: lark send <to> \"<text>\"");
  }
  Request request;
  request.to = words[0];
  request.text = words.size() > 1 ? words[1] : "";
  request.markdown = args.has("--markdown");
  request.json = args.has("--json");
  request.in_thread = args.has("--thread");
  if (args.has("--reply-to")) {
    request.reply_to = args.value("--reply-to");
    if (!request.reply_to)
      return base::fail("--reply-to needs the id of the message to answer (om_…)");
    if (!is_message_id(*request.reply_to)) {
      return base::fail(fmt::format(
          "--reply-to {}: not a message id (om_ followed by letters, digits, '_' or '-')",
          fleet::safe_display(*request.reply_to)));
    }
  }
  if (request.in_thread && !request.reply_to) {
    return base::fail("--thread answers in the thread of a message: give it with --reply-to");
  }
  auto attachment = read_attachment(args);
  if (!attachment) return base::fail(attachment.error());
  request.attachment = std::move(*attachment);
  if (request.text == "-") {
    auto text = read_new_text_from_stdin();
    if (!text) return base::fail(text.error() + "; nothing sent");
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

// The same, carrying the uploaded attachment.
channel::Outbound carrying(channel::Outbound message, const channel::Attachment& attachment) {
  message.attachment = attachment;
  return message;
}

// How the store shows an attachment of an own send, as it shows a received
// one's.
std::string attachment_line(const channel::Attachment& attachment, std::uint64_t seconds) {
  if (attachment.kind == "image") return fmt::format("[image {}]", attachment.key);
  if (attachment.kind == "audio") return fmt::format("[audio {}s {}]", seconds, attachment.key);
  return fmt::format("[file {} {}]", attachment.name.value_or(""), attachment.key);
}

// The own send as the store keeps it: from the app, marked as ours. Without
// a platform id, each part still gets a key of its own.
channel::Inbound own_send(const std::string& identity, const Request& request,
                          const channel::Sent& receipt, const channel::Outbound& message,
                          std::string text, std::size_t part, std::size_t parts) {
  channel::Inbound record;
  record.type = std::string(lark::msg_type_of(message, text));
  if (message.attachment) {
    const auto& file = request.attachment;
    const std::uint64_t seconds =
        file && file->fields.duration_ms ? *file->fields.duration_ms / 1000 : 0;
    const std::string line = attachment_line(*message.attachment, seconds);
    text = text.empty() ? line : text + "\n" + line;
    record.attachments = {*message.attachment};
  }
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
  auto shape = outbound_to(request, "", std::string(kUuidLength, '0'));
  // An image goes under the last part, in a post: its key (of a length no
  // real key reaches) counts towards that part's size.
  if (request.attachment && request.attachment->message_kind == "image") {
    shape = carrying(std::move(shape), {"image", std::string(kKeyRoom, 'k'), std::nullopt});
  }
  const auto budget = lark::text_budget(shape);
  const auto format = request.markdown ? lark::MessageFormat::markdown : lark::MessageFormat::text;
  // An attachment sent without words goes alone, or under the disclosure.
  if (request.text.empty() && request.attachment) {
    Plan plan{{}, prefix.has_value()};
    if (prefix) plan.parts.push_back(std::string(base::trim(*prefix)));
    return plan;
  }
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
            bool disclosed, const channel::Outbound& message) {
  if (request.json) {
    nlohmann::ordered_json line = {{"message_id", sent.message_id},
                                   {"part", part},
                                   {"parts", parts},
                                   {"disclosed", disclosed}};
    if (message.attachment) {
      line[message.attachment->kind == "image" ? "image_key" : "file_key"] =
          message.attachment->key;
    }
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

// Uploads the attachment, streamed from disk, waiting and trying again while
// the platform says it is over its rate limit.
base::Result<std::string, channel::Error> upload_with_retries(
    channel::CurrentThreadRuntime& runtime, const lark::LarkChannel& channel,
    const AttachmentFile& file) {
  auto source = FileSource::open(file, ::isatty(STDERR_FILENO) == 1);
  if (!source) return base::fail(channel::Error::other(source.error()));
  for (int attempt = 1;; ++attempt) {
    if (auto rewound = source->rewind(); !rewound) {
      return base::fail(channel::Error::other(rewound.error()));
    }
    auto key = runtime.block_on(channel.upload(file.fields, *source));
    source->finish();
    if (key || !key.error().retry_after_secs || attempt == kRateLimitTries) return key;
    const int wait = *key.error().retry_after_secs;
    fmt::print(stderr, "rate-limited by the platform; retrying the upload in {}s\n", wait);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

// The messages a send makes: the parts of its text, then what carries the
// attachment: the last part for an image under a text, a message of its own
// for a file or an image alone.
struct Piece {
  std::string text;
  bool carries = false;
};

std::vector<Piece> pieces_of(const Request& request, const Plan& plan) {
  std::vector<Piece> pieces;
  for (const auto& part : plan.parts)
    pieces.push_back({part, false});
  if (!request.attachment) return pieces;
  if (request.attachment->message_kind == "image" && !pieces.empty()) {
    pieces.back().carries = true;
  } else {
    pieces.push_back({"", true});
  }
  return pieces;
}

UnsettledSend find_unsettled(const std::filesystem::path& home, const Request& request) {
  const std::filesystem::path dir = home / "var/lark/unsettled";
  const std::string_view thread = request.in_thread ? "thread" : "";
  const std::string_view markdown = request.markdown ? "markdown" : "";
  const std::string reply_to = request.reply_to.value_or("");
  const std::string key =
      request.attachment
          ? UnsettledSend::key_of({request.to, reply_to, thread, markdown, request.text,
                                   request.attachment->identity})
          : UnsettledSend::key_of({request.to, reply_to, thread, markdown, request.text});
  return UnsettledSend::find(dir, key, store::now_secs());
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
  auto unsettled = find_unsettled(*home, *request);
  const Plan plan = plan_parts(*request, ledger_dir, contact, unsettled.disclosed());
  if (plan.disclosed) std::fputs("disclosure prepended (first contact in 24h)\n", stderr);

  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const std::string identity = channel->describe().identity;

  // The attachment goes up before any message, so that a failed upload
  // sends nothing at all.
  std::optional<channel::Attachment> uploaded;
  if (request->attachment) {
    const AttachmentFile& file = *request->attachment;
    auto key = upload_with_retries(runtime, *channel, file);
    if (!key) {
      return base::fail(fmt::format("uploading {}: {}; nothing sent{}", file.path.string(),
                                    key.error().render(),
                                    after_failure(unsettled, key.error(), plan.disclosed)));
    }
    uploaded = channel::Attachment{file.message_kind, *key, std::nullopt};
    if (file.message_kind != "image") uploaded->name = file.fields.file_name;
  }

  const std::vector<Piece> pieces = pieces_of(*request, plan);
  std::vector<std::string> delivered;
  std::vector<std::string> unrecorded;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto message = outbound_to(*request, pieces[i].text, unsettled.uuid(i, fresh_uuid()));
    if (pieces[i].carries) message = carrying(std::move(message), *uploaded);
    const auto sent = send_with_retries(runtime, *channel, message);
    if (!sent) {
      const std::string again = after_failure(unsettled, sent.error(), plan.disclosed);
      if (delivered.empty()) return base::fail(sent.error().render() + again);
      return base::fail(
          fmt::format("part {} of {} failed: {} — parts 1 to {} were delivered ({}){}{}", i + 1,
                      pieces.size(), sent.error().render(), i, fmt::join(delivered, ", "),
                      not_recorded_note(unrecorded), again));
    }
    // A lost entry only repeats the disclosure.
    if (i == 0) (void)fleet::record(ledger_dir, contact);
    delivered.push_back(sent->message_id);
    report(*request, *sent, i + 1, pieces.size(), i == 0 && plan.disclosed, message);

    // A part the store would not take is already with the recipient: the
    // rest of the text still goes, and the gap is named at the end.
    const auto record =
        own_send(identity, *request, *sent, message, pieces[i].text, i + 1, pieces.size());
    if (auto recorded = record_own_send(settings, record); !recorded) {
      unrecorded.push_back(pieces.size() == 1
                               ? fmt::format("{} ({})", sent->message_id, recorded.error())
                               : fmt::format("part {} of {}, {} ({})", i + 1, pieces.size(),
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
