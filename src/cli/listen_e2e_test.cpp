// The listen verb: the real binary holding a real WebSocket over TLS to the
// stand-in, writing a real SQLite file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using testkit::eventually;
using testkit::Platform;

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

class Listen : public Platform {
 protected:
  void TearDown() override {
    if (listen_) {
      listen_->signal(SIGKILL);
      listen_->wait(5s);
    }
  }

  void start_listen(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"listen"};
    args.insert(args.end(), extra.begin(), extra.end());
    listen_ = testkit::start_orvex(args, env_, dir_ / "listen");
    ASSERT_TRUE(listen_->started());
  }

  void start_connected(const std::vector<std::string>& extra = {}) {
    start_listen(extra);
    ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  }

  ordered_json push(json message) const { return control("POST", "/push/message", message); }

  std::int64_t stored() const {
    if (!std::filesystem::exists(store_file())) return 0;
    auto db = store::open_messages(store_file());
    if (!db) return -1;
    auto count = db->prepare("SELECT count(*) FROM messages");
    if (!count || !count->step().ok()) return -1;
    return count->integer(0);
  }

  bool stored_eventually(std::int64_t rows, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return stored() >= rows; }, timeout);
  }

  std::string start_line() const { return "listening; messages → " + store_file().string() + "\n"; }

  std::unique_ptr<testkit::Background> listen_;
};

TEST_F(Listen, RecordsEachTextMessageOnceAndPrintsIt) {
  start_connected();
  const std::string long_text(90, 'x');
  const std::string accented = "\u00E9t\u00E9 " + std::string(80, 'a');  // cut on characters
  push({{"text", "hello"}, {"sender", "ou_ann"}, {"message_id", "om_1"}});
  push({{"text", long_text}, {"sender", "ou_ann"}, {"message_id", "om_2"}});
  push({{"text", accented}, {"sender", "ou_bob"}, {"message_id", "om_3"}});
  push({{"text", "hi @_user_1"},
        {"sender", "ou_bob"},
        {"message_id", "om_4"},
        {"chat_type", "group"},
        {"chat_id", "oc_team"},
        {"mentions", {{{"key", "@_user_1"}, {"name", "Bot"}}}}});
  push({{"text", "red\x1b[31m\nforged"}, {"sender", "ou_eve"}, {"message_id", "om_5"}});
  push({{"text", "hello again"}, {"sender", "ou_ann"}, {"message_id", "om_1"}});  // same id
  ASSERT_TRUE(wait_for("acks=6"));
  ASSERT_TRUE(stored_eventually(5)) << listen_->err();
  std::this_thread::sleep_for(1500ms);  // one more turn: the duplicate must not appear
  EXPECT_EQ(stored(), 5);

  auto db = store();
  EXPECT_EQ(query(db, "SELECT body FROM messages WHERE platform_id = 'om_1'"), "hello");
  EXPECT_EQ(query(db, "SELECT from_id || '|' || is_group FROM messages WHERE platform_id = 'om_4'"),
            "oc_team:ou_bob|1");
  EXPECT_EQ(query(db, "SELECT body FROM messages WHERE platform_id = 'om_4'"), "hi @Bot");
  EXPECT_EQ(query(db, "SELECT count(*) FROM messages WHERE display IS NULL AND from_me = 0"), "5");

  const std::string want = start_line() + "← ou_ann: hello\n" +
                           "← ou_ann: " + std::string(80, 'x') + "\n" +
                           "← ou_bob: " + std::string(base::cut_chars(accented, 80)) + "\n" +
                           "← oc_team:ou_bob: hi @Bot\n" + "← ou_eve: red [31m forged\n";
  EXPECT_EQ(listen_->err(), want);
  EXPECT_EQ(listen_->out(), "");
}

