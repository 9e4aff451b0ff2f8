// Catching up from the platform's message history: the real binary, killed
// and started again, or run as `backfill`, against the stand-in's history
// over real TLS, writing a real SQLite file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using testkit::eventually;

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kChats = 20;
constexpr int kGroups = 12;  // the others are direct chats

std::string chat_of(int i) {
  return i < kGroups ? fmt::format("oc_group{:02}", i) : fmt::format("oc_direct{:02}", i);
}
std::string user_of(int i) {
  return fmt::format("ou_user{:02}", i);
}

class ListenCatchUp : public testkit::Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    std::string senders;
    for (int i = 0; i < kChats; ++i)
      senders += fmt::format("{}\"{}\":{{\"role\":\"owner\"}}", i ? "," : "", user_of(i));
    write_allow("{\"senders\":{" + senders + "}}");
  }

  void TearDown() override {
    if (listen_) {
      listen_->signal(SIGKILL);
      listen_->wait(5s);
    }
  }

  void start_connected(int connections, std::vector<std::string> flags = {"--quiet"}) {
    std::vector<std::string> args{"listen"};
    args.insert(args.end(), flags.begin(), flags.end());
    listen_ = testkit::start_orvex(args, env_, dir_ / fmt::format("listen{}", connections));
    ASSERT_TRUE(listen_->started());
    ASSERT_TRUE(wait_for(fmt::format("ws_connections={}", connections))) << listen_->err();
  }

  // Killed outright; the stand-in has seen its connection go.
  void kill_listen() {
    listen_->signal(SIGKILL);
    ASSERT_TRUE(listen_->wait(5s).has_value());
    ASSERT_TRUE(wait_for("ws_closed=" + std::to_string(counter("ws_connections"))));
  }

  // A message of chat `i` as the control port takes it.
  static json message(int i, const std::string& id, const std::string& text) {
    json m = {{"text", text}, {"sender", user_of(i)}, {"chat_id", chat_of(i)}, {"message_id", id}};
    m["chat_type"] = i < kGroups ? "group" : "p2p";
    return m;
  }

  void push_missed(const json& messages) const {
    control("POST", "/push/missed", {{"messages", messages}});
  }

  std::int64_t count(const std::string& where = "1") const {
    if (!std::filesystem::exists(store_file())) return 0;
    auto db = store::open_messages(store_file());
    if (!db) return -1;
    auto s = db->prepare("SELECT count(*) FROM messages WHERE " + where);
    if (!s || !s->step().ok()) return -1;
    return s->integer(0);
  }

  // The ids `inbox --json` emits now.
  std::vector<std::string> inbox_ids() {
    std::vector<std::string> ids;
    std::istringstream lines(ok({"inbox", "--json"}));
    for (std::string line; std::getline(lines, line);)
      ids.push_back(json::parse(line)["id"].get<std::string>());
    return ids;
  }

  std::unique_ptr<testkit::Background> listen_;
};

// `listen` killed outright; a thousand messages in twenty chats while it is
// down; some of them also delivered again over the connection when it is
// back. Every one is stored once, and `inbox` emits each once.
class ListenKilled : public ListenCatchUp, public ::testing::WithParamInterface<bool> {};

TEST_P(ListenKilled, StoresEveryMissedMessageOnceAndInboxEmitsEachOnce) {
  const bool delivered_again = GetParam();
  start_connected(1);
  for (int i = 0; i < kChats; ++i)
    control("POST", "/push/message", message(i, fmt::format("om_first{:02}", i), "before"));
  ASSERT_TRUE(eventually([&] { return count() == kChats; })) << listen_->err();
  EXPECT_EQ(inbox_ids().size(), static_cast<std::size_t>(kChats));
  kill_listen();

  std::set<std::string> missed;
  json batch = json::array();
  for (int n = 0; n < 1000; ++n) {
    const int i = n % kChats;
    const std::string id = fmt::format("om_missed{:04}", n);
    batch.push_back(message(i, id, fmt::format("missed {}", n)));
    missed.insert(id);
    if (batch.size() == 100) {
      push_missed(batch);
      batch = json::array();
    }
  }
  if (delivered_again) {
    // Queued for the next connection: they race the catch-up.
    for (int n = 0; n < 1000; n += 7)
      control("POST", "/push/message",
              message(n % kChats, fmt::format("om_missed{:04}", n), fmt::format("missed {}", n)));
  }

  start_connected(2);
  ASSERT_TRUE(eventually([&] { return count() == kChats + 1000; }, 30s)) << count() << "\n"
                                                                         << listen_->err();
  if (delivered_again) {
    ASSERT_TRUE(wait_for("acks=163", 10000)) << listen_->err();
  }
  std::this_thread::sleep_for(1500ms);  // a later turn or page must add nothing
  EXPECT_EQ(count(), kChats + 1000);
  EXPECT_EQ(count("platform_id LIKE 'om_missed%' AND chat_id IS NOT NULL AND from_me = 0 AND "
                  "body LIKE 'missed %'"),
            1000);
  EXPECT_EQ(
      count("platform_id LIKE 'om_missed%' AND is_group = 1 AND from_id LIKE 'oc_group%:ou_user%'"),
      1000 * kGroups / kChats);

  const auto emitted = inbox_ids();
  EXPECT_EQ(emitted.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(emitted.begin(), emitted.end()), missed);
  EXPECT_TRUE(inbox_ids().empty());
  // What the connection stored first the catch-up found stored.
  std::smatch line;
  const std::string err = listen_->err();
  ASSERT_TRUE(std::regex_search(
      err, line, std::regex(fmt::format("caught up ([0-9]+) messages in {} chats after ", kChats))))
      << err;
  const int caught = std::stoi(line[1]);
  EXPECT_LE(caught, 1000);
  EXPECT_GE(caught, delivered_again ? 1000 - 143 : 1000);
}

