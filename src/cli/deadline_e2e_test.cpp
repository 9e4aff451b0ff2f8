// Every network call ends: against a stand-in that stalls at each step (a
// silent TCP connection, a silent TLS connection, the head of an answer and
// then silence), each verb gives up when the step's deadline passes, names
// the step and the host, and records nothing as delivered. Deadlines are
// shortened through LARK_DEADLINES so that the tests wait seconds, not
// minutes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/platform_fixture.h"
#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::eventually;
using testkit::Platform;

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
const std::string kSendPath = "/open-apis/im/v1/messages";
// What send says before it reaches the network, to a first contact.
const std::string kNotice = "disclosure prepended (first contact in 24h)\n";

struct Ran {
  std::optional<int> code;  // nothing when it did not end in time
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// A port on 127.0.0.1 whose listener never accepts and whose backlog is
// full, so that a new connection's SYN goes unanswered: the connect step
// itself hangs.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(filler);
    }
  }
  ~FullListener() {
    for (const int filler : fillers_)
      ::close(filler);
    ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class Deadline : public Platform {
 protected:
  // Runs a verb in the background, so that one that never ends fails the
  // test instead of hanging it.
  Ran run_bounded(const std::vector<std::string>& args, std::chrono::seconds longest = 20s) {
    const auto start = std::chrono::steady_clock::now();
    auto child = testkit::start_orvex(args, env_, dir_ / ("run" + std::to_string(++runs_)));
    Ran ran;
    ran.code = child->wait(longest);
    ran.took = std::chrono::steady_clock::now() - start;
    if (!ran.code) child->signal(SIGKILL);
    ran.out = child->out();
    ran.err = child->err();
    return ran;
  }

  void script(const json& script) { control("POST", "/script", script); }

  std::size_t sent_messages() const { return control("GET", "/messages")["messages"].size(); }

  // The own sends in the store; none when there is no store.
  std::string own_sends() {
    if (!std::filesystem::exists(store_file())) return "0";
    auto db = store();
    return query(db, "SELECT COUNT(*) FROM messages WHERE from_me = 1");
  }

 private:
  int runs_ = 0;
};

// One table for the one-shot verbs: which stall, which verb, the deadline
// that ends it, and the error that names it.
TEST_F(Deadline, EachStallEndsWithItsStepAndHostNamedAndNothingDelivered) {
  struct Case {
    json script;
    std::string deadlines;  // LARK_DEADLINES
    std::vector<std::string> args;
    std::string error;  // on standard error (send), or the status detail
    std::chrono::milliseconds waited;
  };
  const json silent_tcp = {{"endpoint", "connection"}, {"stall", "accept"}};
  const json silent_tls = {{"endpoint", "connection"}, {"stall", "tls"}};
  const Case cases[] = {
      {silent_tcp,
       "tls=1",
       {"send", "ou_a1", "hi"},
       "orvex-lark: transport: tenant token: timed out after 1 s (TLS handshake with 127.0.0.1)\n",
       1s},
      {silent_tls,
       "answer=1.5",
       {"send", "ou_a1", "hi"},
       "orvex-lark: transport: tenant token: timed out after 1.5 s (answer from 127.0.0.1)\n",
       1500ms},
      {silent_tcp,
       "tls=1",
       {"status"},
       "transport: tenant token: timed out after 1 s (TLS handshake with 127.0.0.1)",
       1s},
      // The probe's budget ends it before the answer's own deadline would.
      {silent_tls,
       "answer=30,probe=1.5",
       {"status"},
       "transport: tenant token: timed out after 1.5 s in all (answer from 127.0.0.1)",
       1500ms},
  };
  for (const auto& c : cases) {
    control("POST", "/script/clear", json::object());
    script(c.script);
    env_.set("LARK_DEADLINES", c.deadlines);
    const auto r = run_bounded(c.args);
    ASSERT_TRUE(r.code) << c.error << ": still running";
    EXPECT_EQ(r.code, 1) << c.error;
    if (c.args[0] == "status") {
      EXPECT_NE(r.out.find("gateway  NOT READY\n         " + c.error + "\n"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, kNotice + c.error);
    }
    // It waited for the deadline it names, and no longer than a default one.
    EXPECT_GE(r.took, c.waited) << c.error;
    EXPECT_LT(r.took, 10s) << c.error;
  }
  EXPECT_EQ(counter("stalls"), 4);
  EXPECT_EQ(counter("requests"), 0) << "no request was read, let alone applied";
  EXPECT_EQ(own_sends(), "0");
}

// A connection that never gets past the SYN ends at the connect deadline.
TEST_F(Deadline, AConnectionThatIsNeverAcceptedEndsAtTheConnectDeadline) {
  const FullListener full;
  ASSERT_NE(full.port(), 0);
  env_.set("LARK_BASE_URL", "https://127.0.0.1:" + std::to_string(full.port()));
  env_.set("LARK_DEADLINES", "connect=1.5");
  const auto r = run_bounded({"send", "ou_a1", "hi"});
  ASSERT_TRUE(r.code) << "still running";
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kNotice +
                       "orvex-lark: transport: tenant token: timed out after 1.5 s (connecting to "
                       "127.0.0.1)\n");
  EXPECT_GE(r.took, 1500ms);
  EXPECT_LT(r.took, 10s);
  EXPECT_EQ(own_sends(), "0");
}

// A download whose head came but whose bytes stopped ends when nothing has
// arrived for the stall deadline, and leaves no file.
TEST_F(Deadline, ADownloadThatFallsSilentEndsAndLeavesNoFile) {
  {
    auto db = store();
    channel::Inbound message;
    message.body = channel::Text{"[file big.bin file_v3_k]"};
    message.from.id = "ou_a1";
    message.platform_id = "om_1";
    message.type = "file";
    message.attachments = {{"file", "file_v3_k", "big.bin"}};
    const auto stored = store::store_message(db, message);
    ASSERT_TRUE(stored.ok() && *stored);
  }
  control("POST", "/resources",
          {{"message_id", "om_1"},
           {"key", "file_v3_k"},
           {"type", "file"},
           {"text", "0123456789"},
           {"repeat", 100'000}});
  // The head, then 100 bytes, then nothing.
  script({{"endpoint", "resource"}, {"times", 1}, {"stall_after", 100}});
  env_.set("LARK_DEADLINES", "stall=1.5");
  const auto r = run_bounded({"fetch", "om_1", "file_v3_k"});
  ASSERT_TRUE(r.code) << "still running";
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "orvex-lark: transport: download: timed out after 1.5 s without data (download from "
            "127.0.0.1)\n");
  EXPECT_GE(r.took, 1500ms);
  EXPECT_LT(r.took, 10s);
  EXPECT_EQ(counter("stalls"), 1);
  const auto files = home() / "var/lark/files";
  EXPECT_TRUE(!std::filesystem::exists(files) || std::filesystem::is_empty(files));

  // The same download, not stalled, arrives whole.
  const auto whole = run_bounded({"fetch", "om_1", "file_v3_k"});
  EXPECT_EQ(whole.code, 0) << whole.err;
}

// A send whose answer is lost goes out once more, on a fresh connection,
// with the same uuid; the platform applies it once.
TEST_F(Deadline, ASendWhoseAnswerIsLostOnceIsDeliveredExactlyOnce) {
  const json losses[] = {
      {{"drop", true}},      // the connection closes instead of answering
      {{"stall_after", 0}},  // the head of the answer, then silence
  };
  // Long enough for the answers that do come, even under a sanitizer.
  env_.set("LARK_DEADLINES", "answer=2");
  std::size_t delivered = 0;
  for (const auto& loss : losses) {
    json once = loss;
    once["endpoint"] = "send";
    once["times"] = 1;
    script(once);
    const int handshakes = counter("tls_handshakes");
    const auto r = run_bounded({"send", "ou_a1", "exactly once " + loss.dump()});
    ASSERT_EQ(r.code, 0) << loss << ": " << r.err;
    ++delivered;
    const auto messages = control("GET", "/messages")["messages"];
    ASSERT_EQ(messages.size(), delivered) << loss;
    const std::string id = messages.back()["message_id"];
    EXPECT_EQ(r.out, "delivered " + id + "\n");
    // Both tries carried the same uuid; the second went on a new connection.
    const auto sends = requests(kSendPath);
    ASSERT_GE(sends.size(), 2u);
    EXPECT_EQ(sends[sends.size() - 2]["body"]["uuid"], sends.back()["body"]["uuid"]) << loss;
    EXPECT_EQ(counter("tls_handshakes") - handshakes, 2) << loss;
    EXPECT_EQ(own_sends(), std::to_string(delivered)) << loss;
  }
}

// When the second try gets no answer either, the delivery is unknown: the
// error says so and that running the same command again within the hour is
// safe; nothing is recorded as delivered. Running it again is indeed safe:
// it sends with the same uuid, and the platform answers with the message it
// already has.
TEST_F(Deadline, ASendUnansweredTwiceIsUnknownAndSafeToRunAgain) {
  script({{"endpoint", "send"}, {"times", 2}, {"stall_after", 0}});
  env_.set("LARK_DEADLINES", "answer=2");
  const std::vector<std::string> command = {"send", "ou_a1", "did it arrive?"};
  const auto r = run_bounded(command);
  ASSERT_TRUE(r.code) << "still running";
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string timed_out = "timed out after 2 s (answer from 127.0.0.1)";
  EXPECT_EQ(r.err, kNotice + "orvex-lark: transport: send: " + timed_out +
                       "; again on a fresh connection: " + timed_out +
                       " — delivery is unknown; running the same command again within the hour is "
                       "safe\n");
  EXPECT_EQ(own_sends(), "0");
  // The platform did apply it (the answers were what got lost), once.
  ASSERT_EQ(sent_messages(), 1u);
  const std::string applied = control("GET", "/messages")["messages"][0]["message_id"];

  const auto again = run_bounded(command);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "delivered " + applied + "\n");
  EXPECT_EQ(sent_messages(), 1u);
  EXPECT_EQ(own_sends(), "1");
  const auto sends = requests(kSendPath);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0]["body"], sends[2]["body"]) << "the same uuid, the same disclosure";

  // Settled: the same words once more are a new message.
  const auto third = run_bounded(command);
  EXPECT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(sent_messages(), 2u);
  EXPECT_NE(requests(kSendPath)[3]["body"]["uuid"], sends[0]["body"]["uuid"]);
}

