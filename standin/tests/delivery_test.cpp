/*
 * Drives event delivery over in-memory links, then checks how push options and scripted answers
 * are parsed and applied. The delivery tests push payloads, read back the frames a link recorded,
 * and answer with acknowledgements made from those same frames. Nothing waits: the time of
 * opening, pushing and re-delivering is passed in as an offset from one starting point, so
 * deadlines can be hit to the millisecond. The script tests need neither links nor time.
 */
#include "standin/src/delivery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standin/src/scripts.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A link that records what it is told. sent[i] is the i-th frame in order of sending, over all
// events and re-deliveries, and frame(i) decodes it. close() only counts the call and reports
// nothing back, so a test that wants the connection to end must call delivery.closed() itself.
struct FakeLink : Link {
  std::vector<std::string> sent;
  int closes = 0;
  bool abrupt = false;
  bool silent = false;
  void send(std::string bytes, bool binary) override {
    EXPECT_TRUE(binary);
    sent.push_back(std::move(bytes));
  }
  void close(bool how, std::uint16_t, std::string) override {
    ++closes;
    abrupt = how;
  }
  void go_silent() override { silent = true; }

  Frame frame(std::size_t i) const { return decode_frame(sent.at(i)).value(); }
};

// Settings, recorder and ids stand before `delivery` because members are built in order of
// declaration and it is given all three. Tests change `settings` in their bodies, after `delivery`
// is built, and rely on it seeing the change.
struct DeliveryTest : ::testing::Test {
  Settings settings;
  Recorder recorder;
  Ids ids;
  Delivery delivery{settings, recorder, ids};
  Clock::time_point t0 = Clock::now();

  // Pushes at t0, with options that must be valid; refused options are tested on
  // parse_push_options directly.
  Json push(const std::string& payload, const Json& options = Json::object()) {
    auto parsed = parse_push_options(options);
    EXPECT_TRUE(parsed) << parsed.error();
    auto pushed = delivery.push(payload, *parsed, Json::object(), t0);
    EXPECT_TRUE(pushed) << pushed.error();
    return pushed ? *pushed : Json();
  }

  // A client acknowledges by sending the frame back with its headers kept, which tell the event
  // and the part, and the payload replaced by a result such as {"code":200}. The doubled braces
  // are literal ones to fmt.
  static Frame ack_of(const Frame& received, int code = 200) {
    Frame ack = received;
    ack.headers.emplace_back("biz_rt", "3");
    ack.payload = fmt::format(R"({{"code":{}}})", code);
    return ack;
  }
};

TEST_F(DeliveryTest, KeepsEventsForTheNextConnectionAndFramesThemForIt) {
  // No connection is open yet, so the event waits, and open() below sends it.
  const auto pushed = push("{\"a\":1}");
  EXPECT_EQ(pushed["waiting"], true);
  FakeLink link;
  delivery.open(link, 77, "cli_1", "/ws", Stamp::now(), t0);
  ASSERT_EQ(link.sent.size(), 1u);
  const auto frame = link.frame(0);
  EXPECT_EQ(frame.method, 1);
  EXPECT_EQ(frame.service, 77);
  EXPECT_EQ(frame.seq_id, 1u);
  EXPECT_EQ(frame.header("type"), "event");
  EXPECT_EQ(frame.header("message_id"), pushed["frame_message_id"].get<std::string>());
  // An unsplit event is one part of one; parts are numbered from 0.
  EXPECT_EQ(frame.header("sum"), "1");
  EXPECT_EQ(frame.header("seq"), "0");
  EXPECT_EQ(frame.payload, "{\"a\":1}");
  EXPECT_EQ(recorder.counters.ws_open, 1);

  push("{}");
  EXPECT_EQ(link.frame(1).seq_id, 2u);  // counted per connection
}

TEST_F(DeliveryTest, SplitsInTheOrderAskedAndCountsAnEventAckedOnceEverySentPartIs) {
  FakeLink link;
  delivery.open(link, 1, "cli_1", "/ws", Stamp::now(), t0);
  // Eight bytes in three parts are "abc", "def" and "gh". The order sends part 2, then part 0, and
  // never part 1, while "sum" still says 3.
  push("abcdefgh", {{"split", 3}, {"order", {2, 0}}});
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.frame(0).header("seq"), "2");
  EXPECT_EQ(link.frame(0).header("sum"), "3");
  EXPECT_EQ(link.frame(0).payload, "gh");
  EXPECT_EQ(link.frame(1).payload, "abc");

  delivery.acknowledge(ack_of(link.frame(0), 500), Stamp::now());  // not a success
  delivery.acknowledge(ack_of(link.frame(1)), Stamp::now());
  // Part 0 is acknowledged, but part 2 has only had a 500, which does not count.
  EXPECT_EQ(delivery.events_json()[0]["acked"], false);
  // A later success for the same part completes the event, although part 1, never sent, has no
  // acknowledgement.
  delivery.acknowledge(ack_of(link.frame(0)), Stamp::now());
  EXPECT_EQ(delivery.events_json()[0]["acked"], true);
}

