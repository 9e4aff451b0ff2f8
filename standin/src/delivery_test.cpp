/*
 * Drives the event delivery and the scripted answers without a network or a real clock. A delivery
 * test opens a fake link, pushes payloads, decodes the frames the link has collected, and echoes
 * them back as a client's acknowledgements. It then reads the outcome from the events' JSON and
 * the recorder's counters. Time is a value handed to the calls, so a test moves it by adding to
 * the fixture's base point instead of sleeping. The script tests need no link: they parse a JSON
 * text and look at the answer built from it.
 */
#include "standin/src/delivery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standin/src/scripts.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stands in for a socket by keeping what was queued. The two vectors grow together, so one index
// names a message and its callback in both. Delivery holds a plain pointer to the link, so a link
// that goes out of scope while the fixture lives on must first be taken out by `closed` or
// `reset`.
struct FakeLink : Link {
  std::vector<std::string> sent;
  std::vector<OnSent> on_sent;
  int closes = 0;
  bool abrupt = false;
  bool silent = false;
  void send(std::string bytes, bool binary, OnSent told) override {
    // Event frames travel as binary messages, so a text message sent through this link fails the
    // test.
    EXPECT_TRUE(binary);
    sent.push_back(std::move(bytes));
    on_sent.push_back(std::move(told));
  }
  void close(bool how, std::uint16_t, std::string) override {
    ++closes;
    abrupt = how;
  }
  void go_silent() override { silent = true; }

  // An index past the messages sent throws instead of reading beyond the vector.
  Frame frame(std::size_t i) const { return decode_frame(sent.at(i)).value(); }
  // The writer starts on message `i` at `at`.
  void write(std::size_t i, Stamp at) {
    // Parts that do not complete the payload come with an empty callback, and calling an empty
    // std::function throws, hence the check.
    if (on_sent.at(i)) on_sent[i](at);
  }
};

// Delivery keeps references to the settings, recorder and ids, so they are declared, and therefore
// constructed, before it. For the same reason a test can still change `settings` in its body and
// have the change take effect. Each test gets a new fixture, so its first connection has id 1.
struct DeliveryTest : ::testing::Test {
  Settings settings;
  Recorder recorder;
  Ids ids;
  Delivery delivery{settings, recorder, ids};
  Clock::time_point t0 = Clock::now();

  // Sends the options through the same parser a push request uses, then pushes at `t0`, so
  // re-delivery times count from there. A refused push gives a null Json after failing the
  // expectation.
  Json push(const std::string& payload, const Json& options = Json::object()) {
    auto parsed = parse_push_options(options);
    EXPECT_TRUE(parsed) << parsed.error();
    auto pushed = delivery.push(payload, *parsed, Json::object(), t0);
    EXPECT_TRUE(pushed) << pushed.error();
    return pushed ? *pushed : Json();
  }

  // Echoes the received frame with its headers and seq_id intact, since these are what tie an
  // acknowledgement to an event, a part and a delivery. Just the payload is replaced: the doubled
  // braces are fmt's escape for literal ones, so 200 gives {"code":200}.
  static Frame ack_of(const Frame& received, int code = 200) {
    Frame ack = received;
    ack.headers.emplace_back("biz_rt", "3");
    ack.payload = fmt::format(R"({{"code":{}}})", code);
    return ack;
  }

  // Acknowledges a frame as client frame number `frame_index` on connection 1.
  void acknowledge(const Frame& ack, std::size_t frame_index = 0, Stamp at = Stamp::now()) {
    // The id is fixed at 1, so tests that care about acknowledgements from a later connection call
    // Delivery directly.
    delivery.acknowledge(ack, 1, frame_index, at);
  }
};

// Pushes before anything is open, so the event has no service id or sequence number yet; both can
// come only from the connection that later takes it.
TEST_F(DeliveryTest, KeepsEventsForTheNextConnectionAndFramesThemForIt) {
  const auto pushed = push("{\"a\":1}");
  EXPECT_EQ(pushed["waiting"], true);
  FakeLink link;
  // Opening hands over the waiting event within the call, so the frame is there to be read on the
  // next line.
  delivery.open(link, 77, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  ASSERT_EQ(link.sent.size(), 1u);
  const auto frame = link.frame(0);
  EXPECT_EQ(frame.method, 1);
  EXPECT_EQ(frame.service, 77);
  EXPECT_EQ(frame.seq_id, 1u);
  EXPECT_EQ(frame.header("type"), "event");
  // The id was generated at push time and reported to the caller, and must still be the one on the
  // frame sent later.
  EXPECT_EQ(frame.header("message_id"), pushed["frame_message_id"].get<std::string>());
  EXPECT_EQ(frame.header("sum"), "1");
  EXPECT_EQ(frame.header("seq"), "0");
  EXPECT_EQ(frame.payload, "{\"a\":1}");
  EXPECT_EQ(recorder.counters.ws_open, 1);

  push("{}");
  EXPECT_EQ(link.frame(1).seq_id, 2u);  // counted per connection
}

// Eight bytes in three parts are cut as "abc", "def" and "gh". The order {2, 0} sends "gh" first
// and then "abc", and leaves out part 1.
TEST_F(DeliveryTest, SplitsInTheOrderAsked) {
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("abcdefgh", {{"split", 3}, {"order", {2, 0}}});
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.frame(0).header("seq"), "2");
  // "sum" tells how many parts the payload was cut into, not how many are sent: it stays 3
  // although two frames go out.
  EXPECT_EQ(link.frame(0).header("sum"), "3");
  EXPECT_EQ(link.frame(0).payload, "gh");
  EXPECT_EQ(link.frame(1).payload, "abc");
}

