/*
 * Ties the REST side and the long connection of one app together behind the Channel interface.
 * create() builds the HTTP client and the OpenApi that borrows it; connect() adds a LongConnection
 * on the same client. Most calls are passed straight to one side, and the presence of connection_
 * decides how those about receiving and health behave. Destruction and assignment must end both
 * users of the client before the client itself.
 */
#include "lark/channel.h"

#include <fmt/format.h>

#include "lark/http_client.h"
#include "lark/long_connection.h"
#include "lark/open_api.h"

namespace lark {

// OpenApi is given a reference to the client, not ownership. The client sits behind a unique_ptr,
// so its address stays the same when the channel is moved and the reference remains good.
LarkChannel LarkChannel::create(const boost::asio::any_io_executor& executor, EndpointBase endpoint,
                                std::string app_id, std::string app_secret,
                                ChannelOptions options) {
  auto client = std::make_unique<HttpClient>(options.extra_ca_pem, options.deadlines);
  Credentials credentials{
      options.base_url.empty() ? std::string(endpoint.base_url()) : std::move(options.base_url),
      std::move(app_id), std::move(app_secret)};
  auto open_api = std::make_unique<OpenApi>(executor, *client, std::move(credentials));
  return LarkChannel(std::move(client), std::move(open_api), endpoint.is_lark());
}

LarkChannel::LarkChannel(std::unique_ptr<HttpClient> client, std::unique_ptr<OpenApi> open_api,
                         bool lark)
    : client_(std::move(client)), open_api_(std::move(open_api)), lark_(lark) {}
// Defaulted here and not in the header, where the types held by the unique_ptr members are still
// incomplete.
LarkChannel::LarkChannel(LarkChannel&&) noexcept = default;
LarkChannel::~LarkChannel() = default;

LarkChannel& LarkChannel::operator=(LarkChannel&& other) noexcept {
  // Without this test a self-assignment would destroy the channel's own parts before moving from
  // them.
  if (this == &other) return *this;
  // Both sides use the client: they go before it, the connection first.
  connection_.reset();
  open_api_.reset();
  client_ = std::move(other.client_);
  open_api_ = std::move(other.open_api_);
  connection_ = std::move(other.connection_);
  lark_ = other.lark_;
  return *this;
}

channel::ChannelInfo LarkChannel::describe() const {
  channel::ChannelInfo info;
  info.identity = open_api_->credentials().app_id;
  info.platform = {channel::Platform::Kind::Custom, "lark"};
  info.details = {
      {"transport", "long-connection"},
      {"endpoint", lark_ ? "lark" : "feishu"},
      {"base", open_api_->credentials().base},
      {"listening", connection_ ? "yes" : "no"},
  };
  info.capabilities = {.text = true, .media = false, .groups = true, .templates = false};
  return info;
}

channel::Async<base::Result<channel::Sent, channel::Error>> LarkChannel::send(
    const channel::Outbound& message) const {
  // Checked before any request is made, so a message the channel cannot carry fails without
  // network traffic.
  if (auto permitted = describe().capabilities.permits(message); !permitted) {
    co_return base::fail(permitted.error());
  }
  co_return co_await open_api_->send(message);
}

channel::Async<base::Result<void, channel::Error>> LarkChannel::download(
    const ResourceRequest& request, ResourceSink& sink) const {
  co_return co_await open_api_->download(request, sink);
}

channel::Async<base::Result<std::string, channel::Error>> LarkChannel::upload(
    const UploadFields& fields, BodySource& source) const {
  co_return co_await open_api_->upload(fields, source);
}

channel::Async<channel::Health> LarkChannel::health() const {
  // Without a long connection the only question left is whether a token can be had. After
  // disconnect() the connection object still exists, so health comes from its final state and not
  // from a probe.
  if (!connection_) co_return co_await open_api_->probe();
  co_return health_of(co_await connection_->state());
}

// Takes the channel by value and gives it back on success. When start() fails the channel is
// destroyed with the coroutine, so the caller has to create another to try again.
channel::Async<base::Result<LarkChannel, channel::Error>> LarkChannel::connect(
    LarkChannel channel) {
  auto connection =
      std::make_unique<LongConnection>(*channel.client_, channel.open_api_->credentials());
  // Started before it is stored, so an earlier connection is replaced only once the new one has
  // started.
  auto started = co_await connection->start();
  if (!started) co_return base::fail(std::move(started).error());
  // A connection from an earlier call, if any, ends here, and is waited for.
  channel.connection_ = std::move(connection);
  co_return std::move(channel);
}

channel::Async<base::Result<channel::Batch, channel::Error>> LarkChannel::receive() const {
  // Not being connected is no error here: the caller gets a successful, empty batch.
  if (!connection_) co_return channel::Batch{};
  co_return co_await connection_->receive();
}

channel::Async<base::Result<channel::Batch, channel::Error>> LarkChannel::receive_waiting() const {
  if (!connection_) co_return channel::Batch{};
  co_return co_await connection_->receive_waiting();
}

void LarkChannel::wake() const {
  if (connection_) connection_->wake();
}

channel::Async<LinkState> LarkChannel::link_state() const {
  if (!connection_) co_return LinkState{};
  co_return co_await connection_->state();
}

channel::Async<void> LarkChannel::stop_accepting() const {
  if (connection_) co_await connection_->stop_accepting();
}

channel::Async<void> LarkChannel::disconnect() const {
  if (connection_) co_await connection_->stop();
}

namespace {

// Pages of one type's reactions looked through for the app's own: 10,000
// reactions, far more than a message gathers, so that a listing that never
// ends cannot hold the call for ever.
constexpr int kMostReactionPages = 200;

}  // namespace

channel::Async<base::Result<std::string, channel::Error>> LarkChannel::react(
    const std::string& message_id, const std::string& emoji) const {
  co_return co_await open_api_->add_reaction(message_id, emoji);
}

// Walks the listing page by page, feeding each page's next_token into the following request; the
// first request has none. The first reaction that own_reaction() picks for this app is deleted and
// the search ends. A failed listing or deletion returns its error at once, with no retry.
channel::Async<base::Result<std::string, channel::Error>> LarkChannel::remove_reaction(
    const std::string& message_id, const std::string& emoji) const {
  // Refers into open_api_, so the channel must stay in place until the call completes.
  const std::string& app_id = open_api_->credentials().app_id;
  std::optional<std::string> token;
  for (int page = 0; page < kMostReactionPages; ++page) {
    auto listed = co_await open_api_->reactions(message_id, emoji, token);
    if (!listed) co_return base::fail(std::move(listed).error());
    if (const auto own = own_reaction(listed->items, app_id)) {
      auto deleted = co_await open_api_->delete_reaction(message_id, own->reaction_id, emoji);
      if (!deleted) co_return base::fail(std::move(deleted).error());
      co_return own->reaction_id;
    }
    // The last page was reached. This and running out of the page limit both lead to the same "no
    // reaction" error below.
    if (!listed->next_token) break;
    token = std::move(listed->next_token);
  }
  co_return base::fail(channel::Error::other(
      fmt::format("the app has no {} reaction on {} to remove", emoji, message_id)));
}

channel::Async<base::Result<void, channel::Error>> LarkChannel::recall(
    const std::string& message_id) const {
  co_return co_await open_api_->recall(message_id);
}

channel::Async<base::Result<void, channel::Error>> LarkChannel::edit(const std::string& message_id,
                                                                     const std::string& text,
                                                                     bool markdown) const {
  co_return co_await open_api_->edit(message_id, text, markdown);
}

channel::Async<base::Result<std::string, channel::Error>> LarkChannel::send_card(
    const channel::Address& to, const std::optional<std::string>& reply_to, const std::string& card,
    const std::string& uuid) const {
  co_return co_await open_api_->send_card(to, reply_to, card, uuid);
}

channel::Async<base::Result<HistoryPage, channel::Error>> LarkChannel::history(
    const HistoryContext& chat, std::int64_t start, std::int64_t end,
    const std::optional<std::string>& page_token) const {
  co_return co_await open_api_->history(chat, start, end, page_token);
}

channel::Async<base::Result<ChatPage, channel::Error>> LarkChannel::chats(
    const std::optional<std::string>& page_token) const {
  co_return co_await open_api_->chats(page_token);
}

}  // namespace lark
