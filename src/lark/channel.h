// LarkChannel: one self-built app's connection to Lark or Feishu, the only
// Channel implementation. A thin facade over the app's two sides: OpenApi
// (open_api.h), the REST calls, and LongConnection (long_connection.h), the
// events, which exists once the channel is connected. Building one does no
// I/O; credentials are first checked when a token is fetched.
#pragma once

#include <memory>
#include <string>

#include "channel/channel.h"
#include "lark/deadlines.h"
#include "lark/endpoint.h"
#include "lark/link_state.h"
#include "lark/wire/history.h"

namespace lark {

class BodySource;
class HttpClient;
class LongConnection;
class OpenApi;
class ResourceSink;
struct ResourceRequest;
struct UploadFields;

// Settings beyond the deployment choice, for private deployments and tests.
struct ChannelOptions {
  std::string base_url;      // replaces the deployment's origin when not empty
  std::string extra_ca_pem;  // certificates trusted besides the built-in roots
  Deadlines deadlines;       // of every network step; tests shorten them
};

class LarkChannel final : public channel::Channel {
 public:
  // The channel's calls are awaited on `executor`, and the channel is
  // destroyed before that executor's context.
  static LarkChannel create(const boost::asio::any_io_executor& executor, EndpointBase endpoint,
                            std::string app_id, std::string app_secret,
                            ChannelOptions options = {});
  LarkChannel(LarkChannel&&) noexcept;
  LarkChannel& operator=(LarkChannel&&) noexcept;
  ~LarkChannel() override;

  channel::Async<base::Result<channel::Sent, channel::Error>> send(
      const channel::Outbound& message) const override;
  // Connected: the state of the long connection. Otherwise: can the app get
  // a token now?
  channel::Async<channel::Health> health() const override;
  channel::Async<base::Result<channel::Batch, channel::Error>> receive() const override;
  channel::ChannelInfo describe() const override;

  // Makes the first gateway request and starts the long connection on a
  // thread of its own. Fails only when the gateway refuses the credentials;
  // other failures are left to the long connection to retry.
  static channel::Async<base::Result<LarkChannel, channel::Error>> connect(LarkChannel channel);

  // As receive(), but first waits until a message arrives or wake() is
  // called. A channel that never connected returns at once.
  channel::Async<base::Result<channel::Batch, channel::Error>> receive_waiting() const;
  // Ends a receive_waiting() that is waiting; from the thread that awaits it.
  void wake() const;

  // The long connection's link, last frame and ping interval; a channel that
  // never connected is connecting for ever.
  channel::Async<LinkState> link_state() const;

  // The first step of a stop: event frames that arrive from now on are left
  // unacknowledged, for the platform to deliver again; what `receive`
  // returns afterwards is all there will be.
  channel::Async<void> stop_accepting() const;

  // Ends the long connection once the acknowledgements of what was confirmed
  // before this call are written, and waits until its task has ended (at
  // most a few seconds). A channel that never connected returns at once.
  channel::Async<void> disconnect() const;

  // Downloads one resource of a received message into `sink`, on one
  // connection with the token request. Both must outlive the awaitable.
  channel::Async<base::Result<void, channel::Error>> download(const ResourceRequest& request,
                                                              ResourceSink& sink) const;

  // Uploads an image or file from `source` for a message to carry (see
  // OpenApi::upload); its key. Both must outlive the awaitable.
  channel::Async<base::Result<std::string, channel::Error>> upload(const UploadFields& fields,
                                                                   BodySource& source) const;
  // Adds the app's reaction of type `emoji` to a message: its reaction id.
  channel::Async<base::Result<std::string, channel::Error>> react(const std::string& message_id,
                                                                  const std::string& emoji) const;
  // Removes the app's own reaction of type `emoji` from a message: lists
  // that type's reactions page by page, finds the app's own among them and
  // deletes it. Its reaction id; refused when the app has none there.
  channel::Async<base::Result<std::string, channel::Error>> remove_reaction(
      const std::string& message_id, const std::string& emoji) const;
  // Recalls one of the app's own messages.
  channel::Async<base::Result<void, channel::Error>> recall(const std::string& message_id) const;
  // Makes one of the app's own text or rich-text messages say `text`.
  channel::Async<base::Result<void, channel::Error>> edit(const std::string& message_id,
                                                          const std::string& text,
                                                          bool markdown) const;
  // Sends an interactive card: its message id.
  channel::Async<base::Result<std::string, channel::Error>> send_card(
      const channel::Address& to, const std::optional<std::string>& reply_to,
      const std::string& card, const std::string& uuid) const;

  // What was said while nobody listened (see OpenApi::history and chats).
  channel::Async<base::Result<HistoryPage, channel::Error>> history(
      const HistoryContext& chat, std::int64_t start, std::int64_t end,
      const std::optional<std::string>& page_token) const;
  channel::Async<base::Result<ChatPage, channel::Error>> chats(
      const std::optional<std::string>& page_token) const;

 private:
  LarkChannel(std::unique_ptr<HttpClient> client, std::unique_ptr<OpenApi> open_api, bool lark);

  std::unique_ptr<HttpClient> client_;  // first: the two below use it
  std::unique_ptr<OpenApi> open_api_;
  std::unique_ptr<LongConnection> connection_;  // once connected
  bool lark_ = false;                           // Lark rather than Feishu
};

}  // namespace lark
