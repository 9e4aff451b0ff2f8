// Secret hygiene: every verb, at the most verbose log level, against the
// stand-in, when things go well and when they fail, keeps the app secret and
// every tenant token the stand-in issued out of its standard output, its
// standard error and every file under the fleet home, down to the bytes of
// the message store and its write-ahead log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "testkit/platform_fixture.h"
#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::eventually;
using testkit::Platform;
using testkit::read_text;

using nlohmann::json;
using namespace std::chrono_literals;

class SecretHygiene : public Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    env_.set("ORVEX_LARK_LOG", "trace");
  }

  void TearDown() override {
    if (listen_) {
      listen_->signal(SIGKILL);
      listen_->wait(5s);
    }
  }

  // Runs a verb and keeps what it printed for the scans.
  base::ProcessResult verb(const Args& args) {
    auto r = run(args);
    std::string label;
    for (const auto& arg : args)
      label += arg + " ";
    printed_.push_back({label, r.out + r.err});
    return r;
  }

  void start_listen() {
    listen_ = testkit::start_orvex({"listen"}, env_, dir_ / "listen");
    ASSERT_TRUE(listen_->started());
  }

  // Every file under the fleet home, as bytes, by path.
  std::vector<std::pair<std::string, std::string>> home_files() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
      if (entry.is_regular_file()) files.emplace_back(entry.path(), read_text(entry.path()));
    }
    return files;
  }

  // The scan: nothing printed so far and no file under the home holds the
  // app secret, another secret that was tried, or any token issued so far.
  void expect_clean(const std::vector<std::string>& other_secrets = {}) const {
    std::vector<std::pair<std::string, std::string>> places = printed_;
    if (listen_) places.push_back({"listen's output", listen_->out() + listen_->err()});
    for (auto& file : home_files())
      places.push_back(std::move(file));
    for (const auto& [where, bytes] : places) {
      expect_no_secrets(bytes, where);
      for (const auto& secret : other_secrets)
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << where;
    }
  }

  // The app secret really went to the platform: the scans look for
  // something the program held.
  void expect_secret_was_used() const {
    const auto tokens = requests("/open-apis/auth/v3/tenant_access_token/internal");
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens[0]["body"]["app_secret"], kSecret);
  }

  std::vector<std::pair<std::string, std::string>> printed_;
  std::unique_ptr<testkit::Background> listen_;
};

TEST_F(SecretHygiene, EveryVerbThatSucceedsLeavesNoSecretBehind) {
  for (const Args& args : std::vector<Args>{
           {"status"},
           {"status", "--json"},
           {"allow", "add", "ou_ann", "--role", "owner", "--name", "Ann"},
           {"allow", "add", "ou_bob", "--role", "trusted"},
           {"allow", "add", "ou_cy", "--role", "contact"},
           {"allow", "list"},
           {"allow", "rm", "ou_cy"},
           {"send", "ou_ann", "hello from the fleet"},
           {"send", "oc_team", "second send, second process"},
       }) {
    const auto r = verb(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  expect_secret_was_used();
  EXPECT_GE(issued_tokens().size(), 4u);  // one per status and send process

  start_listen();
  ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  for (const char* sender : {"ou_ann", "ou_bob", "ou_stranger"}) {
    control("POST", "/push/message",
            {{"text", std::string("marker text from ") + sender}, {"sender", sender}});
  }
  control("POST", "/push/message", {{"text", "split into parts"}, {"split", 3}});
  ASSERT_TRUE(wait_for("acks=4")) << listen_->err();  // one per event, split or not
  ASSERT_TRUE(eventually([&] {
    return listen_->err().find("split into parts") != std::string::npos;
  })) << listen_->err();

  for (const Args& args : std::vector<Args>{
           {"recent"},
           {"recent", "--all", "--json"},
           {"recent", "--allowed"},
           {"inbox", "--json", "--peek", "--all-roles"},
           {"inbox", "--json"},
           {"status", "--json"},
       }) {
    const auto r = verb(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  EXPECT_NE(printed_.back().second.find("\"ready\":true"), std::string::npos);

  // With listen still holding the store open, its write-ahead log is there,
  // and the scan reads the messages in the store's bytes.
  EXPECT_TRUE(std::filesystem::exists(store_file().string() + "-wal"));
  std::string store_bytes;
  for (const auto& [path, bytes] : home_files()) {
    if (path.starts_with(store_file().string())) store_bytes += bytes;
  }
  EXPECT_NE(store_bytes.find("marker text from ou_stranger"), std::string::npos);
  expect_clean();

  listen_->signal(SIGTERM);
  ASSERT_TRUE(listen_->wait(10s).has_value());
  for (const Args& args : std::vector<Args>{{}, {"help"}, {"-h"}, {"--help"}, {"--describe"}}) {
    EXPECT_EQ(verb(args).code, 0);
  }
  for (const Args& args : std::vector<Args>{{"nonsense"}, {"send", "ou_ann"}, {"allow", "rm"}}) {
    EXPECT_EQ(verb(args).code, 1);
  }
  expect_clean();
}

TEST_F(SecretHygiene, FailuresLeaveNoSecretBehind) {
  ASSERT_EQ(verb({"send", "ou_ann", "accepted first"}).code, 0);
  expect_secret_was_used();

  // The token exchange refused, by script and for a wrong secret.
  control("POST", "/script",
          {{"endpoint", "token"}, {"times", 2}, {"code", 10014}, {"msg", "app secret invalid"}});
  EXPECT_EQ(verb({"status"}).code, 1);
  EXPECT_EQ(verb({"send", "ou_ann", "refused token"}).code, 1);
  const std::string wrong = "WrOnG-secret-41d2e8";
  env_.set("LARK_APP_SECRET", wrong);
  EXPECT_EQ(verb({"status", "--json"}).code, 1);
  EXPECT_EQ(verb({"send", "ou_ann", "wrong secret"}).code, 1);
  env_.set("LARK_APP_SECRET", kSecret);

  // Sends refused with a token in hand: the token itself refused, and the
  // message refused.
  for (const int code : {99991663, 230013}) {
    control("POST", "/script",
            {{"endpoint", "send"}, {"times", 1}, {"code", code}, {"msg", "refused"}});
    EXPECT_EQ(verb({"send", "ou_ann", "refused send"}).code, 1);
  }
  // An answer that is not JSON at all.
  control("POST", "/script",
          {{"endpoint", "send"}, {"times", 1}, {"status", 502}, {"raw", "<html>502</html>"}});
  EXPECT_EQ(verb({"send", "ou_ann", "bad gateway"}).code, 1);
  EXPECT_GE(issued_tokens().size(), 4u);

  // The gateway refusing the credentials ends listen.
  control("POST", "/script", {{"endpoint", "gateway"}, {"code", 10014}, {"msg", "bad secret"}});
  start_listen();
  EXPECT_EQ(listen_->wait(10s), 1);
  EXPECT_NE(listen_->err().find("the gateway refused these credentials"), std::string::npos);

  expect_clean({wrong});
}

}  // namespace
}  // namespace cli