// A client acknowledges a split event once, on the part whose arrival
// completes the payload; nothing else acknowledges it.
TEST_F(DeliveryTest, OnlyTheCompletingPartAcknowledgesAnEvent) {
  // In `acks` the first number is a position among the frames sent, not a part index; the two
  // differ as soon as an order is given.
  struct Case {
    const char* name;
    Json options;
    std::vector<std::pair<std::size_t, int>> acks;  // frame sent, code answered
    Json completing_part;
    std::vector<bool> counted;
  };
  // Take "out of order": frames 0, 1 and 2 carry parts 2, 0 and 1, so part 1 completes the
  // payload. Acknowledging frames 0, 2 and 1 in turn therefore gives false, true, false. In "a
  // part sent twice" the payload is complete at frame 1, so the repeated part 0 in frame 2
  // acknowledges nothing. With a part left out, no frame completes the payload and the completing
  // part is null.
  const std::vector<Case> cases = {
      {"whole", {{"split", 1}}, {{0, 200}}, 0, {true}},
      {"in order, every part",
       {{"split", 3}},
       {{0, 200}, {1, 200}, {2, 200}},
       2,
       {false, false, true}},
      {"in order, the last only", {{"split", 3}}, {{2, 200}}, 2, {true}},
      {"out of order",
       {{"split", 3}, {"order", {2, 0, 1}}},
       {{0, 200}, {2, 200}, {1, 200}},
       1,
       {false, true, false}},
      {"a part sent twice",
       {{"split", 2}, {"order", {0, 1, 0}}},
       {{2, 200}, {1, 200}},
       1,
       {false, true}},
      {"a part never sent",
       {{"split", 3}, {"order", {2, 0}}},
       {{0, 200}, {1, 200}},
       nullptr,
       {false, false}},
      {"a failure", {{"split", 2}}, {{1, 500}}, 1, {false}},
  };
  // The cases share one Delivery, so their events pile up and `back()` picks the one just pushed.
  // The link is new in each round, which makes frame indexes start at 0 again.
  for (const auto& c : cases) {
    FakeLink link;
    const int connection = delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
    push("abcdefgh", c.options);
    for (std::size_t i = 0; i < c.acks.size(); ++i)
      acknowledge(ack_of(link.frame(c.acks[i].first), c.acks[i].second), i);
    const auto event = delivery.events_json().back();
    EXPECT_EQ(event["completing_part"], c.completing_part) << c.name;
    std::vector<bool> counted;
    for (const auto& ack : event["ack_frames"])
      counted.push_back(ack["counted"].get<bool>());
    EXPECT_EQ(counted, c.counted) << c.name;
    const bool acked = std::find(c.counted.begin(), c.counted.end(), true) != c.counted.end();
    EXPECT_EQ(event["acked"], acked) << c.name;
    // `close` merely asks for the closing; `closed` is what removes the connection. Both must come
    // before the end of the round, where the link is destroyed.
    ASSERT_TRUE(delivery.close(connection, false, 1000, ""));
    delivery.closed(connection, Stamp::now());
  }
}

TEST_F(DeliveryTest, RecordsEveryAcknowledgementFrameOfAnEvent) {
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("abcd", {{"split", 2}});
  push("other");
  // A payload that cannot be read as JSON is still recorded, with a null code, and does not count.
  // This one echoes part 0 of two, which would not count with code 200 either.
  Frame no_status = ack_of(link.frame(0));
  no_status.payload = "not json";
  // The two numbers of a stamp come back as "mono_us" and "wall_us", here 10 and 1010.
  acknowledge(no_status, 4, {10, 1010});
  acknowledge(ack_of(link.frame(1)), 5, {20, 1020});
  acknowledge(ack_of(link.frame(1)), 6, {30, 1030});  // a duplicate still counts
  // An acknowledgement naming a message id that was not sent is dropped without a record, which is
  // why three entries are expected after four calls.
  Frame unknown = ack_of(link.frame(1));
  unknown.headers = {{"message_id", "nobody"}, {"seq", "1"}};
  acknowledge(unknown, 7);

  const auto events = delivery.events_json();
  const auto& acks = events[0]["ack_frames"];
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0], Json::parse(R"({"frame":4,"connection":1,"seq_id":1,"seq":0,"code":null,
      "biz_rt":"3","mono_us":10,"wall_us":1010,"delivery":0,"lost":false,"counted":false})"));
  EXPECT_EQ(acks[1]["frame"], 5);
  // The second frame on the connection has seq_id 2, while its "seq" header, the part index, is 1.
  EXPECT_EQ(acks[1]["seq_id"], 2);
  EXPECT_EQ(acks[1]["code"], 200);
  EXPECT_EQ(acks[1]["counted"], true);
  EXPECT_EQ(acks[2]["counted"], true);
  // The duplicate at 30 is marked as counted but must not move the time of acknowledgement.
  EXPECT_EQ(events[0]["acked_mono_us"], 20);  // the first that counted
  EXPECT_EQ(events[1]["ack_frames"], Json::array());
}

