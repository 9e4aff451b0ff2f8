#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/src/block_on.h"
#include "channel/src/lark/combiner.h"
#include "channel/src/lark/session.h"
#include "channel/src/lark/shared.h"

namespace lark {
namespace {

using channel::testing::block_on;
using json = nlohmann::json;

TEST(ParseBootstrap, TakesTheUrlAndAPositivePingInterval) {
  struct Case {
    const char* answer;
    std::uint64_t interval;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"URL":"wss://h/ws?service_id=1"}})", 120},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":30}}})", 30},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":0}}})", 120},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":-5}}})", 120},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":2.5}}})", 120},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":"30"}}})", 120},
      {R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":99999999}}})", 86400},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_bootstrap(json::parse(c.answer));
    ASSERT_TRUE(endpoint.ok()) << c.answer;
    EXPECT_EQ(endpoint->ping_interval, c.interval) << c.answer;
  }
  EXPECT_EQ(parse_bootstrap(json::parse(cases[0].answer))->url, "wss://h/ws?service_id=1");
}

TEST(ParseBootstrap, RefusalsAndFailures) {
  const std::string advice =
      " — check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the "
      "app is registered";
  struct Case {
    const char* answer;
    std::string rendered;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{}})", "transport: gateway answered without a connection URL"},
      {R"({"code":0,"data":{"URL":""}})", "transport: gateway answered without a connection URL"},
      {R"({"code":1,"msg":"busy"})", "transport: gateway busy (1): busy"},
      {R"({"code":1000040343,"msg":"m"})", "transport: gateway busy (1000040343): m"},
      {R"({"code":99,"msg":"no"})",
       "auth: the gateway refused these credentials (99): no" + advice},
      {R"({"msg":"x"})", "auth: the gateway refused these credentials (-1): x" + advice},
      {R"({"msg":"unparseable answer"})",
       "auth: the gateway refused these credentials (-1): unparseable answer" + advice},
      {R"([1,2])", "auth: the gateway refused these credentials (-1): no message" + advice},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_bootstrap(json::parse(c.answer));
    ASSERT_FALSE(endpoint.ok()) << c.answer;
    EXPECT_EQ(endpoint.error().render(), c.rendered) << c.answer;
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
  std::optional<Frame> reply;
  std::vector<channel::Inbound> queued;
};

Handled handle(const std::string& bytes, Combiner& combiner) {
  Shared shared;
  auto reply = block_on(handle_frame(bytes, combiner, shared));
  auto batch = block_on(receive(shared));
  return {std::move(reply), batch ? std::move(batch->messages) : std::vector<channel::Inbound>{}};
}

TEST(HandleFrame, AcknowledgesEveryEventFrameAndQueuesTextMessages) {
  Combiner combiner;
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m1"}}, event_payload("om_1", "hi"));
  auto handled = handle(event.encode(), combiner);
  ASSERT_TRUE(handled.reply.has_value());
  EXPECT_EQ(handled.reply->payload, R"({"code":200})");
  EXPECT_EQ(handled.reply->seq_id, 7u);
  ASSERT_EQ(handled.reply->headers.size(), 3u);
  EXPECT_EQ(handled.reply->headers.back().key, "biz_rt");
  ASSERT_EQ(handled.queued.size(), 1u);
  EXPECT_EQ(handled.queued[0].platform_id, "om_1");
  EXPECT_EQ(*channel::text_of(handled.queued[0].body), "hi");

  // Not JSON, or not a message event: acknowledged, nothing queued.
  for (const std::string& payload : {std::string("not json"), std::string(R"({"header":{}})")}) {
    auto other = handle(data_frame({{"type", "event"}}, payload).encode(), combiner);
    EXPECT_TRUE(other.reply.has_value()) << payload;
    EXPECT_TRUE(other.queued.empty()) << payload;
  }
}

TEST(HandleFrame, JoinsSplitPayloadsAndAcknowledgesEachPart) {
  Combiner combiner;
  const std::string payload = event_payload("om_2", "split");
  const std::string half1 = payload.substr(0, payload.size() / 2);
  const std::string half2 = payload.substr(payload.size() / 2);
  const auto part = [&](const char* seq, const std::string& bytes) {
    return data_frame({{"type", "event"}, {"message_id", "m2"}, {"sum", "2"}, {"seq", seq}}, bytes);
  };
  auto second = handle(part("1", half2).encode(), combiner);
  EXPECT_TRUE(second.reply.has_value());
  EXPECT_TRUE(second.queued.empty());
  auto first = handle(part("0", half1).encode(), combiner);
  EXPECT_TRUE(first.reply.has_value());
  ASSERT_EQ(first.queued.size(), 1u);
  EXPECT_EQ(first.queued[0].platform_id, "om_2");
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
