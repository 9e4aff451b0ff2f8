#include "lark/http_session.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <vector>

#include "lark/as_tuple.h"
#include "lark/http_client.h"
#include "lark/secure_stream.h"
#include "lark/target.h"
#include "lark/wire/user_agent.h"

namespace lark {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

template <class Message>
HttpHeaders headers_of(const Message& message) {
  HttpHeaders headers;
  for (const auto& field : message) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

std::string reason_of(unsigned status) {
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return "<unknown status code>";
  return std::string(http::obsolete_reason(known));
}

// A closed keep-alive connection shows as one of these on its next use.
bool stale_connection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// What failed in one step of an exchange: the expiry's text when the step
// ran out of time, else what the step was doing and why it failed.
std::string failure(const error_code& ec, const Expiry& by, std::string_view doing) {
  if (ec == beast::error::timeout) return by.why;
  return std::string(doing) + ec.message();
}

std::string dial_failure(const DialError& error, const std::string& host) {
  if (error.timed_out) return error.text;
  switch (error.stage) {
    case DialError::Stage::resolve:
      return "resolving " + host + ": " + error.text;
    case DialError::Stage::connect:
      return "connecting: " + error.text;
    case DialError::Stage::tls:
      return "TLS handshake: " + error.text;
  }
  return error.text;
}

}  // namespace

struct HttpConnection {
  HttpConnection(const asio::any_io_executor& executor, asio::ssl::context& tls, std::string key)
      : stream(executor, tls), key(std::move(key)) {}
  SecureStream stream;
  std::string key;  // host:port

  void arm(const Expiry& by) { stream.expires_at(by.at); }
  void disarm() { stream.expires_never(); }
};

std::string scrub(const HttpError& error) {
  std::string text = error.text;
  if (error.url.empty()) return text;
  for (const std::string& form : {" for url (" + error.url + ")", error.url}) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form)) {
      text.erase(at, form.size());
    }
  }
  return text;
}

struct HttpSession::Taken {
  std::unique_ptr<HttpConnection> connection;
  bool reused = false;  // the session's kept connection, which may have gone stale
};

HttpSession::HttpSession(HttpClient& client, std::optional<Budget> budget)
    : client_(client), budget_(budget) {}
HttpSession::~HttpSession() = default;

channel::Async<base::Result<HttpSession::Taken>> HttpSession::take(const Target& target) {
  Taken taken;
  if (kept_ && kept_->key == target.key()) taken.connection = std::move(kept_);
  kept_.reset();
  taken.reused = taken.connection != nullptr;
  if (taken.connection) co_return std::move(taken);
  const auto executor = co_await asio::this_coro::executor;
  taken.connection =
      std::make_unique<HttpConnection>(executor, client_.tls_context(), target.key());
  auto dialed = co_await taken.connection->stream.dial(target, client_.deadlines(), budget_);
  if (!dialed) co_return base::fail(dial_failure(dialed.error(), target.host));
  co_return std::move(taken);
}

channel::Async<base::Result<HttpResponse, HttpError>> HttpSession::post_json(
    std::string url, HttpHeaders headers, std::string json_body) {
  co_return co_await send_json(HttpMethod::post, std::move(url), std::move(headers),
                               std::move(json_body));
}

namespace {

http::verb verb_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return http::verb::get;
    case HttpMethod::put:
      return http::verb::put;
    case HttpMethod::del:
      return http::verb::delete_;
    case HttpMethod::post:
      break;
  }
  return http::verb::post;
}

// A request with the fields every request of ours carries: the host, the
// content type when there is a body, our name, the caller's headers, and a
// connection kept for the next call. In that order, as they go on the wire.
template <class Body>
http::request<Body> request_to(http::verb verb, const Target& target, std::string_view content_type,
                               const HttpHeaders& headers) {
  http::request<Body> request{verb, target.path_query, 11};
  request.set(http::field::host, target.host_header);
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.set(http::field::user_agent, user_agent());
  for (const auto& [name, value] : headers)
    request.set(name, value);
  request.keep_alive(true);
  return request;
}

}  // namespace

