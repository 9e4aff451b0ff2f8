// Server certificates that neither the built-in roots nor the extra CA file
// vouch for: one from another CA, one for another host name and one that has
// expired. Each verb that talks to the platform refuses them and says which
// problem it found; listen keeps retrying and never opens a WebSocket, fetch
// leaves no file behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testkit/platform_fixture.h"
#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::eventually;
using testkit::Platform;

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct BadCertificate {
  const char* mode;  // what the stand-in presents
  const char* why;   // what the verifier says of it
};

const BadCertificate kBadCertificates[] = {
    {"untrusted-ca", "unable to get local issuer certificate"},
    {"wrong-host", "IP address mismatch"},
    {"expired", "certificate has expired"},
};

void PrintTo(const BadCertificate& bad, std::ostream* out) {
  *out << bad.mode;
}

std::string name_of(const ::testing::TestParamInfo<BadCertificate>& info) {
  std::string name = info.param.mode;
  std::erase(name, '-');
  return name;
}

// The stand-in presents the bad certificate on its one HTTPS and WSS port.
class OverBadTls : public Platform, public ::testing::WithParamInterface<BadCertificate> {
 protected:
  std::vector<std::string> standin_args() const override { return {"--tls", GetParam().mode}; }

  std::string refusal(std::string_view what) const {
    return std::string(what) + ": TLS handshake: certificate verify failed: " + GetParam().why;
  }
};

using SendOverBadTls = OverBadTls;

TEST_P(SendOverBadTls, IsRefusedWithTheProblemNamed) {
  const auto r = run({"send", "ou_a1", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("orvex-lark: transport: " + refusal("tenant token") + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(counter("requests"), 0);
  EXPECT_GE(counter("tls_failures"), 1);
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

using StatusOverBadTls = OverBadTls;

TEST_P(StatusOverBadTls, IsNotReadyWithTheProblemAsDetail) {
  const auto text = run({"status"});
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(
      text.out.find("gateway  NOT READY\n         transport: " + refusal("tenant token") + "\n"),
      std::string::npos)
      << text.out;
  EXPECT_EQ(text.err, "");

  const auto as_json = run({"status", "--json"});
  EXPECT_EQ(as_json.code, 1);
  const auto doc = ordered_json::parse(as_json.out, nullptr, false);
  EXPECT_EQ(doc["ready"], false) << as_json.out;
  EXPECT_EQ(doc["detail"], "transport: " + refusal("tenant token"));
  EXPECT_EQ(counter("requests"), 0);
}

using FetchOverBadTls = OverBadTls;

TEST_P(FetchOverBadTls, IsRefusedWithTheProblemNamedAndWritesNothing) {
  {
    auto db = store();
    channel::Inbound message;
    message.body = channel::Text{"[image img_v3_k]"};
    message.from.id = "ou_a1";
    message.platform_id = "om_1";
    message.type = "image";
    message.attachments = {{"image", "img_v3_k", std::nullopt}};
    const auto stored = store::store_message(db, message);
    ASSERT_TRUE(stored.ok() && *stored);
  }
  const auto r = run({"fetch", "om_1", "img_v3_k"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvex-lark: transport: " + refusal("tenant token") + "\n");
  EXPECT_EQ(counter("requests"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(home() / "var/lark/files"));
}

// A listen in the background, killed at the end of the test.
class BackgroundListen {
 protected:
  ~BackgroundListen() {
    if (listen_) {
      listen_->signal(SIGKILL);
      listen_->wait(5s);
    }
  }

  void start_listen(const testkit::Env& env, const std::filesystem::path& dir) {
    listen_ = testkit::start_orvex({"listen"}, env, dir / "listen");
    ASSERT_TRUE(listen_->started());
  }

  bool logged(const std::string& line) const {
    return eventually([&] { return listen_->err().find(line) != std::string::npos; }, 10s);
  }

  std::unique_ptr<testkit::Background> listen_;
};

// Listen treats a refused certificate like any other transport failure: it
// keeps running, logs each failed attempt with the problem, backs off, and
// never gets as far as a WebSocket.
class ListenOverBadTls : public OverBadTls, public BackgroundListen {};

TEST_P(ListenOverBadTls, RetriesTheGatewayWithBackOffAndNeverConnects) {
  start_listen(env_, dir_.path());
  // connect's own attempt, then the socket task's at once, after 1 s and
  // after 2 s more.
  ASSERT_TRUE(wait_for("tls_failures=4", 10000)) << listen_->err();
  const std::string gateway = "transport: " + refusal("ws endpoint");
  EXPECT_TRUE(logged("[WARN lark::ws] first bootstrap failed (" + gateway +
                     "); the socket task will retry\n"))
      << listen_->err();
  for (const char* wait : {"1s", "2s", "4s"}) {
    EXPECT_TRUE(
        logged("[WARN lark::ws] bootstrap failed: " + gateway + "; retrying in " + wait + "\n"))
        << wait << "\n"
        << listen_->err();
  }
  EXPECT_FALSE(listen_->wait(0ms).has_value()) << "listen ended:\n" << listen_->err();
  EXPECT_EQ(counter("requests"), 0);
  EXPECT_EQ(counter("ws_connections"), 0);
}

// The gateway is sound, but the WebSocket URL it hands out leads to a second
// stand-in presenting the bad certificate.
class ListenToBadWebSocket : public Platform,
                             public BackgroundListen,
                             public ::testing::WithParamInterface<BadCertificate> {};

TEST_P(ListenToBadWebSocket, RefusesTheServerAndRetries) {
  testkit::StandinOptions options;
  options.args = {"--tls", GetParam().mode};
  options.cert_dir = standin_->cert_dir();  // the same CA, which the product trusts
  auto started = testkit::StandinProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string url =
      "wss://127.0.0.1:" + std::to_string(started->https_port()) + "/ws?service_id=1";
  control("POST", "/script", {{"endpoint", "gateway"}, {"patch", {{"data", {{"URL", url}}}}}});

  start_listen(env_, dir_.path());
  ASSERT_TRUE(
      logged("[WARN lark::ws] connect failed: websocket handshake: certificate verify "
             "failed: " +
             std::string(GetParam().why) + "; retrying in 2s\n"))
      << listen_->err();
  EXPECT_FALSE(listen_->wait(0ms).has_value()) << "listen ended:\n" << listen_->err();
  EXPECT_GE(counter("requests"), 2);  // the gateway, asked again after each failure
  EXPECT_EQ(counter("ws_connections"), 0);
  const auto other = started->control("GET", "/counters");
  EXPECT_GE(other.json["tls_failures"].get<int>(), 2) << other.body;
  EXPECT_EQ(other.json["ws_connections"], 0);
}

INSTANTIATE_TEST_SUITE_P(Certificates, SendOverBadTls, ::testing::ValuesIn(kBadCertificates),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Certificates, FetchOverBadTls, ::testing::ValuesIn(kBadCertificates),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Certificates, StatusOverBadTls, ::testing::ValuesIn(kBadCertificates),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Certificates, ListenOverBadTls, ::testing::ValuesIn(kBadCertificates),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Certificates, ListenToBadWebSocket, ::testing::ValuesIn(kBadCertificates),
                         name_of);

}  // namespace
}  // namespace cli
