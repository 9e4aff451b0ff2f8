// LarkChannel::download: one resource of a received message, streamed from
// the platform's resource API into a sink.
#include "lark/channel_state.h"
#include "lark/resource.h"

namespace lark {

using channel::Error;

namespace {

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

channel::Async<base::Result<void, Error>> LarkChannel::download(const ResourceRequest& request,
                                                                ResourceSink& sink) const {
  // Checked here too, where the URL is built, whoever the caller is.
  if (auto checked = check_request(request); !checked) {
    co_return base::fail(Error::other(checked.error()));
  }
  // The token request and the download share one connection.
  HttpSession session(*state_->client);
  auto token = co_await tenant_token(session);
  if (!token) co_return base::fail(token.error());

  std::string url = resource_url(state_->base, request.message_id, request.key, request.type);
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  ResourceReceiver receiver(sink);
  // It may take as long as it needs, as long as bytes keep arriving.
  const auto exchange = co_await session.get(std::move(url), std::move(headers), receiver);
  auto outcome = receiver.outcome(exchange);
  if (!outcome && outcome.error().kind == Error::Kind::Auth) {
    co_await state_->token_cache->invalidate();
  }
  co_return outcome;
}

}  // namespace lark