TEST_F(Listen, EveryKindOfMessageReachesInboxWithItsIdTypeParentThreadAndAttachments) {
  write_allow(R"({"senders":{"ou_ann":{"role":"owner"}}})");
  start_connected();
  const json post = {
      {"zh_cn",
       {{"title", "Build broke"},
        {"content",
         {{{{"tag", "at"}, {"user_id", "@_user_1"}}, {{"tag", "text"}, {"text", " fix this:"}}},
          {{{"tag", "code_block"}, {"language", "sh"}, {"text", "make: *** [all] Error 1\n"}}},
          {{{"tag", "img"}, {"image_key", "img_v3_shot"}}}}}}}};
  push({{"message_type", "post"},
        {"content", post.dump()},
        {"sender", "ou_ann"},
        {"message_id", "om_post"},
        {"mentions", {{{"key", "@_user_1"}, {"name", "Bot"}}}}});
  push({{"message_type", "image"},
        {"content", R"({"image_key":"img_v3_k"})"},
        {"sender", "ou_ann"},
        {"message_id", "om_image"},
        {"parent_id", "om_post"},
        {"root_id", "om_post"}});
  push({{"message_type", "file"},
        {"content", R"({"file_key":"file_v3_k","file_name":"trace.log"})"},
        {"sender", "ou_ann"},
        {"message_id", "om_file"},
        {"parent_id", "om_post"},
        {"root_id", "om_post"},
        {"thread_id", "omt_1"}});
  ASSERT_TRUE(wait_for("acks=3")) << listen_->err();
  ASSERT_TRUE(stored_eventually(3)) << listen_->err();

  std::vector<json> got;
  std::istringstream lines(ok({"inbox", "--json"}));
  for (std::string line; std::getline(lines, line);)
    got.push_back(json::parse(line));
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0]["body"],
            "Build broke\n@Bot fix this:\n```sh\nmake: *** [all] Error 1\n```\n"
            "[image img_v3_shot]");
  EXPECT_EQ(got[0]["id"], "om_post");
  EXPECT_EQ(got[0]["type"], "post");
  EXPECT_EQ(got[0]["reply_to"], nullptr);
  EXPECT_EQ(got[0]["thread"], nullptr);
  EXPECT_EQ(got[0]["attachments"],
            json::parse(R"([{"kind":"image","key":"img_v3_shot","name":null}])"));

  EXPECT_EQ(got[1]["body"], "[image img_v3_k]");
  EXPECT_EQ(got[1]["type"], "image");
  EXPECT_EQ(got[1]["reply_to"], "om_post");
  EXPECT_EQ(got[1]["thread"], nullptr);  // a quoted reply has a root, not a thread
  EXPECT_EQ(got[1]["attachments"],
            json::parse(R"([{"kind":"image","key":"img_v3_k","name":null}])"));

  EXPECT_EQ(got[2]["body"], "[file trace.log file_v3_k]");
  EXPECT_EQ(got[2]["id"], "om_file");
  EXPECT_EQ(got[2]["type"], "file");
  EXPECT_EQ(got[2]["reply_to"], "om_post");
  EXPECT_EQ(got[2]["thread"], "omt_1");
  EXPECT_EQ(got[2]["attachments"],
            json::parse(R"([{"kind":"file","key":"file_v3_k","name":"trace.log"}])"));
  for (const auto& line : got)
    EXPECT_EQ(line["role"], "owner");

  // Its own lines show the flattened body on one line, as every body.
  EXPECT_NE(listen_->err().find("← ou_ann: Build broke @Bot fix this: ```sh make: "),
            std::string::npos)
      << listen_->err();
  EXPECT_NE(listen_->err().find("← ou_ann: [file trace.log file_v3_k]\n"), std::string::npos);
}