// With the order {1, 2, 0} part 0 comes last and completes the payload, so the third message is
// the one that carries a callback. The re-delivery repeats the order in messages 3 to 5, and its
// callback is on message 5.
TEST_F(DeliveryTest, StampsWhenTheCompletingPartOfEachDeliveryWasSent) {
  settings.redeliver_after_ms = 100;
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("abcdef", {{"split", 3}, {"order", {1, 2, 0}}});
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_FALSE(link.on_sent[0]);
  EXPECT_FALSE(link.on_sent[1]);
  link.write(2, {500, 0});
  delivery.redeliver_due(t0 + 100ms);
  ASSERT_EQ(link.sent.size(), 6u);
  auto sends = delivery.events_json()[0]["sends"];
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["connection"], 1);
  EXPECT_EQ(sends[0]["completing_sent_mono_us"], 500);
  // A delivery gets its stamp when the writer reaches the completing part, not when the frames are
  // queued.
  EXPECT_EQ(sends[1]["completing_sent_mono_us"], nullptr);  // still queued
  link.write(5, {900, 0});
  // Both deliveries send the same message id and part numbers; the seq_id differs, 3 in the first
  // delivery and 6 in the second, and the record must name the second, counted from 0.
  acknowledge(ack_of(link.frame(5)), 0, {950, 0});
  const auto event = delivery.events_json()[0];
  EXPECT_EQ(event["sends"][1]["completing_sent_mono_us"], 900);
  EXPECT_EQ(event["ack_frames"][0]["delivery"], 1);
  EXPECT_EQ(event["acked_mono_us"], 950);

  delivery.reset();
  // The link still holds the callback after the reset, so a late call has to cope with an event
  // that no longer exists.
  link.write(5, {999, 0});  // the event is forgotten; nothing to stamp
  EXPECT_EQ(delivery.events_json(), Json::array());
}

// Of three pushes one is acknowledged, one is left unanswered, and one is not of type "event".
// Just the unanswered one may come again, and once at most.
TEST_F(DeliveryTest, RedeliversUnacknowledgedEventsUntilTheLimit) {
  settings.redeliver_after_ms = 100;
  settings.redeliver_limit = 1;
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("first");
  push("second");
  push("card", {{"type", "card"}});  // not an event: never acknowledged, never re-sent
  ASSERT_EQ(link.sent.size(), 3u);
  acknowledge(ack_of(link.frame(0)));
  ASSERT_TRUE(delivery.next_due());
  EXPECT_EQ(*delivery.next_due(), t0 + 100ms);

  // The due time itself counts as overdue: nothing happens at 99 ms, and the event goes out at
  // exactly 100 ms.
  delivery.redeliver_due(t0 + 99ms);
  EXPECT_EQ(link.sent.size(), 3u);
  delivery.redeliver_due(t0 + 100ms);
  ASSERT_EQ(link.sent.size(), 4u);
  EXPECT_EQ(link.frame(3).payload, "second");
  // A re-delivery keeps the message id, which lets a client recognise an event it has already
  // handled.
  EXPECT_EQ(link.frame(3).header("message_id"), link.frame(1).header("message_id"));

  // The second delivery, at 100 ms, was due again at 200 ms, so by one second the event is overdue
  // with its limit used up. It is abandoned rather than sent.
  delivery.redeliver_due(t0 + 1s);  // the one re-delivery allowed is spent
  EXPECT_EQ(link.sent.size(), 4u);
  const auto events = delivery.events_json();
  EXPECT_EQ(events[0]["deliveries"], 1);
  // "deliveries" includes the first one, whereas the recorder's counter further down counts
  // re-deliveries alone; hence 2 here and 1 there.
  EXPECT_EQ(events[1]["deliveries"], 2);
  EXPECT_EQ(events[1]["abandoned"], true);
  EXPECT_EQ(events[2]["expects_ack"], false);
  EXPECT_EQ(recorder.counters.redeliveries, 1);
}

