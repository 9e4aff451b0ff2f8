// The Lark channel and its REST side against the stand-in process: the token
// cache, the send path, and the life of the long connection.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "channel/runtime.h"
#include "lark/channel.h"
#include "lark/http_client.h"
#include "lark/open_api.h"
#include "testkit/standin_process.h"

namespace lark {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class StandinE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::StandinProcess::start({{"--app", "cli_7e57000000000001:sec"}, {}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use standin_
    // without checking it.
    ASSERT_TRUE(started.ok()) << started.error();
    standin_ = std::make_unique<testkit::StandinProcess>(std::move(*started));
  }

  ChannelOptions options() const {
    return {.base_url = standin_->base_url(),
            .extra_ca_pem = *base::read_file(standin_->ca_file()),
            .deadlines = {}};
  }

  // Every call builds a separate channel with its own HTTP client. Tests that count tokens or
  // handshakes therefore keep one channel in a variable instead of calling this again.
  LarkChannel channel() {
    return LarkChannel::create(runtime_.executor(), EndpointBase::Feishu, "cli_7e57000000000001",
                               "sec", options());
  }

  std::size_t token_requests() const {
    const auto reply =
        standin_->control("GET", "/requests?path=/open-apis/auth/v3/tenant_access_token/internal");
    return reply.json["requests"].size();
  }

  // Scripts the answer to one send only ("times" is 1); the sends after it are answered normally
  // again.
  void script_send(int code) const {
    ASSERT_TRUE(standin_
                    ->control("POST", "/script",
                              {{"endpoint", "send"}, {"times", 1}, {"code", code}, {"msg", "m"}})
                    .ok());
  }

  // Blocks until the counters are reached, for up to 5 seconds; an answer other than 200 means
  // they were not.
  bool wait_for(const std::string& counters) const {
    return standin_->control("GET", "/wait?" + counters + "&timeout_ms=5000").status == 200;
  }

  // Built before anything that holds a connection made on it.
  channel::CurrentThreadRuntime runtime_;
  std::unique_ptr<testkit::StandinProcess> standin_;
};

// The two empty classes only give the tests separate suite names; the fixture is the same.
class OpenApiE2e : public StandinE2e {};
class LarkChannelE2e : public StandinE2e {};

channel::Outbound text_to(const std::string& to) {
  channel::Outbound out;
  out.body = channel::Text{"hi"};
  out.to = {to, std::nullopt, false};
  return out;
}

TEST_F(OpenApiE2e, ConcurrentCallersShareOneFetch) {
  HttpClient client(options().extra_ca_pem);
  OpenApi api(runtime_.executor(), client, {standin_->base_url(), "cli_7e57000000000001", "sec"});
  // The coroutine reaches `api` through the lambda's captures, so the lambda is kept in a variable
  // that outlives block_on().
  auto three = [&]() -> channel::Async<bool> {
    // `&&` runs both awaits side by side, so the second asks while the first fetch is still under
    // way. The call after them finds the token already there: three results, one request.
    auto [a, b] = co_await (api.tenant_token() && api.tenant_token());
    auto c = co_await api.tenant_token();
    co_return a.ok() && b.ok() && c.ok() && *a == *b&&* b == *c;
  };
  EXPECT_TRUE(runtime_.block_on(three()));
  EXPECT_EQ(token_requests(), 1u);
}

// The token and every call after it go over one kept connection.
TEST_F(OpenApiE2e, CallsShareOneConnection) {
  const auto lark = channel();
  const auto message = text_to("ou_a");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(runtime_.block_on(lark.send(message)).ok());
  const auto counters = standin_->control("GET", "/counters").json;
  EXPECT_EQ(counters["tls_handshakes"], 1) << counters.dump();
  EXPECT_EQ(token_requests(), 1u);
}

// Follows the token count through five sends: it stays at 1 past an ordinary refusal and the
// success after it, is still 1 when the token is refused, and becomes 2 on the send after that.
TEST_F(LarkChannelE2e, ARefusedTokenIsForgottenOtherRefusalsAreNot) {
  const auto lark = channel();
  const auto message = text_to("ou_a");
  ASSERT_TRUE(runtime_.block_on(lark.send(message)).ok());
  EXPECT_EQ(token_requests(), 1u);

  script_send(99991662);  // refused, but not for the token
  EXPECT_EQ(runtime_.block_on(lark.send(message)).error().kind, channel::Error::Kind::Other);
  ASSERT_TRUE(runtime_.block_on(lark.send(message)).ok());
  EXPECT_EQ(token_requests(), 1u);

  script_send(99991663);  // the token itself refused: the next send fetches a new one
  const auto refused = runtime_.block_on(lark.send(message));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(), "auth: token refused (99991663): m");
  EXPECT_EQ(token_requests(), 1u);  // no retry within the failed send
  ASSERT_TRUE(runtime_.block_on(lark.send(message)).ok());
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(LarkChannelE2e, AnErrorStatusIsJudgedByItsBody) {
  ASSERT_TRUE(standin_
                  ->control("POST", "/script",
                            {{"endpoint", "token"},
                             {"times", 1},
                             {"status", 400},
                             {"code", 10003},
                             {"msg", "invalid param"}})
                  .ok());
  // This channel is not connected, so health() tries to fetch a token and meets the scripted
  // answer. The reason must carry the code and message from the body, not the bare status 400.
  const auto health = runtime_.block_on(channel().health());
  EXPECT_EQ(health.kind, channel::Health::Kind::Down);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the dash is left open.
  EXPECT_EQ(health.reason.rfind("auth: tenant token refused (10003): invalid param — ", 0), 0u)
      << health.reason;
  // The script was good for one answer, so a new channel gets its token.
  EXPECT_EQ(runtime_.block_on(channel().health()).kind, channel::Health::Kind::Healthy);
}

// Waits until the channel's long connection is up; "" or why not.
channel::Async<std::string> until_healthy(const LarkChannel& connected) {
  // The timer runs on the coroutine's own executor, so each pause hands the thread back to the
  // runtime instead of blocking it. 500 rounds of 20 ms give the link about 10 seconds, plus the
  // time the health calls take.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    if ((co_await connected.health()).kind == channel::Health::Kind::Healthy) co_return "";
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return "not healthy: " + (co_await connected.health()).reason;
}

TEST_F(LarkChannelE2e, DroppingAConnectedChannelStopsItsLongConnection) {
  auto connect_then_drop = [&]() -> channel::Async<std::string> {
    auto connected = co_await LarkChannel::connect(channel());
    if (!connected) co_return connected.error().render();
    // True as soon as connect() has succeeded, since it only says that a connection object exists.
    // Whether the link is really up is what until_healthy() waits for.
    if (connected->describe().details.at("listening") != "yes") co_return "not listening";
    if (auto why = co_await until_healthy(*connected); !why.empty()) co_return why;
    // Moved out of the result so that the channel is an ordinary local, destroyed when the
    // coroutine ends and while the runtime is still there.
    LarkChannel dropped = std::move(connected).value();
    co_return "";  // `dropped` goes here, and its long connection with it, waited for
  };
  EXPECT_EQ(runtime_.block_on(connect_then_drop()), "");
  EXPECT_TRUE(wait_for("ws_closed=1"));
}

// A stop ends the connection only once the acknowledgements of what was
// confirmed before it are written, and nothing arrives after it.
TEST_F(LarkChannelE2e, AStopWritesTheAcknowledgementsConfirmedBeforeIt) {
  // The order is the point. The message is taken first, then new events are turned away, and only
  // then is the receipt confirmed, so its acknowledgement is queued during the stop and
  // disconnect() has to write it before closing.
  auto take_then_stop = [&]() -> channel::Async<std::string> {
    auto connected = co_await LarkChannel::connect(channel());
    if (!connected) co_return connected.error().render();
    if (auto why = co_await until_healthy(*connected); !why.empty()) co_return why;
    standin_->control("POST", "/push/message", {{"text", "one"}, {"sender", "ou_a"}});
    auto batch = co_await connected->receive_waiting();
    if (!batch || batch->messages.size() != 1) co_return "the message did not arrive";
    co_await connected->stop_accepting();
    batch->messages[0].receipt->confirm();
    co_await connected->disconnect();
    const auto health = co_await connected->health();
    // Down shows that health still reads the stopped connection. A token probe would succeed here
    // and report the channel as healthy.
    if (health.kind != channel::Health::Kind::Down) co_return "still up: " + health.reason;
    co_return "";
  };
  EXPECT_EQ(runtime_.block_on(take_then_stop()), "");
  // The stand-in reads the close after every frame before it, in its own time.
  EXPECT_TRUE(wait_for("ws_closed=1"));
  const auto counters = standin_->control("GET", "/counters").json;
  // Exactly one: the acknowledgement was neither lost in the stop nor sent twice.
  EXPECT_EQ(counters["acks"], 1) << counters.dump();
}

// Describing a channel needs no network: nothing is awaited, and without connect() there is no
// connection to report.
TEST_F(LarkChannelE2e, AChannelThatNeverConnectedDescribesItselfAsNotListening) {
  EXPECT_EQ(channel().describe().details.at("listening"), "no");
}

}  // namespace
}  // namespace lark