TEST_F(Listen, QuietPrintsOnlyTheStartLine) {
  start_connected({"--quiet"});
  push({{"text", "hello"}, {"sender", "ou_ann"}});
  ASSERT_TRUE(stored_eventually(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(listen_->err(), start_line());
}

TEST_F(Listen, AcknowledgesEachEventOnceAndNothingElse) {
  control("POST", "/settings", {{"service_id", 4242}});
  start_connected();
  push({{"text", "split in two"}, {"sender", "ou_ann"}, {"split", 2}});   // 1 ack, after storing
  control("POST", "/push/event", {{"payload_text", "not json at all"}});  // 1 ack
  control("POST", "/push/event", {{"event_type", "im.chat.updated_v1"}, {"event", json::object()}});
  push({{"content", R"({"image_key":"img"})"}, {"message_type", "image"}});  // 1 ack, after storing
  push({{"text", "not an event frame"}, {"type", "card"}});                  // no ack
  push({{"text", "a control frame"}, {"method", 0}});                        // no ack
  control("POST", "/push/raw", json::object());                              // undecodable
  ASSERT_TRUE(wait_for("acks=4")) << listen_->err();
  ASSERT_TRUE(stored_eventually(2));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(counter("acks"), 4);
  EXPECT_EQ(stored(), 2);

  const auto acks = control("GET", "/frames?type=event")["frames"];
  ASSERT_EQ(acks.size(), 4u);
  for (const auto& ack : acks) {
    EXPECT_EQ(ack["payload"], R"({"code":200})");
    EXPECT_EQ(ack["method"], 1);
    EXPECT_EQ(ack["service"], 4242);
    EXPECT_EQ(ack["headers"].back()[0], "biz_rt");
  }
  // The split event's one acknowledgement echoes the part that completed it.
  const auto split = control("GET", "/events?from=1&to=1")["events"][0];
  EXPECT_EQ(split["acked"], true);
  EXPECT_NE(listen_->err().find("[WARN lark::ws] event payload was not JSON (15 bytes)"),
            std::string::npos)
      << listen_->err();
  EXPECT_NE(listen_->err().find("[WARN lark::ws] undecodable frame (11 bytes): "),
            std::string::npos);
}

TEST_F(Listen, PingsRightAfterTheHandshakeWithTheServiceIdOfTheUrl) {
  control("POST", "/settings", {{"service_id", 777}});
  start_listen();
  ASSERT_TRUE(wait_for("pings=1", 5000));  // the interval is 120 s: this is the first tick
  const auto pings = control("GET", "/frames?type=ping")["frames"];
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["service"], 777);
  EXPECT_EQ(pings[0]["method"], 0);
  const auto opened = control("GET", "/connections")["connections"][0]["opened_mono_us"];
  EXPECT_LT(pings[0]["mono_us"].get<std::int64_t>() - opened.get<std::int64_t>(), 2'000'000);
}

// The pong carries the platform's settings: the pings after it keep the new
// interval, and so does the watchdog that replaces a silent connection.
TEST_F(Listen, PingsAndTheWatchdogFollowTheIntervalAPongSets) {
  control("POST", "/settings", {{"ping_interval", 3}});
  start_connected();
  ASSERT_TRUE(wait_for("pings=1", 5000));
  control("POST", "/settings", {{"ping_interval", 1}});  // the next pong says 1 s
  ASSERT_TRUE(wait_for("pings=6", 10000)) << listen_->err();
  const auto pings = control("GET", "/frames?type=ping")["frames"];
  const auto at = [&](std::size_t i) { return pings[i]["mono_us"].get<double>() / 1e6; };
  EXPECT_GE(at(1) - at(0), 2.9);  // still the gateway's 3 s
  for (std::size_t i = 3; i < pings.size(); ++i) {
    EXPECT_GE(at(i) - at(i - 1), 0.9) << i;
    EXPECT_LT(at(i) - at(i - 1), 1.9) << i;
  }
  control("POST", "/connections/silent", json::object());
  ASSERT_TRUE(wait_for("ws_connections=2", 8000)) << listen_->err();
  EXPECT_NE(listen_->err().find("connection lost: no frames from the server for 3s; reconnecting"),
            std::string::npos)
      << listen_->err();
}

// After a lost connection the new gateway request waits a random time up to
// the platform's nonce, so that its clients do not all come back at once.
TEST_F(Listen, SpreadsAReconnectOverTheNonceThePlatformGave) {
  control("POST", "/settings", {{"reconnect_nonce", 2}});
  start_connected();
  for (int lost = 1; lost <= 3; ++lost) {
    const auto closed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    control("POST", "/connections/close", {{"how", "close_frame"}});
    ASSERT_TRUE(wait_for(fmt::format("ws_connections={}", lost + 1), 6000)) << listen_->err();
    const auto gateway = requests("/callback/ws/endpoint");
    ASSERT_EQ(gateway.size(), static_cast<std::size_t>(lost + 1));
    const double waited = (gateway.back()["mono_us"].get<double>() - closed_us) / 1e6;
    EXPECT_GE(waited, 0.0) << lost;
    EXPECT_LT(waited, 2.0 + 0.5) << lost;  // the nonce, and room for the close to arrive
  }
  EXPECT_NE(listen_->err().find("connection lost: socket closed by the server; reconnecting in "),
            std::string::npos)
      << listen_->err();
}

// A part that never completes its event is never acknowledged: the platform
// delivers the whole event again.
TEST_F(Listen, PartsOfAPayloadExpireAfterSixSecondsUnacknowledged) {
  start_connected();
  const json message{
      {"text", "late"}, {"message_id", "om_late"}, {"frame_message_id", "f1"}, {"split", 2}};
  json first = message, second = message;
  first["order"] = {0};
  second["order"] = {1};
  push(first);
  std::this_thread::sleep_for(6500ms);
  push(second);
  ASSERT_TRUE(wait_for("event_frames=2"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter("acks"), 0);
  EXPECT_EQ(stored(), 0);
}

TEST_F(Listen, ReconnectsAtOnceWithANewGatewayRequestWhenTheServerCloses) {
  start_connected();
  control("POST", "/connections/close", {{"how", "close_frame"}});
  ASSERT_TRUE(wait_for("ws_connections=2", 3000)) << listen_->err();  // no back-off wait
  EXPECT_EQ(requests("/callback/ws/endpoint").size(), 2u);
  control("POST", "/connections/close", {{"how", "tcp"}});
  ASSERT_TRUE(wait_for("ws_connections=3", 3000)) << listen_->err();
  push({{"text", "after"}});
  EXPECT_TRUE(stored_eventually(1));
  EXPECT_NE(listen_->err().find("[WARN lark::ws] connection lost: socket closed by the server; "
                                "reconnecting"),
            std::string::npos)
      << listen_->err();
}

TEST_F(Listen, BacksOffOnRepeatedGatewayFailures) {
  control("POST", "/script",
          {{"endpoint", "gateway"}, {"times", 4}, {"code", 1000040343}, {"msg", "system busy"}});
  start_listen();
  ASSERT_TRUE(wait_for("ws_connections=1", 20000)) << listen_->err();
  const auto gateway = requests("/callback/ws/endpoint");
  ASSERT_EQ(gateway.size(), 5u);
  // The first failure is connect's own; the socket task then asks at once and
  // waits 1, 2, 4 s between its failures.
  const double expected[] = {1.0, 2.0, 4.0};
  for (int i = 0; i < 3; ++i) {
    const double gap =
        (gateway[i + 2]["mono_us"].get<double>() - gateway[i + 1]["mono_us"].get<double>()) / 1e6;
    EXPECT_GE(gap, expected[i] - 0.05) << i;
    EXPECT_LT(gap, expected[i] + 1.0) << i;
  }
  const std::string err = listen_->err();
  EXPECT_NE(err.find("first bootstrap failed (transport: gateway busy (1000040343): system busy); "
                     "the socket task will retry"),
            std::string::npos)
      << err;
  for (const char* wait : {"1s", "2s", "4s"}) {
    EXPECT_NE(err.find(std::string("bootstrap failed: transport: gateway busy (1000040343): system "
                                   "busy; retrying in ") +
                       wait),
              std::string::npos)
        << wait << "\n"
        << err;
  }
}

TEST_F(Listen, RefusedCredentialsAtStartEndTheVerb) {
  control("POST", "/script", {{"endpoint", "gateway"}, {"code", 10014}, {"msg", "bad secret"}});
  start_listen();
  ASSERT_EQ(listen_->wait(10s), 1);
  EXPECT_EQ(listen_->err(), start_line() +
                                "orvex-lark: auth: the gateway refused these credentials (10014): "
                                "bad secret — check the app id, the secret, and that the ENDPOINT "
                                "(feishu vs lark) matches where the app is registered\n");
}

TEST_F(Listen, RefusedCredentialsLaterEndTheVerbAtTheNextHealthProbe) {
  start_connected();
  control("POST", "/script", {{"endpoint", "gateway"}, {"code", 10014}, {"msg", "revoked"}});
  control("POST", "/connections/close", json::object());
  ASSERT_EQ(listen_->wait(10s), 1) << listen_->err();
  const std::string err = listen_->err();
  EXPECT_NE(
      err.find("\norvex-lark: auth: the gateway refused these credentials (10014): revoked — "),
      std::string::npos)
      << err;
}

TEST_F(Listen, ReplacesASilentConnectionWithinThreePingIntervals) {
  control("POST", "/settings", {{"ping_interval", 1}});
  start_connected();
  control("POST", "/connections/silent", json::object());
  ASSERT_TRUE(wait_for("ws_connections=2", 6000)) << listen_->err();
  EXPECT_NE(listen_->err().find("connection lost: no frames from the server for 3s; reconnecting"),
            std::string::npos)
      << listen_->err();
  push({{"text", "still heard"}});
  EXPECT_TRUE(stored_eventually(1));
}

// While the store cannot take a message its event stays unacknowledged, so
// the platform keeps delivering it; once the store recovers every message is
// stored exactly once and every event acknowledged.
class StoreTrouble : public Listen {
 protected:
  void SetUp() override {
    Listen::SetUp();
    control("POST", "/settings", {{"redeliver_after_ms", 1000}, {"redeliver_limit", 1000}});
  }

  void push_three(const std::string& prefix) {
    for (int i = 0; i < 3; ++i)
      push({{"text", prefix + std::to_string(i)}, {"message_id", "om_" + std::to_string(i)}});
  }

  // Every event delivered at least twice and acknowledged, and each
  // message stored once.
  void expect_recovered() {
    ASSERT_TRUE(eventually([&] { return acked_events() == 3; }, 20s)) << listen_->err();
    EXPECT_EQ(stored(), 3);
    auto db = store();
    EXPECT_EQ(query(db, "SELECT count(DISTINCT platform_id) FROM messages"), "3");
    const auto events = control("GET", "/events");
    for (const auto& event : events["events"]) {
      EXPECT_GE(event["deliveries"].get<int>(), 2) << event.dump();
      // Each delivery is acknowledged at most once, after the store took it.
      std::set<int> acknowledged;
      for (const auto& ack : event["ack_frames"]) {
        ASSERT_TRUE(ack["delivery"].is_number()) << event.dump();
        EXPECT_TRUE(acknowledged.insert(ack["delivery"].get<int>()).second) << event.dump();
      }
    }
  }

  int acked_events() const {
    int acked = 0;
    const auto events = control("GET", "/events");  // kept: the loop reads a member of it
    for (const auto& event : events["events"])
      acked += event["acked"].get<bool>() ? 1 : 0;
    return acked;
  }
};

// Meanwhile the connection lives on: a write waiting for the store holds up
// neither reading nor pinging.
TEST_F(StoreTrouble, AStoreLockedForTenSecondsAcknowledgesNothingUntilItIsWritten) {
  control("POST", "/settings", {{"ping_interval", 1}});
  start_connected();
  auto blocker = store();
  ASSERT_TRUE(blocker.execute("BEGIN EXCLUSIVE").ok());
  const auto pings_before = counter("pings");
  push_three("during the lock ");
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(counter("acks"), 0) << "acknowledged while the store was locked";
  EXPECT_GE(counter("redeliveries"), 3);
  EXPECT_GE(counter("pings") - pings_before, 8) << listen_->err();
  EXPECT_EQ(counter("ws_connections"), 1) << listen_->err();
  ASSERT_TRUE(blocker.execute("COMMIT").ok());
  expect_recovered();
  EXPECT_NE(listen_->err().find("[ERROR orvex_lark] store failed: storing a message: "),
            std::string::npos)
      << listen_->err();
  EXPECT_EQ(listen_->err().find("during the lock 0"), listen_->err().rfind("during the lock 0"));
}

// A store that refuses every write, as a read-only or full disk does.
TEST_F(StoreTrouble, AStoreThatRefusesWritesAcknowledgesNothingUntilItRecovers) {
  start_connected();
  auto db = store();
  ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                         "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END")
                  .ok());
  push_three("refused ");
  ASSERT_TRUE(wait_for("redeliveries=3", 10000));
  EXPECT_EQ(counter("acks"), 0);
  EXPECT_EQ(stored(), 0);
  ASSERT_TRUE(db.execute("DROP TRIGGER refuse").ok());
  expect_recovered();
}

