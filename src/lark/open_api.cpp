/*
 * Talks to the platform's HTTP API: it sends, edits and recalls messages, handles reactions and
 * cards, moves files, and lists chats and history. A request takes the one turn, gets the tenant
 * token (from the cache or freshly issued) and then makes its exchange, so session_ and token_
 * serve one coroutine at a time. A JSON answer is judged by its code: 0 gives the result, another
 * code an Error, with a waiting time when the rate was limited; an Auth error drops the cached
 * token. The simpler endpoints share call(), handing it a URL, a body and a Judge that turns a
 * refusal into an Error, while send, upload, download and probe run exchanges of their own.
 */
#include "lark/open_api.h"

#include "lark/wire/card.h"

#include <fmt/format.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/clock.h"
#include "base/text.h"
#include "lark/http_client.h"
#include "lark/refusals.h"
#include "lark/resource.h"
#include "lark/resource_receiver.h"
#include "lark/wire/answer.h"
#include "lark/wire/ids.h"
#include "lark/wire/outbound.h"
#include "lark/wire/reactions.h"

namespace lark {

namespace asio = boost::asio;
using channel::Error;

// One token in a channel of capacity one: holding it is the right to use
// the session and the token cache. All of a channel's waiters are on its
// executor, so the channel needs no lock of its own.
struct OpenApi::Lock {
  // With room for one entry, the first async_send completes at once and a second waits until the
  // entry is taken out again.
  explicit Lock(const asio::any_io_executor& executor) : slot(executor, 1) {}
  asio::experimental::channel<void(boost::system::error_code)> slot;
};

// Holds the token for as long as it lives and gives it back in its destructor, so an early
// co_return or an exception frees the turn too. It must not outlive the Lock it points to.
class OpenApi::Turn {
 public:
  explicit Turn(Lock& lock) : lock_(&lock) {}
  // The source is left with null, so that the token is taken out once, however often the Turn is
  // moved on its way out of take_turn().
  Turn(Turn&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    // Takes the token out without waiting, which a destructor could not do. If another coroutine
    // waits in async_send, its token then enters the slot and its wait completes.
    if (lock_ != nullptr) lock_->slot.try_receive([](boost::system::error_code) {});
  }

