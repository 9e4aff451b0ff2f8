// HTTPS requests through one kept-alive connection, so that a token request
// and the call that follows share one TLS handshake, and the vocabulary of
// an exchange: headers, answers, the error of a request that got no answer,
// and a sink for answers read piece by piece. Nothing here logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "channel/channel.h"
#include "lark/deadlines.h"

namespace lark {

class HttpClient;
struct Target;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The methods of the platform's JSON calls.
enum class HttpMethod { get, post, put, del };

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the standard phrase of `status`
  std::string body;
  HttpHeaders headers;  // as received, names in the server's case

  // The value of the first header named `name`, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no answer. `text` may name the URL; show it only
// through scrub().
struct HttpError {
  std::string text;
  std::string url;
  // The request went out, whole or in part, and no whole answer came back:
  // the server may have acted on it.
  bool unanswered = false;
  int sent = 0;  // how many times the request went out, whole or in part
};

// The error's text with the request URL removed.
std::string scrub(const HttpError& error);

// The start of an answer whose body is read piece by piece.
struct HttpHead {
  unsigned status = 0;
  std::string reason;
  std::string content_type;                     // "" when there is none
  std::optional<std::uint64_t> content_length;  // when the answer announced one
};

// Takes a streamed answer: its head once, then its body in pieces, in order.
// A failure stops the exchange there and drops the connection.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Status head(const HttpHead& head) = 0;
  virtual base::Status body(std::string_view piece) = 0;
};

// Gives a request body piece by piece, for one too large to hold: a file on
// its way up. `size` bytes in all, from the start again after rewind().
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills the start of `into` with the next bytes; how many. Fewer than
  // asked only at the end.
  virtual base::Result<std::size_t> read(char* into, std::size_t room) = 0;
  virtual base::Status rewind() = 0;
};

// A request body that streams: `head`, the source's bytes, then `tail`
// (the parts of a multipart form around a file).
struct StreamedBody {
  std::string content_type;
  std::string head;
  BodySource& source;
  std::string tail;
};

struct HttpConnection;

// A run of requests through one client that reuse one kept-alive connection.
// The connection is bound to the executor of the coroutine that opened it
// and is closed when the session goes out of scope; a session serves one
// exchange at a time.
class HttpSession {
 public:
  // With a budget, every exchange of the session ends by the budget's end.
  explicit HttpSession(HttpClient& client, std::optional<Budget> budget = std::nullopt);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // POSTs `json_body` to an https:// URL, on the session's connection when
  // it is still open and leads to the same host. A kept connection that the
  // server closed before answering is replaced once by a fresh one.
  channel::Async<base::Result<HttpResponse, HttpError>> post_json(std::string url,
                                                                  HttpHeaders headers,
                                                                  std::string json_body);

  // As post_json, with any of the methods; a GET or DELETE sends its body
  // only when it is not empty.
  channel::Async<base::Result<HttpResponse, HttpError>> send_json(HttpMethod method,
                                                                  std::string url,
                                                                  HttpHeaders headers,
                                                                  std::string json_body);

  // GETs an https:// URL and hands the answer to `sink` as it arrives, so
  // that a body of any size passes through without being held; the body may
  // take as long as it needs, but never the stall deadline without a byte.
  // Returns the answer's head once the body has ended; a failure of the sink
  // comes back as an error with the sink's text.
  channel::Async<base::Result<HttpHead, HttpError>> get(std::string url, HttpHeaders headers,
                                                        BodySink& sink);

  // POSTs `body` to an https:// URL, streaming its source: the upload may
  // take as long as it needs, but never the stall deadline without a byte
  // going out; the answer then has the answer deadline. As post_json, a kept
  // connection that fails before any answer is replaced once, the source
  // rewound.
  channel::Async<base::Result<HttpResponse, HttpError>> post_stream(std::string url,
                                                                    HttpHeaders headers,
                                                                    StreamedBody& body);

 private:
  struct Taken;
  // The kept connection when it leads to `target`, else a new one.
  channel::Async<base::Result<Taken>> take(const Target& target);

  HttpClient& client_;
  std::optional<Budget> budget_;
  std::unique_ptr<HttpConnection> kept_;
};

}  // namespace lark