TEST_F(DeliveryTest, RedeliversUnacknowledgedEventsUntilTheLimit) {
  settings.redeliver_after_ms = 100;
  settings.redeliver_limit = 1;
  FakeLink link;
  delivery.open(link, 1, "cli_1", "/ws", Stamp::now(), t0);
  push("first");
  push("second");
  push("card", {{"type", "card"}});  // not an event: never acknowledged, never re-sent
  ASSERT_EQ(link.sent.size(), 3u);
  delivery.acknowledge(ack_of(link.frame(0)), Stamp::now());
  ASSERT_TRUE(delivery.next_due());
  // The first event is acknowledged, so the next deadline is that of the second, 100 ms after its
  // push at t0.
  EXPECT_EQ(*delivery.next_due(), t0 + 100ms);

  // One millisecond early nothing is sent; at the deadline itself the event is due.
  delivery.redeliver_due(t0 + 99ms);
  EXPECT_EQ(link.sent.size(), 3u);
  delivery.redeliver_due(t0 + 100ms);
  ASSERT_EQ(link.sent.size(), 4u);
  EXPECT_EQ(link.frame(3).payload, "second");
  // A re-delivery keeps its message_id, by which a client can recognise the repeat.
  EXPECT_EQ(link.frame(3).header("message_id"), link.frame(1).header("message_id"));

  delivery.redeliver_due(t0 + 1s);  // the one re-delivery allowed is spent
  EXPECT_EQ(link.sent.size(), 4u);
  const auto events = delivery.events_json();
  EXPECT_EQ(events[0]["deliveries"], 1);
  // The first delivery counts too: one plus the single re-delivery allowed makes 2.
  EXPECT_EQ(events[1]["deliveries"], 2);
  EXPECT_EQ(events[1]["abandoned"], true);
  EXPECT_EQ(events[2]["expects_ack"], false);
  EXPECT_EQ(recorder.counters.redeliveries, 1);
}

TEST_F(DeliveryTest, LosesTheAcknowledgementsOfTheFirstDeliveriesWhenAsked) {
  settings.redeliver_after_ms = 100;
  FakeLink link;
  delivery.open(link, 1, "cli_1", "/ws", Stamp::now(), t0);
  // Acknowledgements of the first delivery are dropped, for both of its parts; those of the second
  // count.
  push("twice", {{"lose_acks", 1}, {"split", 2}});
  ASSERT_EQ(link.sent.size(), 2u);
  delivery.acknowledge(ack_of(link.frame(0)), Stamp::now());
  delivery.acknowledge(ack_of(link.frame(1)), Stamp::now());
  EXPECT_EQ(delivery.events_json()[0]["acked"], false);

  // The lost acknowledgements leave the event due as if the client had never answered.
  delivery.redeliver_due(t0 + 100ms);
  ASSERT_EQ(link.sent.size(), 4u);
  delivery.acknowledge(ack_of(link.frame(2)), Stamp::now());
  delivery.acknowledge(ack_of(link.frame(3)), Stamp::now());
  const auto event = delivery.events_json()[0];
  EXPECT_EQ(event["acked"], true);
  EXPECT_EQ(event["deliveries"], 2);
  // Counted per acknowledgement, not per delivery: one delivery of two parts loses 2.
  EXPECT_EQ(event["acks_lost"], 2);
  EXPECT_EQ(recorder.counters.acks_lost, 2);
  EXPECT_FALSE(delivery.next_due());
}

TEST_F(DeliveryTest, SendsToTheNewestLiveConnectionOrTheOneNamed) {
  FakeLink older, newer;
  const int first = delivery.open(older, 1, "a", "/ws", Stamp::now(), t0);
  const int second = delivery.open(newer, 1, "a", "/ws", Stamp::now(), t0);
  push("1");
  EXPECT_EQ(newer.sent.size(), 1u);
  // Naming a connection overrides the choice of the newest one.
  push("2", {{"connection", first}});
  EXPECT_EQ(older.sent.size(), 1u);

  ASSERT_TRUE(delivery.silence(second));
  EXPECT_TRUE(newer.silent);
  push("3");  // a silent connection is skipped
  EXPECT_EQ(older.sent.size(), 2u);

  ASSERT_TRUE(delivery.close(first, true, 1000, ""));
  EXPECT_TRUE(older.abrupt);
  EXPECT_EQ(push("4")["waiting"], true);  // only a silent one is left
  // A connection that does not exist is an error; the event is not kept waiting for it.
  EXPECT_FALSE(delivery.push("5", *parse_push_options({{"connection", 99}}), {}, t0));
  // Raw bytes need a live connection now; unlike events they are not kept for the next one.
  EXPECT_FALSE(delivery.push_raw("x", true, std::nullopt));

  // Asking for the close above and reporting its end here count as one closed connection.
  delivery.closed(first, Stamp::now());
  EXPECT_EQ(recorder.counters.ws_closed, 1);
  delivery.reset();
  // The reset closes the silent connection as well.
  EXPECT_EQ(newer.closes, 1);
  delivery.closed(second, Stamp::now());  // forgotten by the reset: not counted
  EXPECT_EQ(recorder.counters.ws_closed, 1);
}

