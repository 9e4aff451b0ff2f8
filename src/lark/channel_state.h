// The inside of a LarkChannel, shared by the adapter's source files.
#pragma once

#include <memory>
#include <string>

#include "lark/channel.h"
#include "lark/http_client.h"
#include "lark/inbound_queue.h"
#include "lark/token.h"

namespace lark {

// The handle of a running socket task (defined beside the task).
struct SocketTask;
// Cancels the task; it stops at its next suspension point.
void abort_socket_task(const std::shared_ptr<SocketTask>& task);

struct LarkChannel::State {
  std::string app_id;
  std::string app_secret;  // never logged or shown
  std::string base;        // the origin every request path is appended to
  bool lark = false;       // Lark rather than Feishu
  std::shared_ptr<HttpClient> client;
  std::unique_ptr<TokenCache> token_cache;
  std::shared_ptr<Shared> shared;           // with the socket task, once there is one
  std::shared_ptr<SocketTask> socket_task;  // set by connect()

  Credentials credentials() const { return {base, app_id, app_secret}; }
};

}  // namespace lark
