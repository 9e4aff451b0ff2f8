// lark::OpenApi: the platform's REST side for one app. It keeps the tenant
// access token and one kept-alive HTTPS connection between calls, and makes
// every open-API call through them, one call at a time: the token itself,
// sending (a new message or an answer to one), downloading a resource, and
// the credentials probe. A new call is one method here plus its judging in
// refusals.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/channel.h"
#include "lark/credentials.h"
#include "lark/http_session.h"
#include "lark/wire/upload_form.h"
#include "lark/wire/reactions.h"
#include "lark/wire/history.h"

namespace lark {

class HttpClient;
class ResourceSink;
struct ResourceRequest;

class OpenApi {
 public:
  // Lives on `executor`: its calls are awaited there, and it is destroyed
  // before that executor's context, since it keeps a connection open.
  // `client` must outlive it.
  OpenApi(const boost::asio::any_io_executor& executor, HttpClient& client,
          Credentials credentials);
  ~OpenApi();
  OpenApi(const OpenApi&) = delete;
  OpenApi& operator=(const OpenApi&) = delete;

  const Credentials& credentials() const { return credentials_; }

  // A tenant access token, cached or freshly issued. Callers that ask at the
  // same time wait for one request and share its token.
  channel::Async<base::Result<std::string, channel::Error>> tenant_token();

  // Posts a text message, new or as an answer (reply_to), and its uuid once
  // more on a fresh connection when the first request went unanswered.
  // `message` must outlive the awaitable.
  channel::Async<base::Result<channel::Sent, channel::Error>> send(
      const channel::Outbound& message);

  // Streams one resource of a received message into `sink`. Both must
  // outlive the awaitable.
  channel::Async<base::Result<void, channel::Error>> download(const ResourceRequest& request,
                                                              ResourceSink& sink);

  // Whether the app can authenticate now, within the probe deadline as a
  // whole: healthy, or down with the reason.
  channel::Async<channel::Health> probe();

  // Uploads an image or a file, streamed from `source`, for a message to
  // carry; its image_key or file_key. Both must outlive the awaitable.
  channel::Async<base::Result<std::string, channel::Error>> upload(const UploadFields& fields,
                                                                   BodySource& source);
  // Calls on a message already sent, each one request. A message or
  // reaction id that is not path-safe (wire/ids.h) is refused before any.
  // Adds the app's reaction of type `emoji` to `message_id`: its reaction id.
  channel::Async<base::Result<std::string, channel::Error>> add_reaction(
      const std::string& message_id, const std::string& emoji);
  // One page of the reactions of type `emoji` on `message_id`, from the
  // page `page_token` names (the first without one).
  channel::Async<base::Result<ReactionPage, channel::Error>> reactions(
      const std::string& message_id, const std::string& emoji,
      const std::optional<std::string>& page_token);
  // Deletes the reaction `reaction_id` (of type `emoji`, for the errors).
  channel::Async<base::Result<void, channel::Error>> delete_reaction(
      const std::string& message_id, const std::string& reaction_id, const std::string& emoji);
  // Recalls one of the app's own messages.
  channel::Async<base::Result<void, channel::Error>> recall(const std::string& message_id);
  // Makes one of the app's own text or rich-text messages say `text`.
  channel::Async<base::Result<void, channel::Error>> edit(const std::string& message_id,
                                                          const std::string& text, bool markdown);
  // Sends an interactive card (its JSON in `card`) to `to`, or as an answer
  // to `reply_to`: the card's message id.
  channel::Async<base::Result<std::string, channel::Error>> send_card(
      const channel::Address& to, const std::optional<std::string>& reply_to,
      const std::string& card, const std::string& uuid);

  // Reading back what was said while nobody listened, each one request.
  // One page of `chat`'s messages created from `start` to `end` (seconds,
  // both included), oldest first, from the page `page_token` names.
  channel::Async<base::Result<HistoryPage, channel::Error>> history(
      const HistoryContext& chat, std::int64_t start, std::int64_t end,
      const std::optional<std::string>& page_token);
  // One page of the groups the app is in.
  channel::Async<base::Result<ChatPage, channel::Error>> chats(
      const std::optional<std::string>& page_token);

 private:
  struct CachedToken {
    std::string token;
    std::int64_t expires_at = 0;  // seconds since the Unix epoch
  };
  struct Lock;
  class Turn;

  // Waits until no other call is using the session and the token, then
  // holds them until the turn is dropped.
  channel::Async<Turn> take_turn();
  // The cached token while it is fresh, else a new one asked for on
  // `session`. Called during a turn.
  channel::Async<base::Result<std::string, channel::Error>> token_on(HttpSession& session);
  // A call the platform refused for the token makes the next call ask for a
  // new one.
  void forget_token_after(const channel::Error& error);

  // How a call on a sent message judges a refusal (code, msg).
  using Judge = std::function<channel::Error(std::int64_t, const std::string&)>;
  // One call on a sent message, in a turn: the token, the request on the
  // kept connection, and its answer when its code is 0; else the error
  // `judge` makes of the refusal, with the wait a rate limit asks for.
  // `what` names the call in a transport error.
  channel::Async<base::Result<nlohmann::json, channel::Error>> call(HttpMethod method,
                                                                    std::string url,
                                                                    std::string body,
                                                                    std::string what,
                                                                    Judge judge);

  std::unique_ptr<Lock> lock_;
  HttpClient& client_;
  Credentials credentials_;
  HttpSession session_;  // the kept connection
  std::optional<CachedToken> token_;
};

}  // namespace lark