// The option counts deliveries, but "acks_lost" counts frames: one lost delivery of two parts
// gives 2. The acknowledgement of the completing part in the second delivery then counts as usual
// and clears the due time.
TEST_F(DeliveryTest, LosesTheAcknowledgementsOfTheFirstDeliveriesWhenAsked) {
  settings.redeliver_after_ms = 100;
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("twice", {{"lose_acks", 1}, {"split", 2}});
  ASSERT_EQ(link.sent.size(), 2u);
  acknowledge(ack_of(link.frame(0)));
  acknowledge(ack_of(link.frame(1)));
  EXPECT_EQ(delivery.events_json()[0]["acked"], false);

  delivery.redeliver_due(t0 + 100ms);
  ASSERT_EQ(link.sent.size(), 4u);
  acknowledge(ack_of(link.frame(2)));
  acknowledge(ack_of(link.frame(3)));
  const auto event = delivery.events_json()[0];
  EXPECT_EQ(event["acked"], true);
  EXPECT_EQ(event["deliveries"], 2);
  EXPECT_EQ(event["acks_lost"], 2);
  EXPECT_EQ(recorder.counters.acks_lost, 2);
  EXPECT_FALSE(delivery.next_due());
}

// The first delivery and ten re-deliveries of two parts each make 22 frames. Every round falls
// exactly one interval after the one before, so each call finds the event due once.
TEST_F(DeliveryTest, RedeliversWithoutLimitUntilAcknowledged) {
  settings.redeliver_after_ms = 100;
  settings.redeliver_limit = kUnlimited;
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("again and again", {{"split", 2}});
  for (int round = 1; round <= 10; ++round)
    delivery.redeliver_due(t0 + round * 100ms);
  ASSERT_EQ(link.sent.size(), 22u);
  for (std::size_t i = 0; i < link.sent.size(); ++i)
    EXPECT_EQ(link.frame(i).header("message_id"), link.frame(0).header("message_id")) << i;
  auto event = delivery.events_json()[0];
  EXPECT_EQ(event["deliveries"], 11);
  EXPECT_EQ(event["abandoned"], false);
  ASSERT_TRUE(delivery.next_due());

  // Frames 20 and 21 are the two parts of the eleventh delivery. An acknowledgement of part 0 is
  // recorded but must not stop the re-deliveries.
  acknowledge(ack_of(link.frame(20)));  // not the completing part: still due
  ASSERT_TRUE(delivery.next_due());
  acknowledge(ack_of(link.frame(21)));
  EXPECT_FALSE(delivery.next_due());
  delivery.redeliver_due(t0 + 1h);
  EXPECT_EQ(link.sent.size(), 22u);
  EXPECT_EQ(delivery.events_json()[0]["acked"], true);
}

