/*
 * Runs bursts of generated text messages by hand, with no network and no sleeping. A JSON body
 * goes through parse_burst, the platform registers the result, and the tests call step themselves,
 * so pacing is judged from the durations that due reports. What came out is then compared in two
 * places: the decoded frames kept by the link, and the JSON records of the burst and of delivery.
 * Refusals are checked on parse_burst alone.
 */
#include "standin/src/burst.h"

#include <gtest/gtest.h>

#include <set>

#include "standin/src/platform.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Closing and silence do nothing here and the OnSent callback is dropped uncalled, so a connection
// ends for delivery only when a test calls closed.
struct RecordingLink : Link {
  std::vector<Frame> frames;
  void send(std::string bytes, bool, OnSent) override {
    frames.push_back(decode_frame(bytes).value());
  }
  void close(bool, std::uint16_t, std::string) override {}
  void go_silent() override {}
};

Json message_of(const Frame& frame) {
  return Json::parse(frame.payload)["event"];
}

// A new fixture is built for each test, so connection and event numbers start over. The expected
// event numbers and "connection 1" below rely on that.
struct BurstTest : ::testing::Test {
  Platform platform{Settings{}, {}};
  RecordingLink link;
  Clock::time_point now = Clock::now();

  int start(const Json& body) {
    auto request = parse_burst(body);
    EXPECT_TRUE(request) << request.error();
    return platform.bursts.start(*request, platform.ids, Stamp::now());
  }
};

TEST_F(BurstTest, SendsCountTextMessagesWithUniqueIdsThenStops) {
  platform.delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), now);
  const int id = start({{"count", 3}, {"rate", 2}, {"sender", "ou_b"}, {"text_prefix", "r2-"}});
  // Each message is due at its index over the rate, from the start.
  std::vector<Clock::duration> dues;
  // The same now is passed on each round, so step sends without waiting for the due time; keeping
  // the pace is the caller's part.
  while (const auto due = platform.bursts.due(id)) {
    dues.push_back(*due);
    platform.bursts.step(platform, id, now);
  }
  // At rate 2 the indexes 0, 1 and 2 give 0/2, 1/2 and 2/2 of a second.
  EXPECT_EQ(dues, (std::vector<Clock::duration>{0s, 500ms, 1s}));
  EXPECT_FALSE(platform.bursts.step(platform, id, now));

  ASSERT_EQ(link.frames.size(), 3u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < link.frames.size(); ++i) {
    const auto event = message_of(link.frames[i]);
    EXPECT_EQ(event["sender"]["sender_id"]["open_id"], "ou_b");
    // The content is JSON text held in a JSON string, so it needs a second parse.
    EXPECT_EQ(Json::parse(event["message"]["content"].get<std::string>())["text"],
              "r2-" + std::to_string(i));
    ids.insert(event["message"]["message_id"].get<std::string>());
    EXPECT_EQ(link.frames[i].header("type"), "event");
  }
  EXPECT_EQ(ids.size(), 3u);

  const auto record = platform.bursts.to_json(id);
  EXPECT_EQ(record["sent"], 3);
  EXPECT_EQ(record["done"], true);
  EXPECT_EQ(record["first_event"], 1);
  EXPECT_EQ(record["last_event"], 3);
  // Both ends of the range count: 2 to 3 gives two events.
  const auto events = platform.delivery.events_json(2, 3);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], 2);
  EXPECT_TRUE(events[0].contains("delivered_mono_us"));
}

TEST_F(BurstTest, KeepsMessagesForTheNextConnectionAndStopsWhenItsOwnCloses) {
  const int waiting = start({{"count", 2}, {"rate", 100}});
  EXPECT_TRUE(platform.bursts.step(platform, waiting, now));
  // False already on the step that sends the last message, not one step later.
  EXPECT_FALSE(platform.bursts.step(platform, waiting, now));
  EXPECT_TRUE(link.frames.empty());
  const int connection =
      platform.delivery.open(link, 1, "cli_9f1e000000000001", "/ws", Stamp::now(), now);
  EXPECT_EQ(link.frames.size(), 2u);
  // A generated sender is the same for every message of the burst.
  EXPECT_EQ(message_of(link.frames[0])["sender"], message_of(link.frames[1])["sender"]);

  const int pinned = start({{"count", 5}, {"rate", 100}, {"connection", connection}});
  EXPECT_TRUE(platform.bursts.step(platform, pinned, now));
  platform.delivery.closed(connection, Stamp::now());
  EXPECT_FALSE(platform.bursts.step(platform, pinned, now));
  const auto record = platform.bursts.to_json(pinned);
  EXPECT_EQ(record["sent"], 1);
  // The refused step leaves sent at 1 and ends the burst with this error.
  EXPECT_EQ(record["error"], "connection 1 is not open");

  const int forgotten = start({{"count", 5}, {"rate", 100}});
  platform.reset();
  EXPECT_FALSE(platform.bursts.due(forgotten));
  EXPECT_FALSE(platform.bursts.step(platform, forgotten, now));
}

TEST(ParseBurst, RefusesWhatCannotBePaced) {
  for (const char* text :
       {R"({})", R"({"rate":10})", R"({"count":0,"rate":10})", R"({"count":1.5,"rate":10})",
        R"({"count":10})", R"({"count":10,"rate":0})", R"({"count":10,"rate":-1})",
        R"({"count":10,"rate":"5"})", R"({"count":10,"rate":10,"sender":5})",
        R"({"count":10,"rate":10,"text_prefix":null})",
        R"({"count":10,"rate":10,"connection":"1"})", R"({"count":10,"rate":10,"split":2})"})
    EXPECT_FALSE(parse_burst(Json::parse(text))) << text;
  // A rate below one is valid: 0.5 means a message every two seconds.
  const auto parsed = parse_burst(Json::parse(R"({"count":10,"rate":0.5})"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->rate, 0.5);
}

}  // namespace
}  // namespace standin
