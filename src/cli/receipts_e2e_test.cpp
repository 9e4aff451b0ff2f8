// listen's receipts: the real binary reacting, through the stand-in, to
// what it stored, after the commit and without holding anything back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testkit::eventually;
using namespace std::chrono_literals;

constexpr const char* kReactionsPath = "/open-apis/im/v1/messages/{}/reactions";

class ListenReceipts : public testkit::Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    write_allow(R"({"senders":{"ou_own":{"role":"owner"},"ou_tru":{"role":"trusted"},)"
                R"("ou_con":{"role":"contact"},"ou_ext":{"role":"external"}}})");
  }
  void TearDown() override {
    if (listen_) {
      listen_->signal(SIGKILL);
      listen_->wait(5s);
    }
  }

  void start_listen(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"listen", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    listen_ = testkit::start_orvex(args, env_, dir_ / "listen");
    ASSERT_TRUE(listen_->started());
    ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  }

  void push(const std::string& sender, const std::string& message_id) const {
    control("POST", "/push/message",
            {{"text", "hello from " + sender}, {"sender", sender}, {"message_id", message_id}});
  }

  // The live reactions, as "message_id emoji".
  std::vector<std::string> reacted() const {
    std::vector<std::string> out;
    // Kept in a variable: a range-for over a member of the temporary would
    // read it after it is gone.
    const auto answer = control("GET", "/reactions");
    for (const auto& reaction : answer["reactions"]) {
      EXPECT_EQ(reaction["operator_id"], kAppId);
      out.push_back(reaction["message_id"].get<std::string>() + " " +
                    reaction["emoji_type"].get<std::string>());
    }
    return out;
  }

  // The reaction requests for one message.
  std::size_t reaction_requests(const std::string& message_id) const {
    return requests(fmt::format(kReactionsPath, message_id)).size();
  }

  bool is_stored(const std::string& message_id) {
    auto db = store();
    return query(db, "SELECT count(*) FROM messages WHERE platform_id = '" + message_id + "'") ==
           "1";
  }

  std::unique_ptr<testkit::Background> listen_;
};

// ThreadSanitizer runs a thread of its own in every process it instruments.
// g++ names it with __SANITIZE_THREAD__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

TEST_F(ListenReceipts, OwnerAndTrustedSendersGetOneReceiptEachOthersNone) {
  start_listen({"--receipt", "DONE"});
  push("ou_own", "om_own");
  push("ou_con", "om_con");
  push("ou_ext", "om_ext");
  push("ou_nobody", "om_nobody");
  push("ou_tru", "om_tru");
  push("ou_own", "om_own");  // delivered twice, stored once
  ASSERT_TRUE(wait_for("acks=6")) << listen_->err();
  ASSERT_TRUE(wait_for("reactions=2")) << listen_->err();
  std::this_thread::sleep_for(1s);  // a third would have come by now
  EXPECT_EQ(reacted(), (std::vector<std::string>{"om_own DONE", "om_tru DONE"}));
  EXPECT_EQ(counter("reactions"), 2);
  EXPECT_EQ(reaction_requests("om_own"), 1u);
  // Still two threads: the receipts are a task on the store's.
  const auto tasks = std::distance(
      std::filesystem::directory_iterator(fmt::format("/proc/{}/task", listen_->pid())),
      std::filesystem::directory_iterator());
  EXPECT_EQ(tasks, 2 + kSanitizerThreads);
}