// The connections get ids 1, 2 and 3. The event belongs to the app of the connection it first went
// to, so the stranger, though newest and live, is passed over and the event waits for connection
// 3.
TEST_F(DeliveryTest, ARedeliveryWithNoConnectionOfTheAppWaitsForTheNextOne) {
  settings.redeliver_after_ms = 100;
  FakeLink first, stranger, next;
  const int id = delivery.open(first, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("kept");
  // The acknowledgement is still outstanding when the connection goes, so the event keeps its due
  // time and comes up at 100 ms.
  ASSERT_TRUE(delivery.close(id, true, 1000, ""));
  delivery.closed(id, Stamp::now());
  delivery.open(stranger, 1, "cli_07e4000000000001", "/ws", Stamp::now(), t0);

  delivery.redeliver_due(t0 + 100ms);
  EXPECT_EQ(stranger.sent.size(), 0u);  // another app's connection does not get it
  EXPECT_EQ(delivery.events_json()[0]["waiting"], true);
  delivery.open(next, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0 + 5s);
  ASSERT_EQ(next.sent.size(), 1u);
  EXPECT_EQ(next.frame(0).header("message_id"), first.frame(0).header("message_id"));
  EXPECT_EQ(delivery.events_json()[0]["connections"], Json::array({1, 3}));
  // Due again a full interval after the delivery that just happened.
  EXPECT_EQ(delivery.next_due(), t0 + 5s + 100ms);
}

// A frame message id given twice on purpose names the latest event with it,
// whichever delivery the acknowledgement echoes.
TEST_F(DeliveryTest, AnAcknowledgementNamesTheLatestEventOfItsFrameMessageId) {
  struct Case {
    const char* name;
    std::size_t frame;  // the frame sent that the client acknowledges
    int event;          // the event that records it (from 1)
    Json delivery;      // the delivery of that event it echoes
  };
  // In each round the frames carry seq_id 1, 2 and 3. Acknowledging frame 0 names the shared
  // message id, so the latest event records it and counts as acknowledged. As seq_id 1 was not
  // part of any delivery of that event, its "delivery" is null.
  const std::vector<Case> cases = {
      {"the latest event's own frame", 2, 3, 0},
      {"the earlier event's frame", 0, 3, nullptr},
      {"another frame message id", 1, 2, 0},
  };
  for (const auto& c : cases) {
    FakeLink link;
    const int connection = delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
    const int first = push("first", {{"frame_message_id", "again"}})["event"].get<int>();
    push("between");
    push("latest", {{"frame_message_id", "again"}});
    // Passes the real connection id, because the fixture's helper fixes it at 1 and this loop
    // opens several.
    delivery.acknowledge(ack_of(link.frame(c.frame)), connection, 0, Stamp::now());
    for (const auto& event : delivery.events_json()) {
      // Reckons from the id the first push returned, so the check does not depend on whether event
      // numbers start over after a reset.
      const bool named = event["event"] == first + c.event - 1;
      EXPECT_EQ(event["ack_frames"].size(), named ? 1u : 0u) << c.name << " " << event["event"];
      EXPECT_EQ(event["acked"], named) << c.name << " " << event["event"];
      if (named) {
        EXPECT_EQ(event["ack_frames"][0]["delivery"], c.delivery) << c.name;
      }
    }
    // Empties the events, so the next round sees just its own three, and lets go of the link
    // before it is destroyed.
    delivery.reset();
  }
}

TEST_F(DeliveryTest, AResetForgetsFrameMessageIds) {
  FakeLink before, after;
  delivery.open(before, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("before", {{"frame_message_id", "kept"}});
  delivery.reset();
  // The message id was known before the reset, but must no longer lead to an event.
  acknowledge(ack_of(before.frame(0)));
  EXPECT_EQ(delivery.events_json(), Json::array());

  delivery.open(after, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  push("after", {{"frame_message_id", "kept"}});
  // The reused message id must now find the event pushed after the reset.
  delivery.acknowledge(ack_of(after.frame(0)), 2, 0, Stamp::now());
  const auto events = delivery.events_json();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["acked"], true);
}

// Each wake-up at the earliest due time re-sends what is due then and nothing
// else; a late wake-up re-sends everything due, oldest event first.
TEST_F(DeliveryTest, RedeliversInDueOrder) {
  settings.redeliver_after_ms = 100;
  settings.redeliver_limit = kUnlimited;
  FakeLink link;
  delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), t0);
  // Pushed at 0, 30 and 60 ms with an interval of 100, these fall due at 100, 130 and 160 ms.
  const std::vector<std::pair<std::string, Clock::duration>> pushes = {
      {"a", 0ms}, {"b", 30ms}, {"c", 60ms}};
  for (const auto& [payload, at] : pushes) {
    // Calls Delivery directly, since the fixture's `push` would give all three the same time.
    auto pushed = delivery.push(payload, {}, Json::object(), t0 + at);
    ASSERT_TRUE(pushed) << pushed.error();
  }
  acknowledge(ack_of(link.frame(1)));  // b needs no re-delivery

  // `next` must be set in every row, as the loop reads it without checking.
  struct Wake {
    Clock::duration at;  // after t0; zero: at the earliest due time
    std::vector<std::string> sent;
    std::optional<Clock::duration> next;  // the earliest due time after it
  };
  // The first wake-up, at 100 ms, sends a and moves it to 200, leaving c at 160 as the next. By
  // the third, a is due at 300 and c at 260. The late wake-up at 500 ms finds both overdue and
  // sends a before c although c was due earlier: the order is that of the events' age, not of
  // their due times. Both are then due at 600.
  const std::vector<Wake> wakes = {
      {0ms, {"a"}, 160ms},
      {0ms, {"c"}, 200ms},
      {0ms, {"a"}, 260ms},
      {500ms, {"a", "c"}, 600ms},
  };
  for (std::size_t i = 0; i < wakes.size(); ++i) {
    const auto due = delivery.next_due();
    ASSERT_TRUE(due) << i;
    const std::size_t before = link.sent.size();
    const auto now = wakes[i].at == 0ms ? *due : t0 + wakes[i].at;
    delivery.redeliver_due(now);
    std::vector<std::string> sent;
    for (std::size_t j = before; j < link.sent.size(); ++j)
      sent.push_back(link.frame(j).payload);
    EXPECT_EQ(sent, wakes[i].sent) << i;
    EXPECT_EQ(delivery.next_due(), t0 + *wakes[i].next) << i;
  }

  // The last two frames are the a and c of the late wake-up; acknowledging both leaves nothing
  // due.
  acknowledge(ack_of(link.frame(link.sent.size() - 2)));
  acknowledge(ack_of(link.frame(link.sent.size() - 1)));
  EXPECT_FALSE(delivery.next_due());
}

