#include "lark/wire/gateway.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lark {
namespace {

using json = nlohmann::json;

TEST(ParseBootstrap, TakesTheUrlAndEveryUsableClientSetting) {
  using Config = ClientConfig;
  struct Case {
    const char* answer;
    std::uint64_t interval;
    Config config;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"URL":"wss://h/ws?service_id=1"}})", 120, {}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":30,
          "ReconnectCount":-1,"ReconnectInterval":120,"ReconnectNonce":30}}})",
       30, Config{30, -1, 120, 30}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":0,
          "ReconnectCount":"3","ReconnectInterval":0,"ReconnectNonce":0}}})",
       120, Config{{}, {}, {}, 0}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":-5,
          "ReconnectInterval":-1,"ReconnectNonce":-1}}})",
       120,
       {}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":2.5,
          "ReconnectInterval":7.0,"ReconnectNonce":null}}})",
       120,
       {}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":"30"}}})", 120, {}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":99999999,
          "ReconnectInterval":99999999,"ReconnectNonce":18446744073709551615}}})",
       86400, Config{86400, {}, 86400, {}}},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":[30]}})", 120, {}},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_bootstrap(json::parse(c.answer));
    ASSERT_TRUE(endpoint.ok()) << c.answer;
    EXPECT_EQ(endpoint->ping_interval, c.interval) << c.answer;
    EXPECT_EQ(endpoint->config, c.config) << c.answer;
  }
  EXPECT_EQ(parse_bootstrap(json::parse(cases[0].answer))->url, "wss://h/ws?service_id=1");
}

// Only an integer code that is neither success nor one of the codes the
// gateway uses for passing trouble refuses the credentials; every other
// failure is retried.
TEST(ReadGatewayAnswer, OnlyARealRefusalIsAuth) {
  const std::string advice =
      " — check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the "
      "app is registered";
  using Kind = channel::Error::Kind;
  struct Case {
    unsigned status;
    const char* reason;
    const char* body;
    Kind kind;
    std::string rendered;
    bool connection_limit = false;
  };
  const Case cases[] = {
      {200, "OK", R"({"code":0,"data":{}})", Kind::Transport,
       "transport: gateway answered without a connection URL"},
      {200, "OK", R"({"code":0,"data":{"URL":""}})", Kind::Transport,
       "transport: gateway answered without a connection URL"},
      {200, "OK", R"({"code":1,"msg":"busy"})", Kind::Transport,
       "transport: gateway busy (1): busy"},
      {200, "OK", R"({"code":1000040343,"msg":"m"})", Kind::Transport,
       "transport: gateway busy (1000040343): m"},
      {200, "OK", R"({"code":1000040350,"msg":"too many"})", Kind::Transport,
       "transport: the app already holds the platform's maximum of long connections "
       "(1000040350): too many",
       true},
      {200, "OK", R"({"code":99,"msg":"no"})", Kind::Auth,
       "auth: the gateway refused these credentials (99): no" + advice},
      {403, "Forbidden", R"({"code":514,"msg":"auth failed"})", Kind::Auth,
       "auth: the gateway refused these credentials (514): auth failed" + advice},
      {200, "OK", R"({"msg":"x"})", Kind::Transport,
       "transport: gateway answered without an integer code: x"},
      {200, "OK", R"({"code":"99","msg":"x"})", Kind::Transport,
       "transport: gateway answered without an integer code: x"},
      {200, "OK", R"({"code":99.5})", Kind::Transport,
       "transport: gateway answered without an integer code: no message"},
      {200, "OK", R"({"code":9223372036854775808})", Kind::Transport,
       "transport: gateway answered without an integer code: no message"},
      {200, "OK", "[1,2]", Kind::Transport,
       "transport: gateway answered without an integer code: no message"},
      {200, "OK", "<html>maintenance</html>", Kind::Transport,
       "transport: ws endpoint answered 200 OK with a body that is not JSON"},
      {503, "Service Unavailable", R"({"code":500,"msg":"internal error"})", Kind::Transport,
       "transport: ws endpoint answered 503 Service Unavailable (500): internal error"},
      {500, "Internal Server Error", R"({"code":10014,"msg":"bad secret"})", Kind::Transport,
       "transport: ws endpoint answered 500 Internal Server Error (10014): bad secret"},
      {502, "Bad Gateway", "<html>502</html>", Kind::Transport,
       "transport: ws endpoint answered 502 Bad Gateway with a body that is not JSON"},
      {599, "", R"({"msg":"x"})", Kind::Transport, "transport: ws endpoint answered 599 "},
      {404, "Not Found", R"({"msg":"x"})", Kind::Transport,
       "transport: ws endpoint answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    const auto endpoint = read_gateway_answer(c.status, c.reason, c.body);
    ASSERT_FALSE(endpoint.ok()) << c.status << " " << c.body;
    EXPECT_EQ(endpoint.error().kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(endpoint.error().render(), c.rendered) << c.status << " " << c.body;
    EXPECT_EQ(endpoint.error().connection_limit, c.connection_limit) << c.status << " " << c.body;
  }
  // A success code is read whatever the status, short of a 5xx.
  const char* ok = R"({"code":0,"data":{"URL":"wss://h/ws"}})";
  EXPECT_EQ(read_gateway_answer(200, "OK", ok)->url, "wss://h/ws");
  EXPECT_EQ(read_gateway_answer(404, "Not Found", ok)->url, "wss://h/ws");
  EXPECT_FALSE(read_gateway_answer(503, "Service Unavailable", ok).ok());
}

TEST(ClientConfigFromPong, ReadsTheSettingsOfAJsonObjectOnly) {
  using Config = ClientConfig;
  struct Case {
    const char* payload;
    std::optional<Config> config;
  };
  const Case cases[] = {
      {R"({"PingInterval":1,"ReconnectCount":5,"ReconnectInterval":3,"ReconnectNonce":2})",
       Config{1, 5, 3, 2}},
      {R"({"PingInterval":0,"ReconnectNonce":4})", Config{{}, {}, {}, 4}},
      {R"({"PingInterval":-3})", Config{}},
      {R"({"PingInterval":1.5})", Config{}},
      {R"({"PingInterval":"1"})", Config{}},
      {R"({"PingInterval":100000})", Config{86400, {}, {}, {}}},
      {R"({})", Config{}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"PingInterval":1)", std::nullopt},
      {"[1]", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_config_from_pong(c.payload), c.config) << c.payload;
  }
}

TEST(ReconnectSpread, StaysWithinTheNonceAndThirtySeconds) {
  std::mt19937_64 random(42);
  EXPECT_EQ(reconnect_spread(std::nullopt, random).count(), 0);
  EXPECT_EQ(reconnect_spread(0, random).count(), 0);
  struct Case {
    std::uint64_t nonce;
    std::int64_t longest_ms;
  };
  for (const Case c : {Case{1, 1000}, Case{5, 5000}, Case{30, 30000}, Case{600, 30000}}) {
    std::int64_t shortest = c.longest_ms, longest = 0;
    for (int i = 0; i < 2000; ++i) {
      const auto wait = reconnect_spread(c.nonce, random).count();
      shortest = std::min(shortest, wait);
      longest = std::max(longest, wait);
    }
    EXPECT_GE(shortest, 0) << c.nonce;
    EXPECT_LE(longest, c.longest_ms) << c.nonce;
    // Spread over the whole range, not bunched at one end.
    EXPECT_LT(shortest, c.longest_ms / 10) << c.nonce;
    EXPECT_GT(longest, c.longest_ms * 9 / 10) << c.nonce;
  }
}

}  // namespace
}  // namespace lark
