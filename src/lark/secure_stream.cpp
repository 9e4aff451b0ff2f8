#include "lark/secure_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include "lark/as_tuple.h"
#include "lark/tls.h"

namespace lark {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct SecureStream::Impl {
  Impl(const executor_type& executor, asio::ssl::context& tls) : stream(executor, tls) {}
  asio::ssl::stream<beast::tcp_stream> stream;
};

namespace {

using Endpoints = tcp::resolver::results_type;
using Resolved = base::Result<Endpoints, DialError>;

// One name lookup, run in a thread of its own: getaddrinfo cannot be
// cancelled, and Asio's resolver waits for it however long it takes (its
// io_context too, when it is destroyed). A lookup that outlives its deadline
// is left behind instead: the thread finds it abandoned and ends quietly.
struct Lookup {
  std::mutex mutex;
  bool abandoned = false;                                  // guarded by `mutex`
  std::optional<std::pair<error_code, Endpoints>> result;  // guarded by `mutex`
  // The waiter's timer, touched only on the waiter's executor.
  asio::steady_timer* waiter = nullptr;
};

// Marks the lookup abandoned however the waiting coroutine ends, even when
// its frame is destroyed without being resumed.
struct Abandon {
  std::shared_ptr<Lookup> lookup;
  ~Abandon() {
    lookup->waiter = nullptr;
    const std::lock_guard held(lookup->mutex);
    lookup->abandoned = true;
  }
};

void look_up(const std::shared_ptr<Lookup>& lookup, const asio::any_io_executor& executor,
             const std::string& host, const std::string& port) {
  // A synchronous lookup needs an io_context only to build the resolver;
  // it calls getaddrinfo on this thread.
  asio::io_context scratch;
  tcp::resolver resolver(scratch);
  error_code error;
  auto endpoints = resolver.resolve(host, port, error);
  const std::lock_guard held(lookup->mutex);
  if (lookup->abandoned) return;
  lookup->result.emplace(error, std::move(endpoints));
  // Posted while the waiter still waits, so its executor is still alive.
  asio::post(executor, [lookup] {
    if (lookup->waiter != nullptr) lookup->waiter->cancel();
  });
}

asio::awaitable<Resolved> resolve_by(const std::string& host, const std::string& port,
                                     const Expiry& by) {
  const auto executor = co_await asio::this_coro::executor;
  // An IP address needs no lookup: it is taken as it stands, in this thread.
  if (is_ip_address(host)) {
    tcp::resolver resolver(executor);
    error_code error;
    auto endpoints = resolver.resolve(
        host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, error);
    if (error) co_return base::fail(DialError{DialError::Stage::resolve, error.message()});
    co_return std::move(endpoints);
  }

  auto lookup = std::make_shared<Lookup>();
  asio::steady_timer wake(executor, by.at);
  lookup->waiter = &wake;
  const Abandon abandon{lookup};
  try {
    std::thread(look_up, lookup, executor, host, port).detach();
  } catch (const std::system_error& error) {
    co_return base::fail(DialError{DialError::Stage::resolve, error.what()});
  }
  co_await wake.async_wait(kTuple);
  lookup->waiter = nullptr;
  std::optional<std::pair<error_code, Endpoints>> result;
  {
    const std::lock_guard held(lookup->mutex);
    lookup->abandoned = true;
    result = std::move(lookup->result);
  }
  if (!result) {
    if (SteadyClock::now() >= by.at) {
      co_return base::fail(DialError{DialError::Stage::resolve, by.why, true});
    }
    co_return base::fail(DialError{DialError::Stage::resolve, "cancelled"});
  }
  if (result->first) {
    co_return base::fail(DialError{DialError::Stage::resolve, result->first.message()});
  }
  co_return std::move(result->second);
}

}  // namespace

SecureStream::SecureStream(const executor_type& executor, asio::ssl::context& tls)
    : impl_(std::make_unique<Impl>(executor, tls)) {}
SecureStream::SecureStream(SecureStream&&) noexcept = default;
SecureStream& SecureStream::operator=(SecureStream&&) noexcept = default;
SecureStream::~SecureStream() = default;

SecureStream::executor_type SecureStream::get_executor() const noexcept {
  return impl_->stream.next_layer().get_executor();
}

asio::awaitable<base::Result<void, DialError>> SecureStream::dial(
    const Target& target, const Deadlines& deadlines, const std::optional<Budget>& budget) {
  // Resolution and the TCP connection share one deadline.
  const Expiry connect_by = expiry(Step::connect, deadlines, target.host, budget);
  auto endpoints = co_await resolve_by(target.host, target.port, connect_by);
  if (!endpoints) co_return base::fail(std::move(endpoints).error());

  auto& socket = impl_->stream.next_layer();
  socket.expires_at(connect_by.at);
  auto [connect_error, endpoint] = co_await socket.async_connect(*endpoints, kTuple);
  if (connect_error == beast::error::timeout) {
    co_return base::fail(DialError{DialError::Stage::connect, connect_by.why, true});
  }
  if (connect_error) {
    co_return base::fail(DialError{DialError::Stage::connect, connect_error.message()});
  }

  prepare_client_ssl(impl_->stream.native_handle(), target.host);
  const Expiry tls_by = expiry(Step::tls, deadlines, target.host, budget);
  socket.expires_at(tls_by.at);
  auto [tls_error] = co_await impl_->stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  socket.expires_never();
  if (tls_error == beast::error::timeout) {
    co_return base::fail(DialError{DialError::Stage::tls, tls_by.why, true});
  }
  if (tls_error) {
    const std::string why = verify_failure(impl_->stream.native_handle());
    co_return base::fail(
        DialError{DialError::Stage::tls,
                  why.empty() ? tls_error.message() : "certificate verify failed: " + why});
  }
  co_return base::Result<void, DialError>();
}

void SecureStream::expires_at(SteadyClock::time_point at) {
  impl_->stream.next_layer().expires_at(at);
}

void SecureStream::expires_never() {
  impl_->stream.next_layer().expires_never();
}

void SecureStream::send_at_once() {
  error_code ignored;
  impl_->stream.next_layer().socket().set_option(tcp::no_delay(true), ignored);
}

void SecureStream::close() {
  impl_->stream.next_layer().close();
}

// Completions run on the stream's own executor, that of the coroutine that
// made it. The handlers are bound to it explicitly: the TCP stream posts some
// completions through the handler's executor, which Asio 1.26 cannot do with
// the type-erased executor of a type-erased handler.
void SecureStream::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  impl_->stream.async_read_some(buffer, asio::bind_executor(get_executor(), std::move(handler)));
}

void SecureStream::start_write(asio::const_buffer buffer, IoHandler handler) {
  impl_->stream.async_write_some(buffer, asio::bind_executor(get_executor(), std::move(handler)));
}

void SecureStream::start_shutdown(ShutdownHandler handler) {
  impl_->stream.async_shutdown(asio::bind_executor(get_executor(), std::move(handler)));
}

void beast_close_socket(SecureStream& stream) {
  stream.close();
}

}  // namespace lark
