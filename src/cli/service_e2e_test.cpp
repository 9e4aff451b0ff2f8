// `listen` as a service, on the real binary against the stand-in: one per
// fleet home, every request naming the client, passing gateway faults
// outlived, and a fake service manager told what systemd would be.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

#include <functional>
#include <set>

#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using testkit::eventually;
using testkit::Platform;

using nlohmann::json;
using namespace std::chrono_literals;

class Service : public Platform {
 protected:
  // A failed ASSERT returns from a test at once and leaves its listen running, so the kill is done
  // here. SIGKILL cannot be caught, so it also ends a listen that sits in a retry wait.
  void TearDown() override {
    if (listen_) listen_->signal(SIGKILL);
  }

  void start_listen() {
    listen_ = testkit::start_orvex({"listen", "--quiet"}, env_, dir_ / "listen");
    ASSERT_TRUE(listen_->started());
  }

  std::unique_ptr<testkit::Background> listen_;
};

TEST_F(Service, ASecondListenIsRefusedAtOnceNamingThePidOfTheFirst) {
  start_listen();
  ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  const auto second = run({"listen"});
  EXPECT_EQ(second.code, 1);
  // The whole of stderr is compared, so one extra line fails the test. The pid expected is that of
  // the process started above, not one read back from the lock file.
  EXPECT_EQ(second.err, fmt::format("orvex-lark: another listen is already running for this fleet "
                                    "home (pid {} holds {}); stop it first, or leave it running: "
                                    "one is enough\n",
                                    listen_->pid(), (home() / "var/lark/listen.lock").string()));
  EXPECT_EQ(requests("/callback/ws/endpoint").size(), 1u);  // the second never asked
  EXPECT_EQ(counter("ws_connections"), 1);

  // Once the first has gone, the next one starts.
  listen_->signal(SIGTERM);
  // The exit must be awaited: a listen started while the first still holds the lock would be
  // refused.
  ASSERT_EQ(listen_->wait(10s), 0) << listen_->err();
  start_listen();
  // The counter adds up over both processes: one connection from the first listen and one from
  // this one make 2, though the first is closed.
  EXPECT_TRUE(wait_for("ws_connections=2")) << listen_->err();
}

TEST_F(Service, EveryRequestNamesTheClientAndItsVersion) {
  start_listen();
  ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  ASSERT_EQ(run({"send", "ou_a", "hello"}).code, 0);
  ASSERT_EQ(run({"status"}).code, 0);

  const auto all = control("GET", "/requests")["requests"];
  // A set, so that a path requested by several verbs counts once and cannot make up for a kind of
  // request that never came.
  std::set<std::string> paths;
  for (const auto& request : all) {
    paths.insert(request["path"].get<std::string>());
    // A request without the header yields the empty default and fails the comparison with its
    // dump, rather than throwing.
    EXPECT_EQ(request["headers"].value("user-agent", ""), "orvex-lark/" ORVEX_VERSION)
        << request.dump();
  }
  // The gateway, the WebSocket upgrade, the token and the message itself.
  EXPECT_GE(paths.size(), 4u) << all.dump();
}

// Each answer below is the gateway's passing trouble, not a refusal: listen
// goes on and connects on the next request.
TEST_F(Service, ListenOutlivesEachPassingGatewayFault) {
  struct Case {
    json script;
    // How the logged reason begins; the closing parenthesis is not part of the match, so more text
    // may follow it.
    std::string logged;
  };
  // Five ways to fail: an HTTP error, a body that is not JSON, JSON without a code, a code of the
  // wrong type and a non-zero code. The fourth sends "0" as a string, which must not be read as
  // the number 0.
  const Case cases[] = {
      {{{"status", 503}, {"code", 500}, {"msg", "internal error"}},
       "transport: ws endpoint answered 503 Service Unavailable (500): internal error"},
      {{{"status", 200}, {"raw", "<html>maintenance</html>"}},
       "transport: ws endpoint answered 200 OK with a body that is not JSON"},
      {{{"json", {{"msg", "no code"}}}}, "transport: gateway answered without an integer code"},
      {{{"code", "0"}}, "transport: gateway answered without an integer code"},
      {{{"code", 1}, {"msg", "system busy"}}, "transport: gateway busy (1): system busy"},
  };
  // Connections add up over the cases, since each one ends connected: the third case waits for
  // ws_connections=3.
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    json script = c.script;
    script["endpoint"] = "gateway";
    // The fault answers one request only, so the retry gets through. It is posted before listen
    // starts, or the first request could miss it.
    script["times"] = 1;
    control("POST", "/script", script);
    start_listen();
    ++connections;
    ASSERT_TRUE(wait_for(fmt::format("ws_connections={}", connections))) << listen_->err();
    // No exit status yet means the process that met the fault is the one that connected, without a
    // restart.
    EXPECT_EQ(listen_->wait(0ms), std::nullopt);
    // The connection alone would not prove that the fault was met; the log line does.
    EXPECT_NE(listen_->err().find("first bootstrap failed (" + c.logged), std::string::npos)
        << listen_->err();
    listen_->signal(SIGTERM);
    ASSERT_EQ(listen_->wait(10s), 0) << listen_->err();
  }
}