// A stop by signal writes what it has taken and acknowledges it before the
// connection ends.
TEST_F(Listen, AStopBySignalWritesAndAcknowledgesEveryMessageItTook) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::int64_t before = stored();
    const auto counters = control("GET", "/counters");
    start_listen();
    ASSERT_TRUE(
        wait_for(fmt::format("ws_connections={}", counters["ws_connections"].get<int>() + 1)))
        << listen_->err();
    for (int i = 0; i < 30; ++i)
      push({{"text", "just in " + std::to_string(i)}});
    ASSERT_TRUE(wait_for(fmt::format("acks={}", counters["acks"].get<int>() + 30)));
    listen_->signal(signal);
    ASSERT_EQ(listen_->wait(10s), 0) << listen_->err();
    EXPECT_EQ(stored(), before + 30) << listen_->err();
    EXPECT_NE(listen_->err().find("just in 29"), std::string::npos) << listen_->err();
    listen_.reset();
  }
}

TEST_F(Listen, NeedsCredentialsBeforeItPrintsAnything) {
  env_.unset("LARK_APP_SECRET");
  start_listen();
  ASSERT_EQ(listen_->wait(10s), 1);
  EXPECT_EQ(listen_->err(),
            "orvex-lark: no app secret — set LARK_APP_SECRET or store `lark-app-secret`\n");
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

}  // namespace
}  // namespace cli