// A push that names no connection goes to the newest one that is neither silent nor closing. The
// test takes the candidates away one after the other until an event has to wait.
TEST_F(DeliveryTest, SendsToTheNewestLiveConnectionOrTheOneNamed) {
  FakeLink older, newer;
  const int first = delivery.open(older, 1, "a", "/ws", Stamp::now(), t0);
  const int second = delivery.open(newer, 1, "a", "/ws", Stamp::now(), t0);
  push("1");
  EXPECT_EQ(newer.sent.size(), 1u);
  push("2", {{"connection", first}});
  EXPECT_EQ(older.sent.size(), 1u);

  ASSERT_TRUE(delivery.silence(second));
  EXPECT_TRUE(newer.silent);
  push("3");  // a silent connection is skipped
  EXPECT_EQ(older.sent.size(), 2u);

  ASSERT_TRUE(delivery.close(first, true, 1000, ""));
  EXPECT_TRUE(older.abrupt);
  // The first connection is still registered, as `closed` has not been called, but one that is
  // closing takes no more events.
  EXPECT_EQ(push("4")["waiting"], true);  // only a silent one is left
  // Naming a connection that does not exist is an error; the event is not kept for later, as it is
  // when no connection is named.
  EXPECT_FALSE(delivery.push("5", *parse_push_options({{"connection", 99}}), {}, t0));
  // Raw bytes are not an event, so there is nothing to keep waiting: without a usable connection
  // the call fails.
  EXPECT_FALSE(delivery.push_raw("x", true, std::nullopt));

  // The counter rises when the connection is reported gone, not when its closing is requested.
  delivery.closed(first, Stamp::now());
  EXPECT_EQ(recorder.counters.ws_closed, 1);
  delivery.reset();
  EXPECT_EQ(newer.closes, 1);
  delivery.closed(second, Stamp::now());  // forgotten by the reset: not counted
  EXPECT_EQ(recorder.counters.ws_closed, 1);
}

// Shows the three effects of an override. "sum" is sent as given although the payload has one
// part, the null removes "type", and the unknown key is appended after the default headers.
TEST_F(DeliveryTest, HeaderOverridesReplaceRemoveAndAppend) {
  FakeLink link;
  delivery.open(link, 1, "a", "/ws", Stamp::now(), t0);
  push("x", {{"headers", {{"sum", "1025"}, {"type", nullptr}, {"extra", "1"}}}, {"method", 2}});
  const auto frame = link.frame(0);
  EXPECT_EQ(frame.method, 2);
  EXPECT_EQ(frame.header("sum"), "1025");
  EXPECT_FALSE(frame.header("type"));
  EXPECT_EQ(frame.headers.back(), std::make_pair(std::string("extra"), std::string("1")));
}

TEST(PushOptions, RefusesWhatCannotBeSent) {
  // The refusals cover range and type. With a split of 2 the part indexes are 0 and 1, so an order
  // of [2] is out of range. Values are not converted: "2" is no number, 1 is no boolean, and 1e3
  // is read as a floating-point number although its value is whole.
  for (const char* text :
       {R"({"split":0})", R"({"split":"2"})", R"({"order":[2],"split":2})",
        R"({"headers":{"a":1}})", R"({"type":5})", R"({"method":1e3})", R"({"redeliver":1})",
        R"({"connection":"1"})", R"({"lose_acks":-1})", R"({"lose_acks":true})"})
    EXPECT_FALSE(parse_push_options(Json::parse(text))) << text;
}

TEST(Scripts, RefusesContradictoryOrUnknownMembers) {
  // The texts fall into groups: missing or unknown members, values out of range or of the wrong
  // type, members that exclude each other such as "drop" with "cut_after", and headers that cannot
  // be sent. A line break in a header value would start a second header, and names set by the
  // server itself are refused in either spelling of their case.
  for (const char* text : {
           R"({})",
           R"({"endpoint":"tokens"})",
           R"({"endpoint":"token","times":0})",
           R"({"endpoint":"token","status":99})",
           R"({"endpoint":"token","raw":"x","json":{}})",
           R"({"endpoint":"token","repeat":2})",
           R"({"endpoint":"token","raw":"x","repeat":0})",
           R"({"endpoint":"token","raw":"xx","repeat":100000001})",
           R"({"endpoint":"token","code":1,"patch":{}})",
           R"({"endpoint":"token","msg":"no code"})",
           R"({"endpoint":"token","cod":1})",
           R"({"endpoint":"token","drop":1})",
           R"({"endpoint":"token","cut_after":-1})",
           R"({"endpoint":"token","cut_after":"5"})",
           R"({"endpoint":"token","drop":true,"cut_after":5})",
           R"({"endpoint":"token","stall_after":-1})",
           R"({"endpoint":"token","drop":true,"stall_after":0})",
           R"({"endpoint":"token","cut_after":1,"stall_after":0})",
           R"({"endpoint":"token","stall":"tls"})",
           R"({"endpoint":"connection"})",
           R"({"endpoint":"connection","stall":"answer"})",
           R"({"endpoint":"connection","stall":true})",
           R"({"endpoint":"connection","stall":"tls","code":1})",
           R"({"endpoint":"connection","stall":"accept","stall_after":0})",
           R"({"endpoint":"connection","stall":"accept","times":0})",
           R"({"endpoint":"send","headers":["x-a: 1"]})",
           R"({"endpoint":"send","headers":{"x-a":1}})",
           R"({"endpoint":"send","headers":{"x a":"1"}})",
           R"({"endpoint":"send","headers":{"":"1"}})",
           R"({"endpoint":"send","headers":{"x-a":"1\r\nx-b: 2"}})",
           R"({"endpoint":"send","headers":{"Content-Length":"5"}})",
           R"({"endpoint":"send","headers":{"content-type":"text/plain"}})",
       })
    EXPECT_FALSE(parse_script(Json::parse(text))) << text;
}

