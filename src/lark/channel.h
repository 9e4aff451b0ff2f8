// LarkChannel: one self-built app's connection to Lark or Feishu, the only
// Channel implementation. Building one does no I/O; credentials are first
// checked when a token is fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/channel.h"
#include "lark/deadlines.h"
#include "lark/endpoint.h"

namespace lark {

class HttpClient;
class HttpSession;
class ResourceSink;
class TokenCache;
struct ResourceRequest;

// Settings beyond the deployment choice, for private deployments and tests.
struct ChannelOptions {
  std::string base_url;      // replaces the deployment's origin when not empty
  std::string extra_ca_pem;  // certificates trusted besides the built-in roots
  Deadlines deadlines;       // of every network step; tests shorten them
};

class LarkChannel final : public channel::Channel {
 public:
  static LarkChannel create(EndpointBase endpoint, std::string app_id, std::string app_secret,
                            ChannelOptions options = {});
  LarkChannel(LarkChannel&&) noexcept;
  LarkChannel& operator=(LarkChannel&&) noexcept;
  ~LarkChannel() override;

  channel::Async<base::Result<channel::Sent, channel::Error>> send(
      const channel::Outbound& message) const override;
  channel::Async<channel::Health> health() const override;
  channel::Async<base::Result<channel::Batch, channel::Error>> receive() const override;
  channel::ChannelInfo describe() const override;

  // Makes the first gateway request and starts the socket task that holds
  // the long connection. Fails only when the gateway refuses the credentials;
  // other failures are left to the socket task to retry.
  static channel::Async<base::Result<LarkChannel, channel::Error>> connect(LarkChannel channel);

  // Calls `wake` (from any thread) whenever a message is queued, so that the
  // reader can wait for messages instead of polling. Set before `connect`.
  void on_arrival(std::function<void()> wake) const;

  // The first step of a stop: event frames that arrive from now on are left
  // unacknowledged, for the platform to deliver again; what `receive`
  // returns afterwards is all there will be.
  void stop_accepting() const;

  // Ends the long connection once the acknowledgements of what was confirmed
  // before this call are written, and waits until the socket task has ended
  // (at most a few seconds). A channel that never connected returns at once.
  channel::Async<void> disconnect() const;

  // When the long connection last heard from the server (wall-clock
  // seconds); nothing before the first frame or without a connection.
  std::optional<std::uint64_t> last_frame_at() const;

  // The ping interval the platform asked for, in seconds; nothing before the
  // first connection.
  std::optional<std::uint64_t> ping_interval() const;

  // Downloads one resource of a received message into `sink`, on one
  // connection with the token request. Both must outlive the awaitable.
  channel::Async<base::Result<void, channel::Error>> download(const ResourceRequest& request,
                                                              ResourceSink& sink) const;

  // A tenant access token, cached or freshly issued.
  channel::Async<base::Result<std::string, channel::Error>> tenant_token() const;

 private:
  struct State;
  explicit LarkChannel(std::unique_ptr<State> state);
  // A token, fetched on `session` when none is cached.
  channel::Async<base::Result<std::string, channel::Error>> tenant_token(
      HttpSession& session) const;
  // The health of a channel without a long connection: can it get a token?
  channel::Async<channel::Health> probe_credentials() const;
  std::unique_ptr<State> state_;
};

// The error for a send answer whose code is not 0.
channel::Error classify_send(std::int64_t code, const std::string& message);

// The platform's limits on a send request's whole body, after JSON encoding;
// over them it answers 230025. Its "150 KB" and "30 KB" are read as
// thousands of bytes, the stricter of the two readings.
inline constexpr std::size_t kTextBodyLimit = 150'000;
inline constexpr std::size_t kPostBodyLimit = 30'000;

// The body bytes the text of `message` may cost (twice JSON-encoded: into the
// content, then into the body) for the request to stay within its limit.
std::size_t text_budget(const channel::Outbound& message);

// The same for an answer to the message `target`: a recalled or unknown
// target is named.
channel::Error classify_reply(std::int64_t code, const std::string& message,
                              std::string_view target);

}  // namespace lark
