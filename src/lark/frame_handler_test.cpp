#include "lark/frame_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

namespace lark {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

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

// One handler with the connection's thread played by `context` (run by the
// test, which then also plays the store) and a queue that takes what it is
// given unless told to refuse.
struct Harness {
  asio::io_context context;
  std::vector<channel::Inbound> delivered;
  bool refuse = false;
  std::shared_ptr<FrameHandler> handler =
      std::make_shared<FrameHandler>(context.get_executor(), [this](channel::Inbound message) {
        if (refuse) return false;
        delivered.push_back(std::move(message));
        return true;
      });

  std::vector<Frame> owed() {
    context.poll();
    context.restart();
    std::vector<Frame> frames;
    for (auto& out : handler->take_owed())
      frames.push_back(std::move(out.frame));
    return frames;
  }
};

struct Handled {
  std::vector<Frame> reply;               // owed at once
  std::vector<channel::Inbound> queued;   // waiting for the store
  std::vector<Frame> acknowledged_after;  // what confirming their receipts sends
};

// Handles one frame, then plays the store: confirms the receipt of every
// message queued and collects the acknowledgements that then go out.
Handled handle(Harness& harness, const std::string& bytes) {
  Handled handled;
  harness.handler->handle(bytes);
  handled.reply = harness.owed();
  handled.queued = std::exchange(harness.delivered, {});
  for (const auto& message : handled.queued) {
    EXPECT_NE(message.receipt, nullptr);
    message.receipt->confirm();
    message.receipt->confirm();  // a second confirmation sends nothing more
  }
  handled.acknowledged_after = harness.owed();
  return handled;
}

void expect_ack_of(const Frame& ack, const Frame& received) {
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.seq_id, received.seq_id);
  ASSERT_EQ(ack.headers.size(), received.headers.size() + 1);
  EXPECT_EQ(ack.headers.back().key, "biz_rt");
}

TEST(HandleFrame, AcknowledgesATextMessageOnlyOnceItsReceiptIsConfirmed) {
  Harness harness;
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m1"}}, event_payload("om_1", "hi"));
  auto handled = handle(harness, event.encode());
  EXPECT_TRUE(handled.reply.empty()) << "acknowledged before the message was stored";
  ASSERT_EQ(handled.queued.size(), 1u);
  EXPECT_EQ(handled.queued[0].platform_id, "om_1");
  EXPECT_EQ(*channel::text_of(handled.queued[0].body), "hi");
  ASSERT_EQ(handled.acknowledged_after.size(), 1u);
  expect_ack_of(handled.acknowledged_after[0], event);
}

TEST(HandleFrame, AcknowledgesAtOnceAnEventThatCarriesNothingToStore) {
  Harness harness;
  for (const std::string& payload : {std::string("not json"), std::string(R"({"header":{}})")}) {
    const Frame event = data_frame({{"type", "event"}}, payload);
    auto other = handle(harness, event.encode());
    ASSERT_EQ(other.reply.size(), 1u) << payload;
    expect_ack_of(other.reply[0], event);
    EXPECT_TRUE(other.queued.empty()) << payload;
  }
}

TEST(HandleFrame, AcknowledgesASplitEventOnceOnThePartThatCompletesIt) {
  Harness harness;
  const std::string payload = event_payload("om_2", "split");
  const std::string half1 = payload.substr(0, payload.size() / 2);
  const std::string half2 = payload.substr(payload.size() / 2);
  const auto part = [&](const char* seq, const std::string& bytes) {
    return data_frame({{"type", "event"}, {"message_id", "m2"}, {"sum", "2"}, {"seq", seq}}, bytes);
  };
  auto second = handle(harness, part("1", half2).encode());
  EXPECT_TRUE(second.reply.empty());
  EXPECT_TRUE(second.queued.empty());
  const Frame completing = part("0", half1);
  auto first = handle(harness, completing.encode());
  EXPECT_TRUE(first.reply.empty());
  ASSERT_EQ(first.queued.size(), 1u);
  EXPECT_EQ(first.queued[0].platform_id, "om_2");
  ASSERT_EQ(first.acknowledged_after.size(), 1u);
  expect_ack_of(first.acknowledged_after[0], completing);
  EXPECT_EQ(first.acknowledged_after[0].header("seq"), "0");
}