// The first script is used up after two answers; the second has no "times" and serves until its
// endpoint is cleared. Asking for another endpoint uses up nothing.
TEST(Scripts, ServeInQueueOrderUntilTheirCountRunsOut) {
  Scripts scripts;
  scripts.add(*parse_script(Json::parse(R"({"endpoint":"gateway","times":2,"code":1})")));
  scripts.add(*parse_script(Json::parse(R"({"endpoint":"gateway","code":5,"msg":"stuck"})")));
  EXPECT_FALSE(scripts.take(Endpoint::token));
  std::vector<Json> codes;
  for (int i = 0; i < 4; ++i)
    codes.push_back(scripts.take(Endpoint::gateway)->code.value());
  EXPECT_EQ(codes, (std::vector<Json>{1, 1, 5, 5}));
  scripts.clear(Endpoint::gateway);
  EXPECT_FALSE(scripts.take(Endpoint::gateway));
}

TEST(Scripts, BuildTheirAnswers) {
  // The code is given as a string and must stay one in the body, not become the number 0.
  const auto refusal =
      parse_script(Json::parse(R"({"endpoint":"token","code":"0"})"))->fixed_answer();
  EXPECT_EQ(refusal.status, 200u);
  EXPECT_EQ(refusal.body, R"({"code":"0"})");  // no "msg" unless given

  const auto html =
      parse_script(Json::parse(R"({"endpoint":"gateway","status":502,"raw":"<html></html>"})"))
          ->fixed_answer();
  EXPECT_EQ(html.status, 502u);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(html.body, "<html></html>");

  const auto repeated =
      parse_script(Json::parse(R"({"endpoint":"resource","raw":"ab","repeat":3})"))->fixed_answer();
  EXPECT_EQ(repeated.body, "ababab");

  // Without a "status" the default depends on the endpoint: 403 for "connect", 200 for "token"
  // above.
  EXPECT_EQ(parse_script(Json::parse(R"({"endpoint":"connect","code":1})"))->fixed_answer().status,
            403u);

  // A null in the patch removes the member, as in a JSON merge patch, and members the patch does
  // not name stay as they were.
  const auto patched =
      parse_script(Json::parse(R"({"endpoint":"gateway","patch":{"data":{"URL":null}}})"))
          ->adjust(200, Json::parse(R"({"code":0,"data":{"URL":"u","x":1}})"));
  EXPECT_EQ(patched.body, R"({"code":0,"data":{"x":1}})");
}

TEST(Scripts, AddTheirHeadersAndTheRateLimitsCeilingToAnyAnswer) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* script;
    unsigned status;
    Headers headers;
  };
  // The ceiling header is added for status 429 or for code 99991400, so either alone is enough. If
  // the script already gives that header, in whatever case, its own value stands and no second one
  // is added. Other refusals, such as the 403, get none.
  const std::vector<Case> cases = {
      {R"({"endpoint":"send","status":429,"code":99991400,"msg":"request trigger frequency limit",
          "headers":{"x-ogw-ratelimit-reset":"2"}})",
       429,
       {{"x-ogw-ratelimit-reset", "2"}, {"x-ogw-ratelimit-limit", "50"}}},
      // The older form of the refusal: HTTP 400, the same code and headers.
      {R"({"endpoint":"token","status":400,"code":99991400})",
       400,
       {{"x-ogw-ratelimit-limit", "50"}}},
      {R"({"endpoint":"gateway","status":429,"raw":"slow down"})",
       429,
       {{"x-ogw-ratelimit-limit", "50"}}},
      {R"({"endpoint":"send","status":429,"headers":{"X-Ogw-Ratelimit-Limit":"7"}})",
       429,
       {{"X-Ogw-Ratelimit-Limit", "7"}}},
      {R"({"endpoint":"connect","headers":{"Retry-After":"3"}})", 403, {{"Retry-After", "3"}}},
      {R"({"endpoint":"send","code":230020})", 200, {}},
  };
  for (const auto& c : cases) {
    const auto script = parse_script(Json::parse(c.script));
    ASSERT_TRUE(script) << c.script << ": " << script.error();
    // A script with an answer of its own builds it from nothing; otherwise it reshapes the answer
    // it is handed, here a bare 403.
    const auto answer =
        script->replaces_answer() ? script->fixed_answer() : script->adjust(403, Json::object());
    EXPECT_EQ(answer.status, c.status) << c.script;
    EXPECT_EQ(answer.headers, c.headers) << c.script;
  }

  // A refusal for the rate without a raw body is the platform's JSON.
  const auto limited =
      parse_script(Json::parse(R"({"endpoint":"send","status":429,"code":99991400,)"
                               R"("msg":"request trigger frequency limit"})"))
          ->fixed_answer();
  EXPECT_EQ(limited.content_type, "application/json; charset=utf-8");
  // Compared as parsed JSON, so the order of the members in the body does not matter.
  EXPECT_EQ(parse_json(limited.body),
            Json::parse(R"({"code":99991400,"msg":"request trigger frequency limit"})"));
  // Headers belong to the script's answer, and the list shows them.
  const auto listed =
      parse_script(Json::parse(R"({"endpoint":"send","headers":{"x-ogw-ratelimit-reset":"2"}})"))
          ->to_json();
  EXPECT_EQ(listed["headers"], Json::parse(R"({"x-ogw-ratelimit-reset":"2"})"));
}

