// `ask <to> "<question>" --option LABEL [--option LABEL …] [--reply-to ID]
// [--wait SECONDS] [--json]`: asks a person a question on an interactive
// card, one button per option, and prints the card's message id. The
// question is kept in the store with a random nonce that the card's button
// values name, so that `listen` can tell a click on this card from a value
// made up or taken from another one. With --wait, it then watches the store
// until `listen` records the answer (see answers.h for who may give it).
#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/listen_lock.h"
#include "cli/message_calls.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "fleet/disclosure.h"
#include "fleet/home.h"
#include "lark/wire/card.h"
#include "store/events.h"
#include "store/messages.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAskUsage =
    "usage: lark ask <to> \"<question>\" --option LABEL [--option LABEL …] [--reply-to om_…] "
    "[--wait SECONDS] [--json]";

// How many buttons a question may have, and how long a label may be.
constexpr std::size_t kMostOptions = 10;
constexpr std::size_t kMostLabelChars = 100;

// How often --wait looks at the store.
constexpr auto kPollEvery = std::chrono::milliseconds(200);

std::size_t utf8_chars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

struct AskRequest {
  std::string to;
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> reply_to;
  std::optional<std::int64_t> wait_secs;
  bool json = false;
};

base::Result<AskRequest> read_ask_request(const Arguments& args) {
  const auto& words = args.positionals();
  if (words.size() != 2) return base::fail(std::string(kAskUsage));
  AskRequest request{
      words[0],     words[1],          args.values("--option"), args.value("--reply-to"),
      std::nullopt, args.has("--json")};
  if (base::trim(request.question).empty()) return base::fail("the question is empty");
  if (request.options.empty()) return base::fail("give at least one --option");
  if (request.options.size() != args.count("--option")) {
    return base::fail("every --option needs a label");
  }
  if (request.options.size() > kMostOptions) {
    return base::fail(fmt::format("at most {} options", kMostOptions));
  }
  for (std::size_t i = 0; i < request.options.size(); ++i) {
    const std::string& label = request.options[i];
    if (base::trim(label).empty()) return base::fail("an option's label is empty");
    if (utf8_chars(label) > kMostLabelChars) {
      return base::fail(
          fmt::format("the option \"{}\" is over {} characters", label, kMostLabelChars));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (request.options[j] == label) {
        return base::fail(fmt::format("the option \"{}\" is given twice", label));
      }
    }
  }
  if (request.reply_to) {
    if (auto checked = check_message_id("the message to answer", *request.reply_to); !checked)
      return base::fail(checked.error());
  } else if (args.has("--reply-to")) {
    return base::fail("--reply-to needs a message id");
  }
  if (args.has("--wait")) {
    const auto given = args.value("--wait");
    const auto secs = given ? base::parse_i64(*given) : std::nullopt;
    if (!secs || *secs <= 0) return base::fail("--wait takes a whole number of seconds above 0");
    request.wait_secs = *secs;
  }
  return request;
}

// The own row of the card, as `send` keeps its own, so that `recent` shows
// what was asked.
channel::Inbound own_record(const std::string& identity, const AskRequest& request,
                            const std::string& message_id) {
  channel::Inbound record;
  std::string text = request.question + "\n[";
  for (std::size_t i = 0; i < request.options.size(); ++i) {
    text += (i == 0 ? "" : " | ") + request.options[i];
  }
  record.body = channel::Text{text + "]"};
  record.from.id = identity;
  record.platform_id = message_id;
  record.at = static_cast<std::int64_t>(store::now_secs());
  record.from_me = true;
  record.type = "interactive";
  record.reply_to = request.reply_to;
  return record;
}

