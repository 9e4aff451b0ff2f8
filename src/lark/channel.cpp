#include "lark/channel.h"

#include "base/clock.h"
#include "lark/channel_state.h"

namespace lark {

LarkChannel LarkChannel::create(EndpointBase endpoint, std::string app_id, std::string app_secret,
                                ChannelOptions options) {
  auto state = std::make_unique<State>();
  state->app_id = std::move(app_id);
  state->app_secret = std::move(app_secret);
  state->base = options.base_url.empty() ? std::string(endpoint.base_url()) : options.base_url;
  state->lark = endpoint.is_lark();
  state->client = std::make_shared<HttpClient>(options.extra_ca_pem, options.deadlines);
  state->token_cache = std::make_unique<TokenCache>();
  state->shared = std::make_shared<Shared>();
  return LarkChannel(std::move(state));
}

LarkChannel::LarkChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
LarkChannel::LarkChannel(LarkChannel&&) noexcept = default;
LarkChannel& LarkChannel::operator=(LarkChannel&&) noexcept = default;
LarkChannel::~LarkChannel() {
  if (state_ && state_->socket_task) abort_socket_task(state_->socket_task);
}

channel::ChannelInfo LarkChannel::describe() const {
  channel::ChannelInfo info;
  info.identity = state_->app_id;
  info.platform = {channel::Platform::Kind::Custom, "lark"};
  info.details = {
      {"transport", "long-connection"},
      {"endpoint", state_->lark ? "lark" : "feishu"},
      {"base", state_->base},
      {"listening", state_->socket_task ? "yes" : "no"},
  };
  info.capabilities = {.text = true, .media = false, .groups = true, .templates = false};
  return info;
}

channel::Async<base::Result<std::string, channel::Error>> LarkChannel::tenant_token() const {
  HttpSession session(*state_->client);
  co_return co_await tenant_token(session);
}

channel::Async<base::Result<std::string, channel::Error>> LarkChannel::tenant_token(
    HttpSession& session) const {
  const auto now = static_cast<std::int64_t>(base::wall_secs());
  co_return co_await state_->token_cache->tenant_token(session, state_->credentials(), now);
}

void LarkChannel::on_arrival(std::function<void()> wake) const {
  state_->shared->on_arrival(std::move(wake));
}

channel::Async<base::Result<channel::Batch, channel::Error>> LarkChannel::receive() const {
  co_return co_await lark::receive(*state_->shared);
}

std::optional<std::uint64_t> LarkChannel::last_frame_at() const {
  return state_->shared->last_frame_at();
}

std::optional<std::uint64_t> LarkChannel::ping_interval() const {
  return state_->shared->ping_interval();
}

}  // namespace lark