TEST_F(ListenReceipts, OffByDefaultAndTakenFromTheEnvFileSetting) {
  start_listen({});
  push("ou_own", "om_1");
  ASSERT_TRUE(wait_for("acks=1"));
  ASSERT_TRUE(eventually([&] { return is_stored("om_1"); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reaction_requests("om_1"), 0u);
  listen_->signal(SIGKILL);
  listen_->wait(5s);

  // Through the fleet's env file, as a service would have it.
  const auto env_file = dir_.write("fleet.env", "LARK_RECEIPT=OK\n");
  dir_.write("fleet/config/secrets.json", json{{"env_file", env_file.string()}}.dump());
  listen_ = testkit::start_orvex({"listen", "--quiet"}, env_, dir_ / "listen2");
  ASSERT_TRUE(wait_for("ws_connections=2")) << listen_->err();
  push("ou_own", "om_2");
  ASSERT_TRUE(wait_for("reactions=1")) << listen_->err();
  EXPECT_EQ(reacted(), std::vector<std::string>{"om_2 OK"});
}

TEST_F(ListenReceipts, AMistypedReceiptStartsNothing) {
  const auto flagged = run({"listen", "--receipt", "THUMBSUPP"});
  EXPECT_EQ(flagged.code, 1);
  EXPECT_EQ(flagged.err,
            "orvex-lark: --receipt: unknown emoji type \"THUMBSUPP\" — did you mean THUMBSUP?\n");
  env_.set("LARK_RECEIPT", "0K");
  const auto set = run({"listen"});
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err, "orvex-lark: LARK_RECEIPT: unknown emoji type \"0K\" — did you mean OK?\n");
  EXPECT_EQ(counter("requests"), 0);
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

// A receipt is sent only for a committed row: while the store is locked the
// message is neither acknowledged nor reacted to; once written, both.
TEST_F(ListenReceipts, AReceiptComesOnlyAfterTheCommit) {
  start_listen({"--receipt", "OK"});
  auto blocker = store();
  ASSERT_TRUE(blocker.execute("BEGIN EXCLUSIVE").ok());
  push("ou_own", "om_locked");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counter("acks"), 0);
  EXPECT_EQ(reaction_requests("om_locked"), 0u) << "a receipt for a row not committed";
  ASSERT_TRUE(blocker.execute("COMMIT").ok());
  ASSERT_TRUE(wait_for("reactions=1", 15000)) << listen_->err();
  EXPECT_TRUE(is_stored("om_locked"));
  EXPECT_TRUE(wait_for("acks=1"));
}

// A reaction whose answer never comes holds up neither the acknowledgements
// nor the storing of what follows, nor the stop.
TEST_F(ListenReceipts, AStalledReactionHoldsBackNoAcknowledgement) {
  control("POST", "/script", {{"endpoint", "reaction"}, {"times", 1}, {"stall_after", 0}});
  start_listen({"--receipt", "OK"});
  push("ou_own", "om_1");
  ASSERT_TRUE(wait_for("stalls=1")) << listen_->err();
  push("ou_own", "om_2");
  push("ou_tru", "om_3");
  // The stalled answer is given 30 s; these come long before it.
  ASSERT_TRUE(wait_for("acks=3", 10000)) << listen_->err();
  EXPECT_TRUE(eventually([&] { return is_stored("om_2") && is_stored("om_3"); }));
  EXPECT_EQ(reaction_requests("om_2"), 0u);  // waiting behind the stalled one
  listen_->signal(SIGTERM);
  EXPECT_EQ(listen_->wait(10s), 0) << listen_->err();
}

TEST_F(ListenReceipts, AFailedReceiptIsLoggedOnceAndARateLimitedOneWaitsItsTurn) {
  control("POST", "/script",
          {{"endpoint", "reaction"},
           {"times", 1},
           {"code", 231002},
           {"msg", "The operator has no permission to react on the specific message."}});
  control("POST", "/script",
          {{"endpoint", "reaction"},
           {"times", 1},
           {"status", 429},
           {"code", 99991400},
           {"msg", "request trigger frequency limit"},
           {"headers", {{"x-ogw-ratelimit-reset", "1"}}}});
  start_listen({"--receipt", "OK"});
  push("ou_own", "om_refused");
  push("ou_own", "om_limited");
  ASSERT_TRUE(wait_for("reactions=1", 10000)) << listen_->err();
  EXPECT_EQ(reacted(), std::vector<std::string>{"om_limited OK"});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reaction_requests("om_refused"), 1u);  // never tried again
  EXPECT_EQ(reaction_requests("om_limited"), 2u);  // after the wait it asked for
  const std::string warning =
      "[WARN orvex_lark] receipt OK on om_refused not sent: rejected by the platform: the app "
      "cannot reach om_refused (231002): The operator has no permission to react on the "
      "specific message. — is the app in that chat, with the bot capability?\n";
  const auto err = listen_->err();
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find("receipt"), err.rfind("receipt")) << err;  // once, and nothing for the other
}

}  // namespace
}  // namespace cli
