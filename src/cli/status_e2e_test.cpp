// The status verb against the stand-in, and the credential lookup with a
// fake secrets tool in a temporary home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/listen_lock.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using testkit::eventually;
using testkit::Platform;

using nlohmann::ordered_json;
using namespace std::chrono_literals;

class Status : public Platform {
 protected:
  // A secrets tool that answers `get <key>` from the given table; any other
  // key exits 1.
  void install_secrets_tool(const std::map<std::string, std::string>& answers) const {
    std::string script = "#!/bin/sh\n[ \"$1\" = get ] || exit 2\ncase \"$2\" in\n";
    for (const auto& [key, value] : answers) {
      script += "  " + key + ") printf '%s\\n' '" + value + "' ;;\n";
    }
    script += "  *) exit 1 ;;\nesac\n";
    const auto tool = dir_.write("user/.local/bin/secrets", script);
    ::chmod(tool.c_str(), 0755);
  }
};

TEST_F(Status, ReadyWithCredentialsFromTheEnvironment) {
  write_allow(R"({"senders":{"ou_b":{"role":"Trusted"},"ou_a":{"role":"owner","name":"Ann"}}})");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "endpoint feishu (" + standin_->base_url() +
                       ")\n"
                       "app id   present (from env:LARK_APP_ID, 20 chars)\n"
                       "secret   present (from env:LARK_APP_SECRET, 17 chars)\n"
                       "gateway  reachable\n"
                       "listen   not running\n"
                       "home     " +
                       home().string() +
                       "\n"
                       "allow    owner     ou_a                                 Ann\n"
                       "allow    trusted   ou_b                                 —\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(requests("/open-apis/auth/v3/tenant_access_token/internal").size(), 1u);
  expect_no_secrets(r.out, "status output");
}

