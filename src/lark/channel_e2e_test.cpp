// The Lark channel against the stand-in process: its token cache, its send
// path and the life of its socket task.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "channel/runtime.h"
#include "lark/channel.h"
#include "testkit/standin_process.h"

namespace lark {
namespace {

using channel::block_on;
using namespace boost::asio::experimental::awaitable_operators;

class LarkChannelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::StandinProcess::start({{"--app", "cli_7e57000000000001:sec"}, {}});
    ASSERT_TRUE(started.ok()) << started.error();
    standin_ = std::make_unique<testkit::StandinProcess>(std::move(*started));
  }

  LarkChannel channel() const {
    return LarkChannel::create(
        EndpointBase::Feishu, "cli_7e57000000000001", "sec",
        {.base_url = standin_->base_url(),
         .extra_ca_pem = *base::read_file(standin_->ca_file()),
         .deadlines = {}});
  }

  std::size_t token_requests() const {
    const auto reply =
        standin_->control("GET", "/requests?path=/open-apis/auth/v3/tenant_access_token/internal");
    return reply.json["requests"].size();
  }

  void script_send(int code) const {
    ASSERT_TRUE(standin_
                    ->control("POST", "/script",
                              {{"endpoint", "send"}, {"times", 1}, {"code", code}, {"msg", "m"}})
                    .ok());
  }

  std::unique_ptr<testkit::StandinProcess> standin_;
};

channel::Outbound text_to(const std::string& to) {
  channel::Outbound out;
  out.body = channel::Text{"hi"};
  out.to = {to, std::nullopt, false};
  return out;
}

TEST_F(LarkChannelE2e, ConcurrentCallersShareOneFetch) {
  const auto lark = channel();
  auto three = [&]() -> channel::Async<bool> {
    auto [a, b] = co_await (lark.tenant_token() && lark.tenant_token());
    auto c = co_await lark.tenant_token();
    co_return a.ok() && b.ok() && c.ok() && *a == *b&&* b == *c;
  };
  EXPECT_TRUE(block_on(three()));
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(LarkChannelE2e, ARefusedTokenIsForgottenOtherRefusalsAreNot) {
  const auto lark = channel();
  const auto message = text_to("ou_a");
  ASSERT_TRUE(block_on(lark.send(message)).ok());
  EXPECT_EQ(token_requests(), 1u);

  script_send(99991662);  // refused, but not for the token
  EXPECT_EQ(block_on(lark.send(message)).error().kind, channel::Error::Kind::Other);
  ASSERT_TRUE(block_on(lark.send(message)).ok());
  EXPECT_EQ(token_requests(), 1u);

  script_send(99991663);  // the token itself refused: the next send fetches a new one
  const auto refused = block_on(lark.send(message));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(), "auth: token refused (99991663): m");
  EXPECT_EQ(token_requests(), 1u);  // no retry within the failed send
  ASSERT_TRUE(block_on(lark.send(message)).ok());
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
  const auto health = block_on(channel().health());
  EXPECT_EQ(health.kind, channel::Health::Kind::Down);
  EXPECT_EQ(health.reason.rfind("auth: tenant token refused (10003): invalid param — ", 0), 0u)
      << health.reason;
  EXPECT_EQ(block_on(channel().health()).kind, channel::Health::Kind::Healthy);
}

TEST_F(LarkChannelE2e, DroppingAConnectedChannelStopsItsSocketTask) {
  auto connect_then_drop = [&]() -> channel::Async<std::string> {
    auto connected = co_await LarkChannel::connect(channel());
    if (!connected) co_return connected.error().render();
    if (connected->describe().details.at("listening") != "yes") co_return "not listening";
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
      if ((co_await connected->health()).kind == channel::Health::Kind::Healthy) break;
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    const auto health = co_await connected->health();
    if (health.kind != channel::Health::Kind::Healthy) co_return "not healthy: " + health.reason;
    LarkChannel dropped = std::move(connected).value();
    co_return "";  // `dropped` goes here; the runtime then runs until its task has stopped
  };
  EXPECT_EQ(block_on(connect_then_drop()), "");
  EXPECT_EQ(standin_->control("GET", "/wait?ws_closed=1&timeout_ms=5000").status, 200);
}

TEST_F(LarkChannelE2e, AChannelThatNeverConnectedDescribesItselfAsNotListening) {
  EXPECT_EQ(channel().describe().details.at("listening"), "no");
}

}  // namespace
}  // namespace lark