channel::Async<base::Result<HttpResponse, HttpError>> HttpSession::send_json(
    HttpMethod method, std::string url, HttpHeaders headers, std::string json_body) {
  auto target = parse_target(url, "https", "the URL");
  if (!target) co_return base::fail(HttpError{target.error(), url});

  const bool bodiless = (method == HttpMethod::get || method == HttpMethod::del);
  const std::string_view content_type = (!bodiless || !json_body.empty()) ? "application/json" : "";
  auto request = request_to<http::string_body>(verb_of(method), *target, content_type, headers);
  request.body() = std::move(json_body);
  request.prepare_payload();

  const Deadlines& deadlines = client_.deadlines();
  int sent = 0;
  const auto unanswered = [&](std::string text) {
    return base::fail(HttpError{std::move(text), url, true, sent});
  };
  // The kept connection may have been closed by the server meanwhile; if it
  // fails before any byte of an answer arrives, try once on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto taken = co_await take(*target);
    if (!taken) co_return base::fail(HttpError{taken.error(), url, sent > 0, sent});
    std::unique_ptr<HttpConnection> connection = std::move(taken->connection);
    const bool reused = taken->reused;

    // One deadline from the request's first byte to the answer's last.
    const Expiry answer_by = expiry(Step::answer, deadlines, target->host, budget_);
    connection->arm(answer_by);
    ++sent;
    auto [write_error, written] = co_await http::async_write(connection->stream, request, kTuple);
    if (write_error) {
      if (reused && write_error != beast::error::timeout) continue;
      co_return unanswered(failure(write_error, answer_by, "sending the request: "));
    }

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_error, read] =
        co_await http::async_read(connection->stream, buffer, response, kTuple);
    if (read_error) {
      if (reused && read == 0 && stale_connection(read_error)) continue;
      co_return unanswered(failure(read_error, answer_by, "reading the answer: "));
    }
    connection->disarm();

    HttpResponse answer{response.result_int(), reason_of(response.result_int()),
                        std::move(response.body()), headers_of(response)};
    if (response.keep_alive()) kept_ = std::move(connection);
    co_return answer;
  }
  co_return unanswered("the server closed the connection");
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// How much of a streamed body is handed on at a time.
constexpr std::size_t kPiece = 64 * 1024;

using StreamParser = http::response_parser<http::buffer_body>;

HttpHead head_of(const StreamParser& parser) {
  const auto& answer = parser.get();
  HttpHead head;
  head.status = answer.result_int();
  head.reason = reason_of(head.status);
  const auto type = answer[http::field::content_type];
  head.content_type.assign(type.data(), type.size());
  if (const auto length = parser.content_length()) head.content_length = *length;
  return head;
}

// Reads the body after its head into `sink`, a piece at a time. Each read
// takes what has arrived, so that the stall deadline counts from the last
// byte rather than from the start of a piece.
asio::awaitable<base::Status> stream_body(HttpConnection& connection, beast::flat_buffer& buffer,
                                          StreamParser& parser, BodySink& sink,
                                          const Deadlines& deadlines, const std::string& host,
                                          const std::optional<Budget>& budget) {
  std::vector<char> piece(kPiece);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    const Expiry stall_by = expiry(Step::stall, deadlines, host, budget);
    connection.arm(stall_by);
    auto [read_error, read] =
        co_await http::async_read_some(connection.stream, buffer, parser, kTuple);
    // A full piece, not a failure: it is handed on and the read goes on.
    if (read_error && read_error != http::error::need_buffer) {
      co_return base::fail(failure(read_error, stall_by, "reading the answer: "));
    }
    const std::size_t filled = piece.size() - body.size;
    if (filled == 0) continue;
    if (auto taken = sink.body(std::string_view(piece.data(), filled)); !taken) co_return taken;
  }
  connection.disarm();
  co_return base::Status();
}

}  // namespace

channel::Async<base::Result<HttpHead, HttpError>> HttpSession::get(std::string url,
                                                                   HttpHeaders headers,
                                                                   BodySink& sink) {
  auto target = parse_target(url, "https", "the URL");
  if (!target) co_return base::fail(HttpError{target.error(), url});

  auto request = request_to<http::empty_body>(http::verb::get, *target, "", headers);

  const Deadlines& deadlines = client_.deadlines();
  // As in post_json: a kept connection that fails before any byte of an
  // answer arrives is replaced once by a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto taken = co_await take(*target);
    if (!taken) co_return base::fail(HttpError{taken.error(), url});
    std::unique_ptr<HttpConnection> connection = std::move(taken->connection);

    // One deadline from the request's first byte to the end of the head.
    const Expiry head_by = expiry(Step::answer, deadlines, target->host, budget_);
    connection->arm(head_by);
    auto [write_error, written] = co_await http::async_write(connection->stream, request, kTuple);
    if (write_error) {
      if (taken->reused && write_error != beast::error::timeout) continue;
      co_return base::fail(
          HttpError{failure(write_error, head_by, "sending the request: "), url, true});
    }

    beast::flat_buffer buffer;
    StreamParser parser;
    parser.body_limit(boost::none);  // the sink keeps the limit it needs
    auto [head_error, read] =
        co_await http::async_read_header(connection->stream, buffer, parser, kTuple);
    if (head_error) {
      if (taken->reused && read == 0 && stale_connection(head_error)) continue;
      co_return base::fail(
          HttpError{failure(head_error, head_by, "reading the answer: "), url, true});
    }

    HttpHead head = head_of(parser);
    if (auto accepted = sink.head(head); !accepted) {
      co_return base::fail(HttpError{accepted.error(), url});
    }
    auto streamed =
        co_await stream_body(*connection, buffer, parser, sink, deadlines, target->host, budget_);
    if (!streamed) co_return base::fail(HttpError{streamed.error(), url});
    if (parser.get().keep_alive()) kept_ = std::move(connection);
    co_return head;
  }
  co_return base::fail(HttpError{"the server closed the connection", url, true});
}