TEST_F(Status, JsonNamesSourcesAndLengthsNeverValues) {
  env_.set("LARK_APP_SECRET", "s\u00E9cret");  // 6 characters, 7 bytes
  control("POST", "/apps", {{"app_id", kAppId}, {"app_secret", "s\u00E9cret"}});
  const auto r = run({"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const ordered_json want{
      {"ready", true},
      {"detail", "app cli_e2e0a7b3c9d2f001 can authenticate"},
      {"endpoint", "feishu"},
      {"credentials",
       {{{"name", "lark-app-id"}, {"source", "env:LARK_APP_ID"}, {"length", 20}},
        {{"name", "lark-app-secret"}, {"source", "env:LARK_APP_SECRET"}, {"length", 7}}}},
      {"allowed", ordered_json::array()},
      {"store", (home() / "var/lark/messages.db").string()},
      {"listen",
       {{"running", false},
        {"pid", nullptr},
        {"started_at", nullptr},
        {"link", nullptr},
        {"reason", nullptr},
        {"link_since", nullptr},
        {"last_frame_at", nullptr},
        {"last_event_at", nullptr},
        {"events_stored", nullptr},
        {"stale", false}}},
      {"catch_up", nullptr},
      {"home", home().string()}};
  EXPECT_EQ(r.out, want.dump() + "\n");
  EXPECT_EQ(r.out.find("s\u00E9cret"), std::string::npos);
}

TEST_F(Status, MissingCredentialsAreReportedWithoutAnyRequest) {
  env_.unset("LARK_APP_ID").unset("LARK_APP_SECRET");
  write_allow(R"({"senders":{"ou_a":{"role":"contact"}}})");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "endpoint feishu (" + standin_->base_url() +
                       ")\n"
                       "app id   NOT SET\n"
                       "secret   NOT SET\n"
                       "gateway  NOT READY\n"
                       "         no app id ($LARK_APP_ID or secrets `lark-app-id`)\n"
                       "listen   not running\n"
                       "home     " +
                       home().string() +
                       "\n"
                       "allow    contact   ou_a                                 —\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(counter("requests"), 0);

  env_.set("LARK_APP_ID", kAppId);
  const auto json = ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(json["detail"], "no app secret ($LARK_APP_SECRET or secrets `lark-app-secret`)");
  EXPECT_EQ(json["credentials"][1]["source"], "missing");
  EXPECT_EQ(json["credentials"][1]["length"], 0);
}

TEST_F(Status, AListThatIsNotUtf8IsShownAsAnError) {
  write_allow("{\"senders\":{\"ou_a\":{\"role\":\"owner\",\"name\":\"\xFF\"}}}");
  const auto r = run({"status"});
  EXPECT_EQ(r.err, "[WARN orvex_lark] " + allow_file().string() +
                       " is unreadable (not UTF-8) — refusing everybody\n");
  EXPECT_TRUE(r.out.ends_with("allow    (empty — nobody may reach the fleet over Lark)\n"))
      << r.out;
}

TEST_F(Status, RefusedTokenIsNotReady) {
  env_.set("LARK_APP_SECRET", "wrong");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("gateway  NOT READY\n         auth: tenant token refused (10014): "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("allow    (empty — nobody may reach the fleet over Lark)\n"),
            std::string::npos);
}

TEST_F(Status, UnknownEndpointHasNoEndpointLine) {
  env_.set("LARK_ENDPOINT", "mars\tbase");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("app id   present (from env:LARK_APP_ID, 20 chars)\n", 0), 0u) << r.out;
  EXPECT_NE(
      r.out.find("         unknown endpoint \"mars\\tbase\" — expected `feishu` (open.feishu.cn) "
                 "or `lark` (open.larksuite.com)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(ordered_json::parse(run({"status", "--json"}).out)["endpoint"], "?");
  EXPECT_EQ(counter("requests"), 0);
}

TEST_F(Status, LarkEndpointAndBadBaseUrls) {
  env_.set("LARK_ENDPOINT", " International ");
  EXPECT_EQ(run({"status"}).out.rfind("endpoint lark (" + standin_->base_url() + ")\n", 0), 0u);

  for (const char* bad :
       {"http://127.0.0.1:1", "https://127.0.0.1:1/", "https://h/path", "https://"}) {
    env_.set("LARK_BASE_URL", bad);
    const auto r = run({"status"});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_NE(r.out.find("is not an https:// origin"), std::string::npos) << bad << ": " << r.out;
    env_.set("LARK_BASE_URL", standin_->base_url());
    env_.set("LARK_ENDPOINT", "lark");
  }
  env_.set("LARK_EXTRA_CA_FILE", (dir_ / "missing.pem").string());
  EXPECT_NE(run({"status"}).out.find("LARK_EXTRA_CA_FILE"), std::string::npos);
  dir_.write("empty.pem", "no certificates here\n");
  env_.set("LARK_EXTRA_CA_FILE", (dir_ / "empty.pem").string());
  EXPECT_NE(run({"status"}).out.find("holds no PEM certificate"), std::string::npos);
}

TEST_F(Status, SecretsToolFillsWhatTheEnvironmentLacks) {
  env_.unset("LARK_APP_ID").set("LARK_APP_SECRET", "   ");  // blank counts as unset
  // The first app-id key fails, the second answers; the secret comes from its first key.
  install_secrets_tool(
      {{"LARK_APP_ID", std::string(kAppId)}, {"lark-app-secret", std::string(kSecret)}});
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("app id   present (from secrets:LARK_APP_ID, 20 chars)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("secret   present (from secrets:lark-app-secret, 17 chars)\n"),
            std::string::npos)
      << r.out;

  env_.set("LARK_APP_ID", "  " + std::string(kAppId) + " ");  // trimmed, and the environment wins
  EXPECT_NE(run({"status"}).out.find("app id   present (from env:LARK_APP_ID, 20 chars)\n"),
            std::string::npos);
}

// The listen line and object: the lock tells whether a listen runs, its
// record in the store what it last heard.
class StatusOfListen : public Status {
 protected:
  void TearDown() override {
    if (listen_) listen_->signal(SIGKILL);
  }

  void put_record(const ordered_json& record) {
    auto db = store();
    auto put = db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('listen_state', ?1)");
    ASSERT_TRUE(put.ok() && put->bind_text(1, record.dump()).ok() && put->run().ok());
  }

  ordered_json listen_json() {
    const auto r = run({"status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return ordered_json::parse(r.out, nullptr, false)["listen"];
  }

  std::string listen_line() {
    const auto r = run({"status"});
    const auto start = r.out.find("\nlisten   ");
    if (start == std::string::npos) return "";
    return r.out.substr(start + 10, r.out.find('\n', start + 1) - start - 10);
  }

  std::unique_ptr<testkit::Background> listen_;
};

TEST_F(StatusOfListen, ARunningListenIsConnectedAndHearsFramesAndMessages) {
  listen_ = testkit::start_orvex({"listen", "--quiet"}, env_, dir_ / "listen");
  ASSERT_TRUE(wait_for("ws_connections=1&pongs=1")) << listen_->err();
  control("POST", "/push/message", {{"text", "hello"}, {"sender", "ou_a"}});
  ordered_json seen;
  ASSERT_TRUE(eventually([&] {
    seen = listen_json();
    return seen["events_stored"] == 1 && !seen["last_frame_at"].is_null();
  })) << seen.dump();
  EXPECT_EQ(seen["running"], true);
  EXPECT_EQ(seen["pid"], listen_->pid());
  EXPECT_EQ(seen["link"], "connected");
  EXPECT_EQ(seen["reason"], nullptr);
  EXPECT_EQ(seen["stale"], false);
  const auto now = static_cast<std::int64_t>(store::now_secs());
  for (const char* time : {"started_at", "link_since", "last_frame_at", "last_event_at"}) {
    EXPECT_LE(seen[time].get<std::int64_t>(), now) << time;
    EXPECT_GE(seen[time].get<std::int64_t>(), now - 60) << time;
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : seen.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "pid", "started_at", "link", "reason",
                                            "link_since", "last_frame_at", "last_event_at",
                                            "events_stored", "stale"}));

  const std::string line = listen_line();
  EXPECT_EQ(line.rfind("connected ", 0), 0u) << line;
  EXPECT_NE(line.find(", last frame "), std::string::npos) << line;
  EXPECT_NE(line.find(", last message "), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format(" (pid {})", listen_->pid())), std::string::npos) << line;

  // Killed without a word: the lock goes with it, whatever the record says.
  listen_->signal(SIGKILL);
  listen_->wait(5s);
  EXPECT_EQ(listen_line(), "not running");
  EXPECT_EQ(listen_json()["running"], false);
}

TEST_F(StatusOfListen, AListenThatHearsNothingIsStale) {
  // This test process plays a listen that holds the lock but whose last
  // frame is nine minutes old.
  auto lock = ListenLock::acquire(home() / kListenLockFile);
  ASSERT_TRUE(lock.ok()) << lock.error();
  const auto now = static_cast<std::int64_t>(store::now_secs());
  put_record({{"pid", ::getpid()},
              {"started_at", now - 3600},
              {"link", "connected"},
              {"reason", ""},
              {"link_since", now - 3000},
              {"last_frame_at", now - 9 * 60},
              {"last_event_at", nullptr},
              {"events_stored", 0}});
  EXPECT_EQ(listen_line().rfind("stale: no frame for 9m, connected ", 0), 0u) << listen_line();
  const auto seen = listen_json();
  EXPECT_EQ(seen["running"], true);
  EXPECT_EQ(seen["stale"], true);
  EXPECT_EQ(seen["pid"], ::getpid());
  EXPECT_EQ(seen["last_event_at"], nullptr);

  // Heard four seconds ago: not stale.
  put_record({{"pid", ::getpid()},
              {"started_at", now - 3600},
              {"link", "reconnecting"},
              {"reason", "read: end of stream"},
              {"link_since", now - 40},
              {"last_frame_at", now - 4},
              {"last_event_at", now - 180},
              {"events_stored", 3}});
  const std::string line = listen_line();
  EXPECT_EQ(line.rfind("reconnecting ", 0), 0u) << line;
  EXPECT_NE(line.find(": read: end of stream, last frame "), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format(" (pid {})", ::getpid())), std::string::npos) << line;
  EXPECT_EQ(listen_json()["reason"], "read: end of stream");
  EXPECT_EQ(listen_json()["stale"], false);
}