INSTANTIATE_TEST_SUITE_P(, ListenKilled, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "AlsoDeliveredAgain" : "Missed";
});

// A message caught up is stored exactly as the connection would have stored
// it: the same body, type, sender, parent, thread, attachments and chat.
TEST_F(ListenCatchUp, StoresEachKindAsTheConnectionWould) {
  const json post = {
      {"zh_cn",
       {{"title", "Build broke"},
        {"content",
         {{{{"tag", "at"}, {"user_id", "@_user_1"}}, {{"tag", "text"}, {"text", " fix:"}}},
          {{{"tag", "code_block"}, {"language", "sh"}, {"text", "make\n"}}},
          {{{"tag", "img"}, {"image_key", "img_v3_shot"}}}}}}}};
  const std::vector<json> kinds = {
      {{"message_type", "post"},
       {"content", post.dump()},
       {"mentions", {{{"key", "@_user_1"}, {"name", "Bot"}}}}},
      {{"message_type", "image"}, {"content", R"({"image_key":"img_v3_k"})"}},
      {{"message_type", "file"},
       {"content", R"({"file_key":"file_v3_k","file_name":"trace.log"})"},
       {"parent_id", "om_parent"},
       {"root_id", "om_parent"},
       {"thread_id", "omt_1"}},
      {{"text", "hi @_user_1"}, {"mentions", {{{"key", "@_user_1"}, {"name", "Bot"}}}}},
      {{"message_type", "sticker"}, {"content", R"({"file_key":"file_v3_st"})"}},
  };
  start_connected(1);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const int i : {0, kGroups}) {  // a group and a direct chat
      json live = message(i, fmt::format("om_live{}_{}", k, i), "");
      live.erase("text");
      live.update(kinds[k]);
      control("POST", "/push/message", live);
    }
  }
  ASSERT_TRUE(eventually([&] { return count() == 2 * static_cast<std::int64_t>(kinds.size()); }))
      << listen_->err();
  kill_listen();
  json missed = json::array();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const int i : {0, kGroups}) {
      json m = message(i, fmt::format("om_miss{}_{}", k, i), "");
      m.erase("text");
      m.update(kinds[k]);
      missed.push_back(m);
    }
  }
  push_missed(missed);
  start_connected(2);
  ASSERT_TRUE(eventually([&] { return count() == 4 * static_cast<std::int64_t>(kinds.size()); }))
      << listen_->err();

  auto db = store();
  constexpr std::string_view kRow =
      "SELECT from_id || '|' || is_group || '|' || from_me || '|' || body || '|' || "
      "coalesce(message_type, '') || '|' || coalesce(parent_id, '') || '|' || "
      "coalesce(thread_id, '') || '|' || coalesce(attachments, '') || '|' || chat_id "
      "FROM messages WHERE platform_id = '{}'";
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const int i : {0, kGroups}) {
      const auto live = query(db, fmt::format(kRow, fmt::format("om_live{}_{}", k, i)));
      EXPECT_NE(live, "NULL");
      EXPECT_EQ(query(db, fmt::format(kRow, fmt::format("om_miss{}_{}", k, i))), live) << k;
    }
  }
}