namespace {

// How much of a streamed request body goes out at a time.
constexpr std::size_t kUploadPiece = 256 * 1024;

// Why a streamed request did not go out whole: the connection's error (none
// when it was the source that failed) and the text to show.
struct WriteFailure {
  error_code error;
  std::string text;
};
using Written = base::Result<void, WriteFailure>;

// Writes `bytes` whole within a fresh stall deadline.
asio::awaitable<Written> write_piece(HttpConnection& connection, std::string_view bytes,
                                     const Deadlines& deadlines, const std::string& host,
                                     const std::optional<Budget>& budget) {
  const Expiry by = expiry(Step::stall, deadlines, host, budget);
  connection.arm(by);
  auto [error, written] = co_await asio::async_write(
      connection.stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (error) co_return base::fail(WriteFailure{error, failure(error, by, "sending the request: ")});
  co_return Written();
}

// Sends the request's head, then its body from the source, a piece at a
// time: a slow link may take as long as it needs while bytes move.
asio::awaitable<Written> write_streamed(HttpConnection& connection,
                                        http::request<http::empty_body>& request,
                                        StreamedBody& body, const Deadlines& deadlines,
                                        const std::string& host,
                                        const std::optional<Budget>& budget) {
  const Expiry by = expiry(Step::stall, deadlines, host, budget);
  connection.arm(by);
  http::request_serializer<http::empty_body> serializer(request);
  auto [head_error, head_written] =
      co_await http::async_write_header(connection.stream, serializer, kTuple);
  if (head_error) {
    co_return base::fail(
        WriteFailure{head_error, failure(head_error, by, "sending the request: ")});
  }
  if (auto sent = co_await write_piece(connection, body.head, deadlines, host, budget); !sent) {
    co_return sent;
  }
  std::vector<char> piece(kUploadPiece);
  for (std::uint64_t left = body.source.size(); left > 0;) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    auto read = body.source.read(piece.data(), room);
    if (!read) co_return base::fail(WriteFailure{{}, read.error()});
    if (*read == 0) {
      co_return base::fail(WriteFailure{{}, "the file ended early: it shrank while it was sent"});
    }
    left -= *read;
    auto sent = co_await write_piece(connection, std::string_view(piece.data(), *read), deadlines,
                                     host, budget);
    if (!sent) co_return sent;
  }
  co_return co_await write_piece(connection, body.tail, deadlines, host, budget);
}

}  // namespace

channel::Async<base::Result<HttpResponse, HttpError>> HttpSession::post_stream(std::string url,
                                                                               HttpHeaders headers,
                                                                               StreamedBody& body) {
  auto target = parse_target(url, "https", "the URL");
  if (!target) co_return base::fail(HttpError{target.error(), url});

  auto request =
      request_to<http::empty_body>(http::verb::post, *target, body.content_type, headers);
  request.content_length(body.head.size() + body.source.size() + body.tail.size());

  const Deadlines& deadlines = client_.deadlines();
  int sent = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      if (auto rewound = body.source.rewind(); !rewound) {
        co_return base::fail(HttpError{rewound.error(), url, true, sent});
      }
    }
    auto taken = co_await take(*target);
    if (!taken) co_return base::fail(HttpError{taken.error(), url, sent > 0, sent});
    std::unique_ptr<HttpConnection> connection = std::move(taken->connection);
    const bool reused = taken->reused;

    ++sent;
    auto written =
        co_await write_streamed(*connection, request, body, deadlines, target->host, budget_);
    if (!written) {
      // A kept connection the server closed fails on its first write; a
      // timeout, or a source that failed, would only fail again.
      const error_code& error = written.error().error;
      if (reused && error && error != beast::error::timeout) continue;
      co_return base::fail(HttpError{written.error().text, url, true, sent});
    }

    const Expiry answer_by = expiry(Step::answer, deadlines, target->host, budget_);
    connection->arm(answer_by);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_error, read] =
        co_await http::async_read(connection->stream, buffer, response, kTuple);
    if (read_error) {
      if (reused && read == 0 && stale_connection(read_error)) continue;
      co_return base::fail(
          HttpError{failure(read_error, answer_by, "reading the answer: "), url, true, sent});
    }
    connection->disarm();

    HttpResponse answer{response.result_int(), reason_of(response.result_int()),
                        std::move(response.body()), headers_of(response)};
    if (response.keep_alive()) kept_ = std::move(connection);
    co_return answer;
  }
  co_return base::fail(HttpError{"the server closed the connection", url, true, sent});
}

}  // namespace lark