base::Status record(store::Connection& db, const std::string& identity, const AskRequest& request,
                    const std::string& message_id, const std::string& nonce) {
  if (auto begun = db.begin(); !begun) return begun;
  auto done = [&]() -> base::Status {
    store::Question question;
    question.message_id = message_id;
    question.nonce = nonce;
    question.text = request.question;
    question.options = request.options;
    question.asked_to = request.to;
    question.asked_at = static_cast<std::int64_t>(store::now_secs());
    if (auto recorded = store::record_question(db, question); !recorded) return recorded;
    auto stored = store::store_message(db, own_record(identity, request, message_id));
    if (!stored) return base::fail(stored.error());
    return db.commit();
  }();
  if (!done && db.in_transaction()) (void)db.rollback();
  return done;
}

bool listen_running(const fleet::Settings& settings) {
  const auto lock = listen_lock_path(settings);
  return lock && listen_lock_holder(*lock).has_value();
}

// Watches the store until the question has its answer or the time is up.
Outcome wait_for_answer(store::Connection& db, const AskRequest& request,
                        const std::string& message_id, const fleet::Settings& settings) {
  if (!listen_running(settings)) {
    fmt::print(stderr,
               "listen is not running: no answer can be recorded until it runs (waiting {}s)\n",
               *request.wait_secs);
    std::fflush(stderr);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*request.wait_secs);
  for (;;) {
    auto question = store::question_of(db, message_id);
    if (!question) return base::fail(fmt::format("reading the answer: {}", question.error()));
    if (*question && (*question)->answer) {
      const store::Question& q = **question;
      if (request.json) {
        const Json line = {{"answer", *q.answer},
                           {"by", q.answered_by.value_or("")},
                           {"role", q.answered_role.value_or("")}};
        fmt::print("{}\n", line.dump(-1, ' ', false, Json::error_handler_t::replace));
      } else {
        fmt::print("{} (by {}, {})\n", fleet::safe_display(*q.answer), q.answered_by.value_or(""),
                   q.answered_role.value_or(""));
      }
      return std::uint8_t{0};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      fmt::print(stderr, "no answer to {} within {}s\n", message_id, *request.wait_secs);
      return kAskTimedOut;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace

Outcome ask_verb(const Arguments& args, const fleet::Settings& settings) {
  auto request = read_ask_request(args);
  if (!request) return base::fail(request.error());
  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  // The store is opened before anything is sent: a question that could not
  // be kept could never be answered.
  auto db = store::open_messages(*path);
  if (!db) return base::fail(db.error());

  // The card is a message like any other: the first into a conversation in a
  // day carries the disclosure, as send puts it.
  const auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(home.error());
  const auto ledger_dir = *home / "config";
  const std::string contact = "lark:" + request->to;
  const auto disclosure = fleet::disclosure_prefix(ledger_dir, contact);
  const std::string nonce = boost::uuids::to_string(boost::uuids::random_generator()());
  const std::string card =
      lark::question_card(disclosure.value_or("") + request->question, request->options, nonce);
  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const lark::LarkChannel& door = *channel;
  const channel::Address to{request->to, std::nullopt, request->to.starts_with("oc_")};
  // One uuid for every try: the platform posts the card at most once.
  const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
  const std::function<channel::Async<base::Result<std::string, channel::Error>>()> call = [&] {
    return door.send_card(to, request->reply_to, card, uuid);
  };
  const auto sent = retrying_on_rate_limit(runtime, call);
  if (!sent) return base::fail(sent.error().render());
  // A lost entry only repeats the disclosure next time.
  (void)fleet::record(ledger_dir, contact);
  if (disclosure) std::fputs("disclosure prepended (first contact in 24h)\n", stderr);

  if (request->json) {
    fmt::print("{}\n", Json{{"id", *sent}}.dump());
  } else {
    fmt::print("{}\n", *sent);
  }
  std::fflush(stdout);
  if (auto recorded = record(*db, door.describe().identity, *request, *sent, nonce); !recorded) {
    return base::fail("asked, but not recorded locally, so no answer can be taken: " +
                      recorded.error());
  }
  if (!request->wait_secs) return std::uint8_t{0};
  return wait_for_answer(*db, *request, *sent, settings);
}

}  // namespace cli