 private:
  Lock* lock_;
};

namespace {

// For a request that may have been applied although no answer came. The flag lets a caller tell
// this from a plain transport error, after which sending again carries no such doubt.
Error delivery_unknown(const std::string& text) {
  Error error = Error::transport(text + " — delivery is unknown");
  error.delivery_unknown = true;
  return error;
}

// Seconds the platform asks to wait before the next try: its reset header,
// kept between 1 and 30 s, or 1 s without one.
int retry_after(const HttpResponse& answer) {
  const auto reset = answer.header("x-ogw-ratelimit-reset");
  const auto secs = reset ? base::parse_i64(base::trim(*reset)) : std::nullopt;
  if (!secs) return 1;
  // Clamped while still 64 bits wide, so the narrowing to int cannot overflow: 0 gives 1, 12 stays
  // 12 and 90 gives 30. A header that does not parse as a number was treated above like a missing
  // one.
  return static_cast<int>(std::clamp<std::int64_t>(*secs, 1, 30));
}

// The limit can show in the HTTP status or in the code of the JSON answer, so either is enough.
bool rate_limited(unsigned status, std::int64_t code) {
  return status == 429 || code == 99991400 || code == 230020;
}

// Stops at the first part that fails. These three values become parts of the download's URL, so
// they are checked before it is built.
base::Status check_request(const ResourceRequest& request) {
  if (auto checked = check_platform_word("message id", request.message_id); !checked) {
    return checked;
  }
  if (auto checked = check_platform_word("key", request.key); !checked) return checked;
  if (request.type != "image" && request.type != "file") {
    return base::fail("a resource's type is image or file");
  }
  return {};
}

}  // namespace

// Sends nothing: the first request fetches the first token. The lock's channel is bound to
// `executor`, and the coroutines that wait for a turn rely on running there.
OpenApi::OpenApi(const asio::any_io_executor& executor, HttpClient& client, Credentials credentials)
    : lock_(std::make_unique<Lock>(executor)),
      client_(client),
      credentials_(std::move(credentials)),
      session_(client) {}

// Defaulted here and not in the header, because deleting the Lock needs its complete type.
OpenApi::~OpenApi() = default;

// Waits until the slot is empty, then fills it. The turn is not re-entrant: a coroutine that holds
// one and asks for another waits for itself forever. That is why the methods that go through
// call() take no turn themselves. A cancelled wait throws before a Turn exists, so there is
// nothing to give back.
channel::Async<OpenApi::Turn> OpenApi::take_turn() {
  co_await lock_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Turn(*lock_);
}

// Other kinds of error say nothing against the token, so it stays. The failed request is not
// repeated here; the next one finds the cache empty and asks for a new token.
void OpenApi::forget_token_after(const Error& error) {
  if (error.kind == Error::Kind::Auth) token_.reset();
}

// The caller must hold the turn, since this reads and writes token_ across a suspension. The
// session is a parameter so that probe() can use its own connection and still share the cache.
channel::Async<base::Result<std::string, Error>> OpenApi::token_on(HttpSession& session) {
  const auto now = static_cast<std::int64_t>(base::wall_secs());
  // A token close to its end is passed over, so that it does not expire while the request it was
  // fetched for is under way. One with exactly kMinimumLifetimeSecs left still serves.
  if (token_ && token_->expires_at - now >= kMinimumLifetimeSecs) co_return token_->token;

  // Arguments are built before the co_await: g++ 12 miscompiles braced
  // initialiser lists inside a co_await expression.
  const nlohmann::ordered_json request{{"app_id", credentials_.app_id},
                                       {"app_secret", credentials_.app_secret}};
  // With the `replace` handler, bytes that are not valid UTF-8 become the replacement character;
  // the default handler would throw from dump().
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url = credentials_.base + "/open-apis/auth/v3/tenant_access_token/internal";
  auto answer = co_await session.post_json(std::move(url), HttpHeaders(), std::move(body));
  if (!answer) co_return base::fail(Error::transport("tenant token: " + scrub(answer.error())));

  auto issued = judge_token_answer(answer->body);
  if (!issued) co_return base::fail(std::move(issued).error());
  // A lifetime near the 64-bit limit must not wrap the expiry into the past.
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
  // With now = 1000 and a lifetime of 7200 the expiry is 8200. With a lifetime of the 64-bit
  // maximum, `room` is that maximum less 1000, and the expiry stops at the maximum itself.
  token_ =
      CachedToken{issued->token, issued->lifetime > room ? now + room : now + issued->lifetime};
  // Handed out even if its lifetime is under the minimum: it serves this one request, and the next
  // call asks again.
  co_return issued->token;
}

// The turn is held until token_on() is done, so two callers that find the cache empty do not both
// fetch: the second finds the token of the first.
channel::Async<base::Result<std::string, Error>> OpenApi::tenant_token() {
  const Turn turn = co_await take_turn();
  co_return co_await token_on(session_);
}

// The checks on the message come before the turn is taken, so a message that cannot be sent
// neither waits behind other requests nor costs a token request.
channel::Async<base::Result<channel::Sent, Error>> OpenApi::send(const channel::Outbound& message) {
  const std::string* text = channel::text_of(message.body);
  if (text == nullptr) {
    co_return base::fail(Error::unsupported("the lark transport sends text only so far"));
  }
  // An image may go along with text. An attachment of another kind passes only when the text is
  // empty.
  if (message.attachment && message.attachment->kind != "image" && !text->empty()) {
    co_return base::fail(
        Error::other("a file goes in a message of its own: send its text before it"));
  }
  // The id becomes part of the request path below, where a '/' or '?' in it would make another
  // URL.
  if (message.reply_to && !path_safe_id(*message.reply_to)) {
    co_return base::fail(Error::other(
        "cannot answer that message: a message id is made of letters, digits, '_' and '-'"));
  }
  const Turn turn = co_await take_turn();
  // The token request and the send share the kept connection.
  auto token = co_await token_on(session_);
  if (!token) co_return base::fail(token.error());

  // A reply names the message it answers in the path; a new message names the type of its receiver
  // in the query.
  const std::string url = message.reply_to
                              ? fmt::format("{}/open-apis/im/v1/messages/{}/reply",
                                            credentials_.base, *message.reply_to)
                              : fmt::format("{}/open-apis/im/v1/messages?receive_id_type={}",
                                            credentials_.base, receive_id_type(message.to));
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  std::string body = send_body(message, *text);
  // Headers and body are passed without std::move, because the repeat below needs them unchanged,
  // the same uuid included.
  auto answer = co_await session_.post_json(url, headers, body);
  // A request that went out unanswered may have been applied. With its uuid
  // it goes out once more, on a fresh connection (the failed one is gone):
  // the platform applies it at most once either way.
  if (!answer && answer.error().unanswered && answer.error().sent < 2 && has_uuid(message)) {
    // Kept as text now, since the next assignment overwrites the first error.
    const std::string first = scrub(answer.error());
    answer = co_await session_.post_json(url, std::move(headers), std::move(body));
    // However the second try failed, the first may have been applied, so the outcome stays unknown
    // even if the second never left.
    if (!answer) {
      co_return base::fail(delivery_unknown(
          fmt::format("send: {}; again on a fresh connection: {}", first, scrub(answer.error()))));
    }
  }
  // Still unanswered here means it was not repeated: it has no uuid, or its error already counts
  // two sendings. Without a uuid a repeat could deliver the message twice.
  if (!answer && answer.error().unanswered) {
    co_return base::fail(delivery_unknown("send: " + scrub(answer.error())));
  }
  if (!answer) co_return base::fail(Error::transport("send: " + scrub(answer.error())));

  // Parsed whatever the HTTP status is, because a refusal carries its code and message in the
  // body.
  auto parsed = parse_json(answer->body);
  if (!parsed) {
    Error error = Error::transport("send answer: " + parsed.error());
    // Without a readable body there is no code to look at, so the status alone tells of a rate
    // limit.
    if (answer->status == 429) error.retry_after_secs = retry_after(*answer);
    co_return base::fail(std::move(error));
  }
  const std::int64_t code = code_of(*parsed);
  if (code == 0) {
    const std::string* id = string_at(*parsed, "/data/message_id");
    const std::string* thread = string_at(*parsed, "/data/thread_id");
    // Code 0 means that the platform took the message, so a missing message_id gives an empty id
    // and not an error. An empty thread_id is treated as none.
    channel::Sent sent{id ? *id : std::string(), std::nullopt};
    if (thread != nullptr && !thread->empty()) sent.thread = *thread;
    co_return sent;
  }
  Error error = message.reply_to ? classify_reply(code, msg_of(*parsed), *message.reply_to)
                                 : classify_send(code, msg_of(*parsed));
  // Added on top of the classified error, whatever kind that has.
  if (rate_limited(answer->status, code)) error.retry_after_secs = retry_after(*answer);
  forget_token_after(error);
  co_return base::fail(std::move(error));
}

// Holds the turn until the last byte has arrived, so other requests of this OpenApi wait behind a
// long download.
channel::Async<base::Result<void, Error>> OpenApi::download(const ResourceRequest& request,
                                                            ResourceSink& sink) {
  // Checked here too, where the URL is built, whoever the caller is.
  if (auto checked = check_request(request); !checked) {
    co_return base::fail(Error::other(checked.error()));
  }
  const Turn turn = co_await take_turn();
  auto token = co_await token_on(session_);
  if (!token) co_return base::fail(token.error());

  std::string url = resource_url(credentials_.base, request.message_id, request.key, request.type);
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  // Lives in this coroutine's frame, and so outlasts the exchange that writes to it.
  ResourceReceiver receiver(sink);
  // It may take as long as it needs, as long as bytes keep arriving.
  const auto exchange = co_await session_.get(std::move(url), std::move(headers), receiver);
  // The receiver judges the exchange, as a refusal can also come as an ordinary answer. Its Auth
  // errors must drop the token here, since this path does not go through call().
  auto outcome = receiver.outcome(exchange);
  if (!outcome) forget_token_after(outcome.error());
  co_return outcome;
}

// Healthy means that a tenant token could be had. One in the cache with enough life left settles
// it without a request; one fetched here is kept for the requests that follow.
channel::Async<channel::Health> OpenApi::probe() {
  const Turn turn = co_await take_turn();
  // Whoever asks (status, a health check) must get an answer in time, so the
  // probe as a whole keeps to one budget, whatever each step may take; it
  // goes on a connection of its own, which the budget bounds from the start.
  HttpSession session(client_, Budget::starting_now(client_.deadlines().probe));
  auto token = co_await token_on(session);
  if (!token) co_return channel::Health::down(token.error().render());
  co_return channel::Health::healthy();
}

namespace {

// A multipart boundary of 32 random hex digits: no file will hold it.
std::string fresh_boundary() {
  std::random_device random;
  std::string boundary = "orvex-";
  // Each draw gives 32 bits, written as 8 digits, and 4 times 8 makes 32. The zero padding keeps
  // the length fixed: a draw of 255 becomes 000000ff.
  for (int i = 0; i < 4; ++i)
    boundary += fmt::format("{:08x}", random());
  return boundary;
}

// The refusal of an id that must go into a request path.
std::optional<Error> unsafe_id(std::string_view what, std::string_view id) {
  // Nothing returned means the id may be used, so callers read `if (auto unsafe = ...)` as the
  // failing case.
  if (path_safe_id(id)) return std::nullopt;
  return Error::other(fmt::format("{} {}: not an id of the platform (letters, digits, '_' and '-')",
                                  what, base::quoted_form(id)));
}

}  // namespace

// Streams the file from `source` between the head and the tail of a multipart form, and returns
// the key under which the platform stored it. The turn is held for the whole transfer.
channel::Async<base::Result<std::string, Error>> OpenApi::upload(const UploadFields& fields,
                                                                 BodySource& source) {
  const bool image = fields.kind == UploadKind::image;
  const Turn turn = co_await take_turn();
  auto token = co_await token_on(session_);
  if (!token) co_return base::fail(token.error());

  // Content type, head and tail must come from the same form, because they have to agree on the
  // boundary.
  UploadForm form = upload_form(fields, fresh_boundary());
  StreamedBody body{std::move(form.content_type), std::move(form.head), source,
                    std::move(form.tail)};
  // `image` picks the endpoint here and the name of the key in the answer below; the two choices
  // must stay in step.
  std::string url =
      credentials_.base + (image ? "/open-apis/im/v1/images" : "/open-apis/im/v1/files");
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  // An upload whose answer was lost fails here, and nothing is sent: the
  // command can simply run again, since a lost upload leaves no more than an
  // unused key behind.
  auto answer = co_await session_.post_stream(std::move(url), std::move(headers), body);
  if (!answer) co_return base::fail(Error::transport("upload: " + scrub(answer.error())));

  auto parsed = parse_json(answer->body);
  if (!parsed) {
    Error error = Error::transport("upload answer: " + parsed.error());
    if (answer->status == 429) error.retry_after_secs = retry_after(*answer);
    co_return base::fail(std::move(error));
  }
  const std::int64_t code = code_of(*parsed);
  if (code == 0) {
    const std::string* key = string_at(*parsed, image ? "/data/image_key" : "/data/file_key");
    // The key is the whole result, so code 0 without one is a failure. A key with characters unfit
    // for a path is refused as well, since a key can later go into a request URL.
    if (key == nullptr || key->empty() || !path_safe_id(*key)) {
      co_return base::fail(
          Error::transport("the platform answered the upload without a usable key"));
    }
    co_return *key;
  }
  Error error = classify_upload(code, msg_of(*parsed));
  if (rate_limited(answer->status, code)) error.retry_after_secs = retry_after(*answer);
  forget_token_after(error);
  co_return base::fail(std::move(error));
}

// The common path of the endpoints that exchange JSON. The strings come by value, so the coroutine
// owns them across its suspensions. `judge` may refer to the caller's variables, because the
// caller stays suspended until this returns. `what` opens the transport errors, as in "recall
// answer: ...".
channel::Async<base::Result<nlohmann::json, Error>> OpenApi::call(HttpMethod method,
                                                                  std::string url, std::string body,
                                                                  std::string what, Judge judge) {
  const Turn turn = co_await take_turn();
  auto token = co_await token_on(session_);
  if (!token) co_return base::fail(token.error());
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  auto answer =
      co_await session_.send_json(method, std::move(url), std::move(headers), std::move(body));
  if (!answer) co_return base::fail(Error::transport(what + ": " + scrub(answer.error())));
  auto parsed = parse_json(answer->body);
  if (!parsed) {
    Error error = Error::transport(what + " answer: " + parsed.error());
    if (answer->status == 429) error.retry_after_secs = retry_after(*answer);
    co_return base::fail(std::move(error));
  }
  const std::int64_t code = code_of(*parsed);
  // The whole document goes back, and each caller picks out the part it needs.
  if (code == 0) co_return std::move(*parsed);
  // Runs only for a code other than 0, so a Judge need not handle success.
  Error error = judge(code, msg_of(*parsed));
  if (rate_limited(answer->status, code)) error.retry_after_secs = retry_after(*answer);
  forget_token_after(error);
  co_return base::fail(std::move(error));
}

// The parameters are references and the Judge captures them, so the caller's strings must live
// until this coroutine has finished; awaiting it directly ensures that.
channel::Async<base::Result<std::string, Error>> OpenApi::add_reaction(
    const std::string& message_id, const std::string& emoji) {
  if (auto unsafe = unsafe_id("message id", message_id)) co_return base::fail(std::move(*unsafe));
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return classify_reaction(code, msg, message_id, emoji);
  };
  std::string url = reactions_url(credentials_.base, message_id);
  auto answer = co_await call(HttpMethod::post, std::move(url), reaction_body(emoji), "reaction",
                              std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  // Code 0 alone is not enough: an answer from which no reaction id can be read becomes a
  // transport error.
  auto id = added_reaction_id(*answer);
  if (!id) co_return base::fail(Error::transport("reaction answer: " + id.error()));
  co_return std::move(*id);
}

// Fetches a single page; going on with `page_token` is the caller's part. The emoji goes into the
// query and also into the wording of a refusal.
channel::Async<base::Result<ReactionPage, Error>> OpenApi::reactions(
    const std::string& message_id, const std::string& emoji,
    const std::optional<std::string>& page_token) {
  if (auto unsafe = unsafe_id("message id", message_id)) co_return base::fail(std::move(*unsafe));
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return classify_reaction(code, msg, message_id, emoji);
  };
  std::string url = reactions_page_url(credentials_.base, message_id, emoji, page_token);
  auto answer =
      co_await call(HttpMethod::get, std::move(url), std::string(), "reactions", std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  auto page = reaction_page(*answer);
  if (!page) co_return base::fail(Error::transport("reactions answer: " + page.error()));
  co_return std::move(*page);
}

// Both ids stand in the path, so both are checked. The emoji is not sent; it only helps to word a
// refusal.
channel::Async<base::Result<void, Error>> OpenApi::delete_reaction(const std::string& message_id,
                                                                   const std::string& reaction_id,
                                                                   const std::string& emoji) {
  if (auto unsafe = unsafe_id("message id", message_id)) co_return base::fail(std::move(*unsafe));
  if (auto unsafe = unsafe_id("reaction id", reaction_id)) {
    co_return base::fail(std::move(*unsafe));
  }
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return classify_reaction(code, msg, message_id, emoji);
  };
  std::string url = reaction_url(credentials_.base, message_id, reaction_id);
  auto answer =
      co_await call(HttpMethod::del, std::move(url), std::string(), "reaction", std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  // Success carries no data, so the answer's document is dropped.
  co_return base::Result<void, Error>();
}

channel::Async<base::Result<void, Error>> OpenApi::recall(const std::string& message_id) {
  if (auto unsafe = unsafe_id("message id", message_id)) co_return base::fail(std::move(*unsafe));
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return classify_recall(code, msg, message_id);
  };
  // The same URL as in edit(); the method, DELETE here and PUT there, makes the difference.
  std::string url = fmt::format("{}/open-apis/im/v1/messages/{}", credentials_.base, message_id);
  auto answer =
      co_await call(HttpMethod::del, std::move(url), std::string(), "recall", std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  co_return base::Result<void, Error>();
}

channel::Async<base::Result<void, Error>> OpenApi::edit(const std::string& message_id,
                                                        const std::string& text, bool markdown) {
  if (auto unsafe = unsafe_id("message id", message_id)) co_return base::fail(std::move(*unsafe));
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return classify_edit(code, msg, message_id);
  };
  std::string url = fmt::format("{}/open-apis/im/v1/messages/{}", credentials_.base, message_id);
  // `markdown` is settled in the body alone: URL, method and Judge are the same for both forms.
  auto answer = co_await call(HttpMethod::put, std::move(url), edit_body(markdown, text), "edit",
                              std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  co_return base::Result<void, Error>();
}

channel::Async<base::Result<std::string, Error>> OpenApi::send_card(
    const channel::Address& to, const std::optional<std::string>& reply_to, const std::string& card,
    const std::string& uuid) {
  if (reply_to) {
    if (auto unsafe = unsafe_id("message id", *reply_to)) co_return base::fail(std::move(*unsafe));
  }
  std::string body = card_send_body(to, reply_to, card, uuid);
  // The finished request body is measured, not `card` by itself, and one of exactly kCardBodyLimit
  // bytes still goes out. As this comes before call(), an oversized card costs neither a turn nor
  // a token request.
  if (body.size() > kCardBodyLimit) {
    co_return base::fail(Error::rejected(
        fmt::format("the card is {} bytes, over the platform's limit of {} for one card",
                    body.size(), kCardBodyLimit)));
  }
  // The Judge makes the same choice as the URL below, so `*reply_to` is read only when there is
  // one.
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return reply_to ? classify_reply(code, msg, *reply_to) : classify_send(code, msg);
  };
  std::string url =
      reply_to ? fmt::format("{}/open-apis/im/v1/messages/{}/reply", credentials_.base, *reply_to)
               : fmt::format("{}/open-apis/im/v1/messages?receive_id_type={}", credentials_.base,
                             receive_id_type(to));
  auto answer =
      co_await call(HttpMethod::post, std::move(url), std::move(body), "send", std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  const std::string* id = string_at(*answer, "/data/message_id");
  // Stricter than send(), which returns an empty id in this case: here the id is the whole result.
  if (id == nullptr || id->empty()) {
    co_return base::fail(Error::transport("send answer: no message_id"));
  }
  co_return *id;
}

// One page of a chat's messages. `start` and `end` go to history_url() as they are, without a
// check of their order. `chat` is needed twice: its chat_id for the request and for refusals, the
// whole of it to read the page.
channel::Async<base::Result<HistoryPage, Error>> OpenApi::history(
    const HistoryContext& chat, std::int64_t start, std::int64_t end,
    const std::optional<std::string>& page_token) {
  Judge judge = [&](std::int64_t code, const std::string& msg) {
    return classify_history(code, msg, chat.chat_id);
  };
  std::string url = history_url(credentials_.base, chat.chat_id, start, end, page_token);
  auto answer =
      co_await call(HttpMethod::get, std::move(url), std::string(), "history", std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  auto page = history_page(*answer, chat);
  if (!page) co_return base::fail(Error::transport("history answer: " + page.error()));
  co_return std::move(*page);
}

channel::Async<base::Result<ChatPage, Error>> OpenApi::chats(
    const std::optional<std::string>& page_token) {
  // Captures nothing, as the request concerns no single chat or message that a refusal could name.
  Judge judge = [](std::int64_t code, const std::string& msg) { return classify_chats(code, msg); };
  std::string url = chats_url(credentials_.base, page_token);
  auto answer =
      co_await call(HttpMethod::get, std::move(url), std::string(), "chats", std::move(judge));
  if (!answer) co_return base::fail(std::move(answer).error());
  // The answer passed call() with code 0, but its content can still be unreadable; that is
  // reported as a transport error and not as an empty page.
  auto page = chat_page(*answer);
  if (!page) co_return base::fail(Error::transport("chats answer: " + page.error()));
  co_return std::move(*page);
}

}  // namespace lark