// After a reconnect, it catches up only when the time without a connection
// was longer than LARK_CATCH_UP_AFTER.
TEST_F(ListenCatchUp, CatchesUpAfterAReconnectOnlyWhenOfflineLongEnough) {
  struct Case {
    const char* after;
    bool caught;
  };
  for (const Case c : {Case{"1", true}, Case{"3600", false}}) {
    SCOPED_TRACE(c.after);
    control("POST", "/reset");
    control("POST", "/settings", {{"reconnect_nonce", 0}, {"reconnect_interval", 1}});
    env_.set("LARK_CATCH_UP_AFTER", c.after);
    std::filesystem::remove_all(home() / "var");
    const auto base = counter("ws_connections");
    start_connected(static_cast<int>(base) + 1);
    control("POST", "/push/message", message(0, "om_known", "known"));
    ASSERT_TRUE(eventually([&] { return count() == 1; })) << listen_->err();
    // The first catch-up has read the chat, and a second has passed since.
    ASSERT_TRUE(eventually([&] { return !requests("/open-apis/im/v1/messages").empty(); }))
        << listen_->err();
    std::this_thread::sleep_for(1100ms);
    // Down for a few seconds: the gateway refuses twice.
    control("POST", "/script",
            {{"endpoint", "gateway"}, {"times", 2}, {"code", 1}, {"msg", "system busy"}});
    control("POST", "/connections/close", {{"how", "close_frame"}});
    ASSERT_TRUE(wait_for("ws_closed=" + std::to_string(base + 1))) << listen_->err();
    push_missed(json::array({message(0, "om_gap", "said while down")}));
    ASSERT_TRUE(wait_for(fmt::format("ws_connections={}", base + 2), 15000)) << listen_->err();
    if (c.caught) {
      EXPECT_TRUE(eventually([&] { return count("platform_id = 'om_gap'") == 1; }))
          << listen_->err();
    } else {
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(count("platform_id = 'om_gap'"), 0) << listen_->err();
    }
    kill_listen();
    listen_.reset();
  }
}

// A catch-up cut short is resumed from where it got: the progress kept in
// meta outranks a newer message that arrived meanwhile.
TEST_F(ListenCatchUp, ResumesFromTheProgressKeptInMeta) {
  start_connected(1);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  control("POST", "/push/message", message(0, "om_new", "arrived after the gap"));
  ASSERT_TRUE(eventually([&] { return count() == 1; })) << listen_->err();
  kill_listen();
  // An hour ago, well before the newest stored message less five minutes.
  json old = message(0, "om_old", "said an hour ago");
  old["create_time"] = std::to_string(now_ms - 3'600'000);
  push_missed(json::array({old}));
  {
    auto db = store();
    ASSERT_TRUE(store::write_meta(db, "catch_up_progress",
                                  fmt::format("{{\"{}\":{}}}", chat_of(0), now_ms / 1000 - 7200))
                    .ok());
  }
  start_connected(2, {});
  EXPECT_TRUE(eventually([&] { return count("platform_id = 'om_old'") == 1; })) << listen_->err();
  // Its line, as for a message the connection delivers.
  EXPECT_TRUE(eventually([&] {
    return listen_->err().find("← oc_group00:ou_user00: said an hour ago\n") != std::string::npos;
  })) << listen_->err();
  EXPECT_TRUE(eventually([&] {
    auto db = store();
    return query(db, "SELECT value FROM meta WHERE key = 'catch_up_progress'") == "{}";
  }));
}