TEST_F(Service, AtTheConnectionLimitListenWaitsHalfAMinuteAndSaysWhy) {
  control("POST", "/script",
          {{"endpoint", "gateway"},
           {"code", 1000040350},
           {"msg", "the app has reached the connection limit"}});
  start_listen();
  const std::string warning =
      "[WARN lark::ws] first bootstrap failed (transport: the app already holds the platform's "
      "maximum of long connections (1000040350): the app has reached the connection limit); "
      "another listen is probably running for this app; the socket task will retry in 30s";
  // This listen never connects, so the test waits for the warning instead of a connection count.
  ASSERT_TRUE(eventually([&] { return listen_->err().find(warning) != std::string::npos; }))
      << listen_->err();
  // Long enough for a quick retry to show up as a second request, without sitting out the full 30
  // s.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(requests("/callback/ws/endpoint").size(), 1u) << "asked again without waiting";
  EXPECT_EQ(listen_->wait(0ms), std::nullopt);  // still running, waiting
}

TEST_F(Service, AtTheConnectionLimitAfterALostConnectionListenWaitsHalfAMinuteToo) {
  start_listen();
  // The first connection must be up before the limit is scripted, or the first bootstrap would
  // meet it and log the other wording.
  ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  control("POST", "/script",
          {{"endpoint", "gateway"},
           {"code", 1000040350},
           {"msg", "the app has reached the connection limit"}});
  // Closed only after the script is in place, so that the reconnect is what runs into the limit.
  control("POST", "/connections/close", nlohmann::json::object());
  const std::string warning =
      "[WARN lark::ws] bootstrap failed: transport: the app already holds the platform's maximum "
      "of long connections (1000040350): the app has reached the connection limit; another "
      "listen is probably running for this app; retrying in 30s";
  ASSERT_TRUE(eventually([&] { return listen_->err().find(warning) != std::string::npos; }))
      << listen_->err();
  std::this_thread::sleep_for(2s);
  // One request for the first connection and one for the refused reconnect; a third would mean the
  // wait was skipped.
  EXPECT_EQ(requests("/callback/ws/endpoint").size(), 2u) << "asked again without waiting";
}

// Plays the service manager: a unix datagram socket that listen is pointed
// at through NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // The constructor does not throw: a failed socket() leaves fd_ at -1, bind() then fails too,
    // and bound() reports it to the test.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // Every datagram received, joined, once `done` holds of them or `timeout`
  // has passed.
  std::string receive_until(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
    // The deadline is set once, so datagrams that do not satisfy `done` cannot prolong the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    // `done` is asked before any waiting, so text kept from an earlier call can satisfy it at
    // once.
    while (!done(received_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{fd_, POLLIN, 0};
      // On a timeout or an interrupted poll the loop goes round again, and the time left decides
      // whether to stop.
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) received_ += std::string(buffer, got);
    }
    return received_;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
  // Kept from call to call, so a later check still sees the order of everything sent since the
  // start.
  std::string received_;
};

TEST_F(Service, AFakeServiceManagerHearsReadyStatusAndTheWatchdog) {
  // Bound before listen starts: a notice sent to a missing socket is lost, and the notifier still
  // counts it as sent.
  NotifySocket manager(dir_ / "notify");
  ASSERT_TRUE(manager.bound());
  // 2000000 µs is 2 s, so a ping is due every second while frames arrive, well inside the 10 s
  // waits below.
  env_.set("NOTIFY_SOCKET", (dir_ / "notify").string()).set("WATCHDOG_USEC", "2000000");
  start_listen();
  const auto has = [](std::string_view what) {
    return [what](const std::string& got) { return got.find(what) != std::string::npos; };
  };
  const std::string ready = manager.receive_until(has("READY=1"), 10s);
  // Both lines come from one notice, in the order text() writes them, so they must be adjacent.
  ASSERT_NE(ready.find("READY=1\nSTATUS=connected\n"), std::string::npos) << ready;
  EXPECT_GE(counter("ws_connections"), 1);  // ready only once connected
  EXPECT_EQ(ready.find("STATUS=connecting\n"), 0u) << ready;

  // Frames keep arriving (the pong to the first ping), so the watchdog is
  // fed after READY too, and READY is never repeated.
  const auto fed_after_ready = [](const std::string& got) {
    // Before READY has come the inner find gives npos, and a search from there finds nothing, so
    // the answer is false. A ping sent while still connecting does not count.
    return got.find("WATCHDOG=1", got.find("READY=1")) != std::string::npos;
  };
  const std::string all = manager.receive_until(fed_after_ready, 10s);
  EXPECT_TRUE(fed_after_ready(all)) << all;
  // The first and the last occurrence are the same one, so READY was sent exactly once.
  EXPECT_EQ(all.find("READY=1"), all.rfind("READY=1")) << all;
}

}  // namespace
}  // namespace cli
