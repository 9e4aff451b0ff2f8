#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/runtime.h"
#include "lark/acknowledgements.h"
#include "lark/inbound_queue.h"
#include "lark/session.h"
#include "lark/wire/combiner.h"

namespace lark {
namespace {

using channel::block_on;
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

TEST(QueryParam, ReadsRawValuesOfTheFirstMatch) {
  EXPECT_EQ(query_param("wss://h/ws?device_id=a&service_id=12", "service_id"), "12");
  EXPECT_EQ(query_param("wss://h/ws?service_id", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws?service_id=&x=1", "service_id"), "");
  EXPECT_EQ(query_param("wss://h/ws?a=1&service_id=abc", "service_id"), "abc");
  EXPECT_EQ(query_param("wss://h/ws?service_id=1%202&service_id=3", "service_id"), "1%202");
  EXPECT_EQ(query_param("wss://h/ws?Service_id=1", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws?x=1#frag&service_id=9", "service_id"), "9");
}

std::string event_payload(const std::string& id, const std::string& text) {
  const json content{{"text", text}};
  const json event{{"header", {{"event_type", "im.message.receive_v1"}}},
                   {"event",
                    {{"sender", {{"sender_id", {{"open_id", "ou_a"}}}, {"sender_type", "user"}}},
                     {"message",
                      {{"message_id", id},
                       {"chat_id", "oc_1"},
                       {"chat_type", "p2p"},
                       {"message_type", "text"},
                       {"content", content.dump()}}}}}};
  return event.dump();
}

Frame data_frame(std::vector<Header> headers, std::string payload) {
  Frame frame;
  frame.seq_id = 7;
  frame.service = 3;
  frame.method = Frame::kData;
  frame.headers = std::move(headers);
  frame.payload = std::move(payload);
  return frame;
}

struct Handled {
  std::optional<Frame> reply;             // sent back at once
  std::vector<channel::Inbound> queued;   // waiting for the store
  std::vector<Frame> acknowledged_after;  // what confirming their receipts sends
};

// Handles one frame, then plays the store: confirms the receipt of every
// queued message and collects the acknowledgements that then go out.
Handled handle(const std::string& bytes, Combiner& combiner, Shared& shared) {
  auto sink = std::make_shared<AckSink>([] {});
  Handled handled;
  handled.reply = block_on(handle_frame(bytes, combiner, shared, sink)).reply;
  auto batch = block_on(receive(shared));
  if (batch) handled.queued = std::move(batch->messages);
  EXPECT_TRUE(sink->take().empty()) << "acknowledged before the message was stored";
  for (const auto& message : handled.queued) {
    EXPECT_NE(message.receipt, nullptr);
    message.receipt->confirm();
    message.receipt->confirm();  // a second confirmation sends nothing more
  }
  handled.acknowledged_after = sink->take();
  return handled;
}

Handled handle(const std::string& bytes, Combiner& combiner) {
  Shared shared;
  return handle(bytes, combiner, shared);
}

void expect_ack_of(const Frame& ack, const Frame& received) {
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.seq_id, received.seq_id);
  ASSERT_EQ(ack.headers.size(), received.headers.size() + 1);
  EXPECT_EQ(ack.headers.back().key, "biz_rt");
}

TEST(HandleFrame, AcknowledgesATextMessageOnlyOnceItsReceiptIsConfirmed) {
  Combiner combiner;
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m1"}}, event_payload("om_1", "hi"));
  auto handled = handle(event.encode(), combiner);
  EXPECT_FALSE(handled.reply.has_value());
  ASSERT_EQ(handled.queued.size(), 1u);
  EXPECT_EQ(handled.queued[0].platform_id, "om_1");
  EXPECT_EQ(*channel::text_of(handled.queued[0].body), "hi");
  ASSERT_EQ(handled.acknowledged_after.size(), 1u);
  expect_ack_of(handled.acknowledged_after[0], event);
}

TEST(HandleFrame, AcknowledgesAtOnceAnEventThatCarriesNothingToStore) {
  Combiner combiner;
  for (const std::string& payload : {std::string("not json"), std::string(R"({"header":{}})")}) {
    const Frame event = data_frame({{"type", "event"}}, payload);
    auto other = handle(event.encode(), combiner);
    ASSERT_TRUE(other.reply.has_value()) << payload;
    expect_ack_of(*other.reply, event);
    EXPECT_TRUE(other.queued.empty()) << payload;
  }
}

TEST(HandleFrame, AcknowledgesASplitEventOnceOnThePartThatCompletesIt) {
  Combiner combiner;
  const std::string payload = event_payload("om_2", "split");
  const std::string half1 = payload.substr(0, payload.size() / 2);
  const std::string half2 = payload.substr(payload.size() / 2);
  const auto part = [&](const char* seq, const std::string& bytes) {
    return data_frame({{"type", "event"}, {"message_id", "m2"}, {"sum", "2"}, {"seq", seq}}, bytes);
  };
  auto second = handle(part("1", half2).encode(), combiner);
  EXPECT_FALSE(second.reply.has_value());
  EXPECT_TRUE(second.queued.empty());
  const Frame completing = part("0", half1);
  auto first = handle(completing.encode(), combiner);
  EXPECT_FALSE(first.reply.has_value());
  ASSERT_EQ(first.queued.size(), 1u);
  EXPECT_EQ(first.queued[0].platform_id, "om_2");
  ASSERT_EQ(first.acknowledged_after.size(), 1u);
  expect_ack_of(first.acknowledged_after[0], completing);
  EXPECT_EQ(first.acknowledged_after[0].header("seq"), "0");
}

// The queue's refusal is the platform's cue to deliver again: no reply, and
// nothing that could later acknowledge it.
TEST(HandleFrame, LeavesAnEventTheFullQueueRefusesUnacknowledged) {
  Combiner combiner;
  Shared shared;
  for (std::size_t i = 0; i < Shared::kCapacity; ++i) {
    channel::Inbound filler;
    filler.platform_id = "om_filler" + std::to_string(i);
    ASSERT_TRUE(block_on(shared.push(std::move(filler))));
  }
  auto sink = std::make_shared<AckSink>([] {});
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m9"}}, event_payload("om_9", "late"));
  EXPECT_FALSE(block_on(handle_frame(event.encode(), combiner, shared, sink)).reply.has_value());
  auto batch = block_on(receive(shared));
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->messages.size(), Shared::kCapacity);
  EXPECT_EQ(batch->messages.back().platform_id, "om_filler511");
  ASSERT_TRUE(batch->note.has_value());
  EXPECT_TRUE(sink->take().empty());
}

TEST(HandleFrame, TakesNoEventOnceAStopHasBegun) {
  Combiner combiner;
  Shared shared;
  shared.stop_accepting();
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m1"}}, event_payload("om_1", "hi"));
  auto handled = handle(event.encode(), combiner, shared);
  EXPECT_FALSE(handled.reply.has_value());
  EXPECT_TRUE(handled.queued.empty());
}

// A pong's payload is the platform's settings for the client; nothing else
// carries them, and a pong without a usable payload changes nothing.
TEST(HandleFrame, ReadsTheSettingsAPongCarries) {
  Combiner combiner;
  Shared shared;
  auto sink = std::make_shared<AckSink>([] {});
  const auto settings_of = [&](Frame frame) {
    return block_on(handle_frame(frame.encode(), combiner, shared, sink)).settings;
  };
  Frame pong = Frame::ping(3);
  pong.headers = {{"type", "pong"}};
  pong.payload =
      R"({"PingInterval":5,"ReconnectCount":-1,"ReconnectInterval":7,"ReconnectNonce":9})";
  const auto settings = settings_of(pong);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->ping_interval, 5u);
  EXPECT_EQ(settings->reconnect_nonce, 9u);

  Frame bare_pong = pong;
  bare_pong.payload.clear();
  Frame ping_with_payload = pong;
  ping_with_payload.headers = {{"type", "ping"}};
  Frame event_with_payload = pong;
  event_with_payload.method = Frame::kData;
  event_with_payload.headers = {{"type", "event"}};
  for (const Frame& frame : {bare_pong, ping_with_payload, event_with_payload})
    EXPECT_EQ(settings_of(frame), std::nullopt) << frame.payload;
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

// A receipt confirmed after its connection ended sends nothing: the platform
// delivers the event again on the next connection.
TEST(AckReceipt, ConfirmingAfterTheConnectionEndedSendsNothing) {
  const Frame event = data_frame({{"type", "event"}}, "{}");
  auto closed = std::make_shared<AckSink>([] {});
  AckReceipt to_closed(closed, event, std::chrono::steady_clock::now());
  closed->close();
  to_closed.confirm();
  EXPECT_TRUE(closed->take().empty());

  std::optional<AckReceipt> to_gone;
  {
    auto gone = std::make_shared<AckSink>([] {});
    to_gone.emplace(gone, event, std::chrono::steady_clock::now());
  }
  to_gone->confirm();  // must not crash: the sink is gone

  int rings = 0;
  auto open = std::make_shared<AckSink>([&rings] { ++rings; });
  AckReceipt to_open(open, event, std::chrono::steady_clock::now());
  to_open.confirm();
  EXPECT_EQ(rings, 1);
  EXPECT_EQ(open->take().size(), 1u);
}

TEST(HandleFrame, LeavesOtherFramesUnacknowledged) {
  Combiner combiner;
  Frame control = Frame::ping(3);
  Frame not_event = data_frame({{"type", "ping"}}, "{}");
  Frame untyped = data_frame({}, event_payload("om_3", "x"));
  Frame unknown_method = data_frame({{"type", "event"}}, "{}");
  unknown_method.method = 5;
  for (const Frame& frame : {control, not_event, untyped, unknown_method}) {
    auto handled = handle(frame.encode(), combiner);
    EXPECT_FALSE(handled.reply.has_value());
    EXPECT_TRUE(handled.queued.empty());
  }
  EXPECT_FALSE(handle(std::string("\x08", 1), combiner).reply.has_value());  // undecodable
}

}  // namespace
}  // namespace lark