TEST_F(DeliveryTest, HeaderOverridesReplaceRemoveAndAppend) {
  FakeLink link;
  delivery.open(link, 1, "a", "/ws", Stamp::now(), t0);
  // An override with a value replaces the header of that name or, if there is none, is appended at
  // the end; null removes it. The method replaces the usual 1.
  push("x", {{"headers", {{"sum", "1025"}, {"type", nullptr}, {"extra", "1"}}}, {"method", 2}});
  const auto frame = link.frame(0);
  EXPECT_EQ(frame.method, 2);
  EXPECT_EQ(frame.header("sum"), "1025");
  EXPECT_FALSE(frame.header("type"));
  EXPECT_EQ(frame.headers.back(), std::make_pair(std::string("extra"), std::string("1")));
}

// Wrong types are refused, not converted: "2" is no number and 1e3 no integer, though its value is
// whole. With a split of 2 the parts are 0 and 1, so an order naming 2 is refused.
TEST(PushOptions, RefusesWhatCannotBeSent) {
  for (const char* text :
       {R"({"split":0})", R"({"split":"2"})", R"({"order":[2],"split":2})",
        R"({"headers":{"a":1}})", R"({"type":5})", R"({"method":1e3})", R"({"redeliver":1})",
        R"({"connection":"1"})", R"({"lose_acks":-1})", R"({"lose_acks":true})"})
    EXPECT_FALSE(parse_push_options(Json::parse(text))) << text;
}

// "raw" excludes "json", and "code" excludes "patch"; "msg" needs a "code". The misspelt "cod" is
// refused and not ignored, so a typing error in a script shows at once.
TEST(Scripts, RefusesContradictoryOrUnknownMembers) {
  for (const char* text : {
           R"({})",
           R"({"endpoint":"tokens"})",
           R"({"endpoint":"token","times":0})",
           R"({"endpoint":"token","status":99})",
           R"({"endpoint":"token","raw":"x","json":{}})",
           R"({"endpoint":"token","code":1,"patch":{}})",
           R"({"endpoint":"token","msg":"no code"})",
           R"({"endpoint":"token","cod":1})",
       })
    EXPECT_FALSE(parse_script(Json::parse(text))) << text;
}

TEST(Scripts, ServeInQueueOrderUntilTheirCountRunsOut) {
  Scripts scripts;
  scripts.add(*parse_script(Json::parse(R"({"endpoint":"gateway","times":2,"code":1})")));
  // Without "times" a script serves until it is cleared, so it takes over for good once the two
  // uses before it are spent.
  scripts.add(*parse_script(Json::parse(R"({"endpoint":"gateway","code":5,"msg":"stuck"})")));
  // Scripts for one endpoint do not answer another.
  EXPECT_FALSE(scripts.take(Endpoint::token));
  std::vector<Json> codes;
  for (int i = 0; i < 4; ++i)
    codes.push_back(scripts.take(Endpoint::gateway)->code.value());
  EXPECT_EQ(codes, (std::vector<Json>{1, 1, 5, 5}));
  scripts.clear(Endpoint::gateway);
  EXPECT_FALSE(scripts.take(Endpoint::gateway));
}

TEST(Scripts, BuildTheirAnswers) {
  // The code may be any JSON value and keeps its type: the string "0" does not become a number.
  const auto refusal =
      parse_script(Json::parse(R"({"endpoint":"token","code":"0"})"))->fixed_answer();
  EXPECT_EQ(refusal.status, 200u);
  EXPECT_EQ(refusal.body, R"({"code":"0"})");  // no "msg" unless given

  // Raw text is sent unchanged, here as HTML, for answers that are not JSON at all.
  const auto html =
      parse_script(Json::parse(R"({"endpoint":"gateway","status":502,"raw":"<html></html>"})"))
          ->fixed_answer();
  EXPECT_EQ(html.status, 502u);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(html.body, "<html></html>");

  // Without a "status" the default depends on the endpoint: 403 for connect, 200 for token above.
  EXPECT_EQ(parse_script(Json::parse(R"({"endpoint":"connect","code":1})"))->fixed_answer().status,
            403u);

  // The patch is merged into the real answer: null removes URL, while "code" and "x", which it
  // does not name, stay.
  const auto patched =
      parse_script(Json::parse(R"({"endpoint":"gateway","patch":{"data":{"URL":null}}})"))
          ->adjust(200, Json::parse(R"({"code":0,"data":{"URL":"u","x":1}})"));
  EXPECT_EQ(patched.body, R"({"code":0,"data":{"x":1}})");
}

}  // namespace
}  // namespace standin