// `backfill` by hand: a chat the app left is named once, the others are
// read; the rate limit is waited out; `status` shows the last catch-up.
TEST_F(ListenCatchUp, BackfillNamesAChatItCannotReadWaitsOutTheRateAndStatusShowsIt) {
  control("POST", "/rate-limit", {{"per_second", 3}});
  json missed = json::array();
  for (int i = 0; i < 4; ++i)
    for (int n = 0; n < 60; ++n)  // two pages each
      missed.push_back(message(i, fmt::format("om_b{}_{}", i, n), "hello"));
  push_missed(missed);
  control("POST", "/chats/leave", {{"chat_id", chat_of(1)}});

  const auto r = run({"backfill", "--since", "1h", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto summary = json::parse(r.out);
  EXPECT_EQ(summary["stored"], 180);
  EXPECT_EQ(summary["chats_read"], 3);  // the group left is not listed any more
  EXPECT_EQ(count(), 180);

  // Known to the store now: asked for, refused, named once.
  {
    auto db = store();
    channel::Inbound in;
    in.body = channel::Text{"old"};
    in.from = {fmt::format("{}:{}", chat_of(1), user_of(1)), std::nullopt, true};
    in.platform_id = "om_known_left";
    in.chat = chat_of(1);
    ASSERT_TRUE(store::store_message(db, in).ok());
  }
  const auto again = run({"backfill", "--json"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("1 chat could not be read"), std::string::npos) << again.err;
  const auto second = json::parse(again.out);
  ASSERT_EQ(second["failed"].size(), 1u) << again.out;
  EXPECT_EQ(second["failed"][0]["chat_id"], chat_of(1));
  EXPECT_NE(second["failed"][0]["reason"].get<std::string>().find("230002"), std::string::npos);
  EXPECT_EQ(second["stored"], 0);

  std::int64_t limited = 0;
  for (const auto& request : requests("/open-apis/im/v1/messages"))
    if (request["status"] == 429) ++limited;
  EXPECT_GT(limited, 0);

  const auto status = run({"status"});
  EXPECT_NE(status.out.find("catch-up "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(": 0 new in 0 of 4 chats"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("FAILED " + chat_of(1) + ": "), std::string::npos) << status.out;
  const auto doc = json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(doc["catch_up"]["failed"][0]["chat_id"], chat_of(1));
}

TEST_F(ListenCatchUp, BackfillReadsFromWhenItIsToldAndRefusesWhatItCannotRead) {
  // Said two hours ago, before this fleet listened.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  json old = message(0, "om_2h", "two hours ago");
  old["create_time"] = std::to_string(now_ms - 2 * 3'600'000);
  push_missed(json::array({old}));
  // Nobody may say "missed" while a connection would deliver it.
  start_connected(1);
  EXPECT_EQ(standin_->control("POST", "/push/missed", old).status, 409);
  control("POST", "/push/message", message(0, "om_now", "now"));
  ASSERT_TRUE(eventually([&] { return count() == 1; })) << listen_->err();
  ASSERT_TRUE(eventually([&] { return !requests("/open-apis/im/v1/messages").empty(); }));
  EXPECT_EQ(count("platform_id = 'om_2h'"), 0);

  // Beside a running listen: from the newest stored message less five
  // minutes finds nothing; from three hours back finds it.
  EXPECT_EQ(ok({"backfill"}), "caught up 0 messages in 0 chats\n");
  EXPECT_EQ(count("platform_id = 'om_2h'"), 0);
  // Three hours ago as a time with a zone offset: 02:00 at +01:00 is 01:00 UTC.
  const std::time_t three_hours_ago = now_ms / 1000 - 3 * 3600 + 3600;
  std::tm tm{};
  gmtime_r(&three_hours_ago, &tm);
  char since[32];
  std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%S+01:00", &tm);
  EXPECT_EQ(ok({"backfill", "--since", since, "--chat", chat_of(0)}),
            "caught up 1 message in 1 chat\n");
  EXPECT_EQ(count("platform_id = 'om_2h'"), 1);
  EXPECT_EQ(ok({"backfill", "--since", "3h"}), "caught up 0 messages in 0 chats\n");

  for (const auto& args :
       std::vector<std::vector<std::string>>{{"backfill", "--since", "5x"},
                                             {"backfill", "--since", "2999-01-01"},
                                             {"backfill", "--since", "2026-13-01"},
                                             {"backfill", "--chat", "oc_../x"},
                                             {"backfill", "--since", "2026-12-16T25:00Z"},
                                             {"backfill", "extra"}}) {
    const auto r = run(args);
    EXPECT_NE(r.code, 0) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
  }
}

// A message caught up gets the receipt one delivered would get.
TEST_F(ListenCatchUp, AMessageCaughtUpGetsItsReceipt) {
  start_connected(1, {"--quiet", "--receipt", "OK"});
  control("POST", "/push/message", message(0, "om_live", "live"));
  ASSERT_TRUE(wait_for("reactions=1")) << listen_->err();
  kill_listen();
  push_missed(json::array({message(0, "om_caught", "caught")}));
  start_connected(2, {"--quiet", "--receipt", "OK"});
  ASSERT_TRUE(wait_for("reactions=2")) << listen_->err();
  const auto reactions = control("GET", "/reactions")["reactions"];
  ASSERT_EQ(reactions.size(), 2u);
  EXPECT_EQ(reactions[1]["message_id"], "om_caught");
  EXPECT_EQ(reactions[1]["emoji_type"], "OK");
}

// A threshold that is not a number of seconds stops listen before it starts.
TEST_F(ListenCatchUp, ListenRefusesAThresholdThatIsNoNumberOfSeconds) {
  for (const char* after : {"soon", "-1", "1.5"}) {
    env_.set("LARK_CATCH_UP_AFTER", after);
    const auto r = run({"listen"});
    EXPECT_EQ(r.code, 1) << after;
    EXPECT_NE(r.err.find("LARK_CATCH_UP_AFTER"), std::string::npos) << r.err;
  }
  EXPECT_EQ(counter("ws_connections"), 0);
}

}  // namespace
}  // namespace cli
