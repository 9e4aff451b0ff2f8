// Scripted answers: what an endpoint answers instead of (or on top of) its
// normal answer, for the next few requests or until cleared. Each endpoint
// has a queue; the answer at its head serves requests until its count runs
// out, then the next one (or the normal behaviour) takes over. The
// pseudo-endpoint `connection` scripts new connections on the HTTPS port
// before any request: a stall, where the server goes silent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "standin/src/http_types.h"
#include "standin/src/json.h"

namespace standin {

// `reaction` answers adding, listing and deleting reactions alike.
enum class Endpoint {
  token,
  send,
  reply,
  gateway,
  connect,
  resource,
  connection,
  upload,
  reaction,
  recall,
  edit
};
inline constexpr std::array<std::string_view, 11> kEndpointNames = {
    "token",      "send",   "reply",    "gateway", "connect", "resource",
    "connection", "upload", "reaction", "recall",  "edit"};
// For error texts: "token, send, reply, gateway, connect, resource, connection, …".
std::string endpoint_list();
std::optional<Endpoint> endpoint_named(std::string_view name);

// Where a scripted connection goes silent: right after the TCP accept (no
// TLS handshake), or right after the TLS handshake (no request is read).
enum class Stall { accept, tls };

struct Script {
  Endpoint endpoint = Endpoint::token;
  std::optional<std::int64_t> times;  // none: until cleared
  std::optional<unsigned> status;
  // At most one of the next three replaces the whole body.
  std::optional<std::string> raw;  // sent as is, with `content_type`
  std::size_t raw_repeat = 1;      // `raw` this many times over, for a large body
  std::optional<Json> body;        // sent as this JSON
  std::optional<Json> code;        // sent as {"code": code, "msg": msg (when given)}
  std::optional<Json> msg;
  std::string content_type = "text/html; charset=utf-8";
  std::optional<Json> patch;  // merged into the normal answer (RFC 7386: null removes)
  // Added to the answer, whichever it is, e.g. the rate limit's
  // x-ogw-ratelimit-reset.
  std::vector<std::pair<std::string, std::string>> headers;
  // The answer (normal or replaced) is not sent: the connection is closed
  // instead, or right after the head and this many bytes of the body. With
  // the normal processing the request still takes effect, as when a server
  // acts on a request and the answer is lost on the way back.
  bool drop = false;
  std::optional<std::size_t> cut_after;
  // As `cut_after`, but the connection is then held open without another
  // byte, as by a server that hangs halfway through an answer.
  std::optional<std::size_t> stall_after;
  // For the `connection` pseudo-endpoint, the only thing it does.
  std::optional<Stall> stall;

  // True when the normal processing is skipped: no token, ticket or message
  // comes into being, and `fixed_answer` is the whole answer.
  bool replaces_answer() const { return raw || body || code; }
  HttpAnswer fixed_answer() const;
  // The normal answer with this script's status and patch applied.
  HttpAnswer adjust(unsigned status, Json body) const;
  // An answer with this script's status, headers, drop and cut applied; a
  // refusal for the rate (status 429, or code 99991400) also gets the
  // platform's x-ogw-ratelimit-limit unless the script gives one.
  HttpAnswer shape(HttpAnswer answer) const;
  Json to_json() const;
};

// Reads a script from its control form: {"endpoint", "times", "status",
// "raw", "content_type", "json", "code", "msg", "patch", "headers", "drop",
// "cut_after", "stall_after"}, or for the `connection` pseudo-endpoint
// {"endpoint", "times", "stall"}.
base::Result<Script> parse_script(const Json& given);

class Scripts {
 public:
  void add(Script script);
  // The answer for the next request to `endpoint`, consuming one use of it.
  std::optional<Script> take(Endpoint endpoint);
  void clear(std::optional<Endpoint> endpoint);
  Json to_json() const;

 private:
  std::array<std::vector<Script>, kEndpointNames.size()> queues_;
};

}  // namespace standin