TEST(Scripts, LoseOrCutTheAnswerWhateverItIs) {
  struct Case {
    const char* script;
    unsigned status;
    bool drop;
    std::optional<std::size_t> cut_after;
    std::optional<std::size_t> stall_after = std::nullopt;
  };
  // Zero is a real position, cutting or stalling before the first byte of the body, and must stay
  // distinct from an absent value; hence the optionals.
  const std::vector<Case> cases = {
      {R"({"endpoint":"send","drop":true})", 200, true, {}},
      {R"({"endpoint":"token","code":5,"drop":true})", 200, true, {}},
      {R"({"endpoint":"gateway","status":503,"cut_after":3})", 503, false, 3},
      {R"({"endpoint":"connect","code":1,"cut_after":0})", 403, false, 0},
      {R"({"endpoint":"send","status":500})", 500, false, {}},
      {R"({"endpoint":"resource","stall_after":0})", 200, false, {}, 0},
      {R"({"endpoint":"send","code":0,"stall_after":7})", 200, false, {}, 7},
  };
  for (const auto& c : cases) {
    const auto script = parse_script(Json::parse(c.script));
    ASSERT_TRUE(script) << c.script << ": " << script.error();
    const auto answer =
        script->replaces_answer() ? script->fixed_answer() : script->adjust(200, Json::object());
    EXPECT_EQ(answer.status, c.status) << c.script;
    EXPECT_EQ(answer.drop, c.drop) << c.script;
    EXPECT_EQ(answer.cut_after, c.cut_after) << c.script;
    EXPECT_EQ(answer.stall_after, c.stall_after) << c.script;
    // A member missing from the listing reads as null through the default, so a script without the
    // setting compares equal to an empty expectation.
    EXPECT_EQ(Json(script->to_json().value("cut_after", Json())),
              c.cut_after ? Json(*c.cut_after) : Json())
        << c.script;
    EXPECT_EQ(Json(script->to_json().value("stall_after", Json())),
              c.stall_after ? Json(*c.stall_after) : Json())
        << c.script;
  }
  // An answer that is not JSON keeps its body and type.
  const auto bytes = parse_script(Json::parse(R"({"endpoint":"send","cut_after":2})"))
                         ->shape({200, "image/png", "\x89PNG"});
  EXPECT_EQ(bytes.body, "\x89PNG");
  EXPECT_EQ(bytes.content_type, "image/png");
  EXPECT_EQ(bytes.cut_after, 2u);
}

// Connection scripts do one thing: say where new connections go silent.
TEST(Scripts, StallNewConnectionsAtTheStepTheyName) {
  Scripts scripts;
  for (const char* text : {R"({"endpoint":"connection","times":1,"stall":"accept"})",
                           R"({"endpoint":"connection","stall":"tls"})"}) {
    const auto script = parse_script(Json::parse(text));
    ASSERT_TRUE(script) << text << ": " << script.error();
    scripts.add(*script);
  }
  EXPECT_FALSE(scripts.take(Endpoint::token));
  EXPECT_EQ(scripts.take(Endpoint::connection)->stall, Stall::accept);
  EXPECT_EQ(scripts.take(Endpoint::connection)->stall, Stall::tls);
  EXPECT_EQ(scripts.take(Endpoint::connection)->stall, Stall::tls) << "until cleared";
  // The script with one use has gone from the list, and the remaining one shows null for "times",
  // meaning no limit.
  EXPECT_EQ(scripts.to_json(),
            Json::parse(R"([{"endpoint":"connection","times":null,"stall":"tls"}])"));
}

}  // namespace
}  // namespace standin