// listen gives up on a gateway request or a WebSocket upgrade that hangs,
// says why, and tries again; once the platform answers, it connects.
TEST_F(Deadline, ListenRetriesAGatewayOrUpgradeThatHangs) {
  env_.set("LARK_DEADLINES", "tls=2,answer=2");
  script({{"endpoint", "connection"}, {"times", 1}, {"stall", "accept"}});
  script({{"endpoint", "connect"}, {"times", 1}, {"stall_after", 0}});
  auto listen = testkit::start_orvex({"listen"}, env_, dir_ / "listen");
  ASSERT_TRUE(listen->started());
  const auto logged = [&](const std::string& line) {
    return eventually([&] { return listen->err().find(line) != std::string::npos; }, 15s);
  };
  EXPECT_TRUE(
      logged("[WARN lark::ws] first bootstrap failed (transport: ws endpoint: timed out "
             "after 2 s (TLS handshake with 127.0.0.1)); the socket task will retry\n"))
      << listen->err();
  EXPECT_TRUE(
      logged("[WARN lark::ws] connect failed: websocket handshake: timed out after 2 s "
             "(WebSocket upgrade with 127.0.0.1); retrying in 1s\n"))
      << listen->err();
  EXPECT_TRUE(wait_for("ws_connections=1", 15000)) << listen->err();
  EXPECT_FALSE(listen->wait(0ms).has_value()) << listen->err();
  EXPECT_EQ(counter("stalls"), 2);
  listen->signal(SIGTERM);
  EXPECT_EQ(listen->wait(10s), 0) << listen->err();
}

}  // namespace
}  // namespace cli