TEST_F(StatusOfListen, ARecordWithoutALockHolderIsNotRunning) {
  const auto now = static_cast<std::int64_t>(store::now_secs());
  put_record({{"pid", ::getpid()},
              {"started_at", now},
              {"link", "connected"},
              {"reason", ""},
              {"link_since", now},
              {"last_frame_at", now},
              {"last_event_at", now},
              {"events_stored", 1}});
  EXPECT_EQ(listen_line(), "not running");
  EXPECT_EQ(listen_json()["running"], false);
  EXPECT_EQ(listen_json()["pid"], nullptr);
}

TEST_F(Status, SendNamesTheMissingCredential) {
  env_.unset("LARK_APP_ID");
  auto r = run({"send", "ou_a", "x"});
  EXPECT_EQ(
      r.err,
      "disclosure prepended (first contact in 24h)\norvex-lark: no app id — set LARK_APP_ID or "
      "store `lark-app-id` (create a self-built app in the developer console; see "
      "src/cli/README.md)\n");
  env_.set("LARK_APP_ID", kAppId).unset("LARK_APP_SECRET");
  r = run({"send", "ou_a", "x"});
  EXPECT_NE(
      r.err.find("orvex-lark: no app secret — set LARK_APP_SECRET or store `lark-app-secret`\n"),
      std::string::npos);
  EXPECT_EQ(counter("requests"), 0);
}

}  // namespace
}  // namespace cli