// The queue's refusal is the platform's cue to deliver again: no reply, and
// nothing that could later acknowledge it.
TEST(HandleFrame, LeavesAnEventTheFullQueueRefusesUnacknowledged) {
  Harness harness;
  harness.refuse = true;
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m9"}}, event_payload("om_9", "late"));
  harness.handler->handle(event.encode());
  EXPECT_TRUE(harness.delivered.empty());
  EXPECT_TRUE(harness.owed().empty());
}

TEST(HandleFrame, TakesNoEventOnceAStopHasBegun) {
  Harness harness;
  harness.handler->stop_accepting();
  const Frame event =
      data_frame({{"type", "event"}, {"message_id", "m1"}}, event_payload("om_1", "hi"));
  auto handled = handle(harness, event.encode());
  EXPECT_TRUE(handled.reply.empty());
  EXPECT_TRUE(handled.queued.empty());
  // Nor an event that carries nothing to store.
  EXPECT_TRUE(handle(harness, data_frame({{"type", "event"}}, "not json").encode()).reply.empty());
}

// A pong's payload is the platform's settings for the client; nothing else
// carries them, and a pong without a usable payload changes nothing.
TEST(HandleFrame, ReadsTheSettingsAPongCarries) {
  Harness harness;
  const auto settings_of = [&](Frame frame) { return harness.handler->handle(frame.encode()); };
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

TEST(HandleFrame, LeavesOtherFramesUnacknowledged) {
  Harness harness;
  Frame control = Frame::ping(3);
  Frame not_event = data_frame({{"type", "ping"}}, "{}");
  Frame untyped = data_frame({}, event_payload("om_3", "x"));
  Frame unknown_method = data_frame({{"type", "event"}}, "{}");
  unknown_method.method = 5;
  for (const Frame& frame : {control, not_event, untyped, unknown_method}) {
    auto handled = handle(harness, frame.encode());
    EXPECT_TRUE(handled.reply.empty());
    EXPECT_TRUE(handled.queued.empty());
  }
  EXPECT_TRUE(handle(harness, std::string("\x08", 1)).reply.empty());  // undecodable
}

// A receipt confirmed after its connection ended sends nothing: the platform
// delivers the event again on the next connection. Confirmed from the store's
// thread, the acknowledgement is written on the connection's.
TEST(FrameReceipt, AcknowledgesOnTheConnectionsThreadAndNotAfterItEnded) {
  const Frame event = data_frame({{"type", "event"}}, event_payload("om_4", "x"));
  {
    Harness harness;
    harness.handler->handle(event.encode());
    ASSERT_EQ(harness.delivered.size(), 1u);
    const auto receipt = harness.delivered[0].receipt;
    std::thread store([&receipt] { receipt->confirm(); });
    store.join();
    const auto acks = harness.owed();
    ASSERT_EQ(acks.size(), 1u);
    expect_ack_of(acks[0], event);
  }
  {
    Harness harness;  // the connection ends before the confirmation
    harness.handler->handle(event.encode());
    const auto receipt = harness.delivered[0].receipt;
    harness.handler.reset();
    receipt->confirm();
    harness.context.poll();
  }
  {
    Harness harness;  // the connection ends while the confirmation is on its way
    harness.handler->handle(event.encode());
    const auto receipt = harness.delivered[0].receipt;
    receipt->confirm();
    std::weak_ptr<FrameHandler> gone = harness.handler;
    harness.handler.reset();
    EXPECT_TRUE(gone.expired());
    harness.context.poll();  // the acknowledgement finds no connection: nothing to crash on
  }
}

// The writer waits for what is owed; at a stop it gets what is left, then
// nothing, which ends the connection.
TEST(FrameHandlerOutgoing, WaitsForWhatIsOwedAndEndsOnceFinished) {
  Harness harness;
  std::optional<std::vector<FrameHandler::Outgoing>> got;
  const auto wait = [&]() -> channel::Async<void> { got = co_await harness.handler->outgoing(); };
  asio::co_spawn(harness.context, wait(), asio::detached);
  harness.context.poll();
  EXPECT_FALSE(got.has_value()) << "returned with nothing owed";
  harness.handler->send(Frame::ping(1), "ping");
  harness.context.poll();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].what, "ping");

  got.reset();
  harness.context.restart();
  harness.handler->send(Frame::ping(2), "ping");
  harness.handler->finish();
  asio::co_spawn(harness.context, wait(), asio::detached);
  harness.context.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u) << "what was owed before the stop is still written";
  got.reset();
  harness.context.restart();
  asio::co_spawn(harness.context, wait(), asio::detached);
  harness.context.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(harness.handler->finishing());
}

}  // namespace
}  // namespace lark
