/*
 * Checks the connection's protocol logic without a network: reading the gateway's answer, picking
 * a query parameter, and handling event frames up to their acknowledgement. The frame tests build
 * a Frame, encode it and pass the bytes to handle(), which also plays the store by reading the
 * queue and confirming receipts. A Handled then shows what was sent at once and what went out only
 * after confirmation. Combiner and Shared are owned by the test, so state can carry over from one
 * frame to the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/src/block_on.h"
#include "channel/src/lark/combiner.h"
#include "channel/src/lark/session.h"
#include "channel/src/lark/acknowledgements.h"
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
  // A missing, zero, negative, fractional or quoted interval falls back to 120 seconds, 30 is
  // taken as it is, and 99999999 is cut to one day.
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
  // Ends every auth refusal below; the transport errors must come without it.
  const std::string advice =
      " — check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the "
      "app is registered";
  struct Case {
    const char* answer;
    std::string rendered;
  };
  // An answer without a code is reported as -1 and so lands among the refusals. Even an array,
  // which can hold neither code nor msg, must give an error with a placeholder message rather than
  // throw.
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
  // A name without "=" counts as absent, while "service_id=" further down is present with an empty
  // value.
  EXPECT_EQ(query_param("wss://h/ws?service_id", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws?service_id=&x=1", "service_id"), "");
  EXPECT_EQ(query_param("wss://h/ws?a=1&service_id=abc", "service_id"), "abc");
  // The value comes back undecoded, %20 included, and the later service_id=3 is ignored.
  EXPECT_EQ(query_param("wss://h/ws?service_id=1%202&service_id=3", "service_id"), "1%202");
  EXPECT_EQ(query_param("wss://h/ws?Service_id=1", "service_id"), std::nullopt);
  // The search does not stop at "#", so a parameter behind the fragment mark is still found.
  EXPECT_EQ(query_param("wss://h/ws?x=1#frag&service_id=9", "service_id"), "9");
}

std::string event_payload(const std::string& id, const std::string& text) {
  // The message content is JSON inside a JSON string, hence a dump() of its own before the whole
  // event is dumped.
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
  // An arbitrary number that expect_ack_of() looks for again in the acknowledgement.
  frame.seq_id = 7;
  frame.service = 3;
  frame.method = Frame::kData;
  frame.headers = std::move(headers);
  frame.payload = std::move(payload);
  return frame;
}

// What one frame led to, split by time: before the store has the message, and after it has
// confirmed it.
struct Handled {
  std::optional<Frame> reply;                 // sent back at once
  std::vector<channel::Inbound> queued;       // waiting for the store
  std::vector<Frame> acknowledged_after;      // what confirming their receipts sends
};

// Handles one frame, then plays the store: confirms the receipt of every
// queued message and collects the acknowledgements that then go out.
Handled handle(const std::string& bytes, Combiner& combiner, Shared& shared) {
  // The callback can be empty because handle() collects the acknowledgements itself with take().
  auto sink = std::make_shared<AckSink>([] {});
  Handled handled;
  handled.reply = block_on(handle_frame(bytes, combiner, shared, sink));
  auto batch = block_on(receive(shared));
  // A failed read leaves `queued` empty, so the caller sees it as a missing message.
  if (batch) handled.queued = std::move(batch->messages);
  // This has to come before the confirmations; afterwards an early acknowledgement could not be
  // told from a proper one.
  EXPECT_TRUE(sink->take().empty()) << "acknowledged before the message was stored";
  for (const auto& message : handled.queued) {
    EXPECT_NE(message.receipt, nullptr);
    message.receipt->confirm();
    message.receipt->confirm();  // a second confirmation sends nothing more
  }
  handled.acknowledged_after = sink->take();
  return handled;
}

// For tests that need nothing from the queue afterwards: each call gets a fresh Shared, while the
// Combiner still carries parts from call to call.
Handled handle(const std::string& bytes, Combiner& combiner) {
  Shared shared;
  return handle(bytes, combiner, shared);
}

void expect_ack_of(const Frame& ack, const Frame& received) {
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.seq_id, received.seq_id);
  // The acknowledgement repeats the received headers and appends biz_rt. Only that key is
  // compared, not its value. Stopping here on a wrong size also keeps back() below from reading an
  // empty list.
  ASSERT_EQ(ack.headers.size(), received.headers.size() + 1);
  EXPECT_EQ(ack.headers.back().key, "biz_rt");
}

TEST(HandleFrame, AcknowledgesATextMessageOnlyOnceItsReceiptIsConfirmed) {
  Combiner combiner;
  // There are no sum and seq headers, so this single frame is the whole event.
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
  // Two ways to carry no message: a payload that is not JSON, and valid JSON without an event
  // type. With no receipt to wait for, the reply must come directly.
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
  // Cutting the text in the middle leaves neither half valid JSON, so a message can come only from
  // the two joined in the right order.
  const std::string half1 = payload.substr(0, payload.size() / 2);
  const std::string half2 = payload.substr(payload.size() / 2);
  const auto part = [&](const char* seq, const std::string& bytes) {
    return data_frame({{"type", "event"}, {"message_id", "m2"}, {"sum", "2"}, {"seq", seq}}, bytes);
  };
  // The part with seq 1 is sent first on purpose: parts must be joined by number, not by arrival.
  // Nothing may be sent or queued yet.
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
  // The acknowledgement belongs to the frame that arrived last, which is the one numbered 0, not
  // the highest part.
  EXPECT_EQ(first.acknowledged_after[0].header("seq"), "0");
}

// The queue's refusal is the platform's cue to deliver again: no reply, and
// nothing that could later acknowledge it.
TEST(HandleFrame, LeavesAnEventTheFullQueueRefusesUnacknowledged) {
  Combiner combiner;
  Shared shared;
  // Fills the queue exactly, with om_filler0 to om_filler511, so that the event below is the first
  // one without room.
  for (std::size_t i = 0; i < Shared::kCapacity; ++i) {
    channel::Inbound filler;
    filler.platform_id = "om_filler" + std::to_string(i);
    ASSERT_TRUE(block_on(shared.push(std::move(filler))));
  }
  auto sink = std::make_shared<AckSink>([] {});
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m9"}}, event_payload("om_9", "late"));
  EXPECT_FALSE(block_on(handle_frame(event.encode(), combiner, shared, sink)).has_value());
  auto batch = block_on(receive(shared));
  ASSERT_TRUE(batch.ok());
  // A full count that still ends in om_filler511 shows that the late event neither entered the
  // queue nor pushed out an older message.
  EXPECT_EQ(batch->messages.size(), Shared::kCapacity);
  EXPECT_EQ(batch->messages.back().platform_id, "om_filler511");
  // The read itself succeeds, and its note is the sign that something was refused.
  ASSERT_TRUE(batch->note.has_value());
  EXPECT_TRUE(sink->take().empty());
}

TEST(HandleFrame, TakesNoEventOnceAStopHasBegun) {
  Combiner combiner;
  Shared shared;
  // The stop comes before the frame, so an otherwise acceptable event must get no reply and leave
  // the queue empty.
  shared.stop_accepting();
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m1"}}, event_payload("om_1", "hi"));
  auto handled = handle(event.encode(), combiner, shared);
  EXPECT_FALSE(handled.reply.has_value());
  EXPECT_TRUE(handled.queued.empty());
}

// A receipt confirmed after its connection ended sends nothing: the platform
// delivers the event again on the next connection.
TEST(AckReceipt, ConfirmingAfterTheConnectionEndedSendsNothing) {
  const Frame event = data_frame({{"type", "event"}}, "{}");
  auto closed = std::make_shared<AckSink>([] {});
  AckReceipt to_closed(closed, event, std::chrono::steady_clock::now());
  // Closed but still alive: the receipt can reach this sink, yet confirming must leave nothing to
  // take.
  closed->close();
  to_closed.confirm();
  EXPECT_TRUE(closed->take().empty());

  // Declared outside the block so that the receipt outlives the sink it was made for.
  std::optional<AckReceipt> to_gone;
  {
    auto gone = std::make_shared<AckSink>([] {});
    to_gone.emplace(gone, event, std::chrono::steady_clock::now());
  }
  to_gone->confirm();  // must not crash: the sink is gone

  // The control case: with the sink open, one confirmation runs the callback once and leaves one
  // acknowledgement to take, so the empty results above are not simply what confirm() gives every
  // time.
  int rings = 0;
  auto open = std::make_shared<AckSink>([&rings] { ++rings; });
  AckReceipt to_open(open, event, std::chrono::steady_clock::now());
  to_open.confirm();
  EXPECT_EQ(rings, 1);
  EXPECT_EQ(open->take().size(), 1u);
}

TEST(HandleFrame, LeavesOtherFramesUnacknowledged) {
  // Each of these frames misses being an event in one respect: the control method, another type,
  // no type at all, or an unknown method. The untyped one carries a complete message, so queueing
  // it by mistake would show.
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
