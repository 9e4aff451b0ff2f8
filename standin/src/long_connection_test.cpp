// The long connection seen from a client: a real WebSocket over TLS to the
// stand-in process, trusting only its test CA.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "base/process.h"
#include "standin/src/frames.h"
#include "standin/src/tls_connection.h"
#include "testkit/standin_process.h"

namespace standin {
namespace {

using testkit::StandinProcess;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

std::int64_t mono_us_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A blocking WebSocket client whose every step gives up after a while, so
// that a stand-in that never answers fails the test instead of hanging it.
// It speaks over the stand-in's own type-erased TLS stream, whose TLS code is
// compiled once, in tls_connection.cpp.
class Client {
 public:
  // `url` as the gateway hands it out: wss://127.0.0.1:<port>/<path>?<query>
  Client(const std::string& url, const std::filesystem::path& ca_file) {
    const std::string scheme = "wss://";
    const auto slash = url.find('/', scheme.size());
    const auto authority = url.substr(scheme.size(), slash - scheme.size());
    const auto colon = authority.rfind(':');
    host_ = authority.substr(0, colon);
    port_ = authority.substr(colon + 1);
    target_ = url.substr(slash);
    tls_.load_verify_file(ca_file.string());
  }

  // The error of the TCP, TLS or WebSocket handshake, empty when connected.
  std::string connect() {
    // The handlers below write to this local by reference. That works because finish() does not
    // return while an operation is still pending.
    beast::error_code error;
    asio::ip::tcp::resolver resolver(io_);
    // This resolve blocks and reports through `error` itself, so unlike the later steps it does
    // not go through finish() and has no time limit of its own.
    const auto endpoints = resolver.resolve(host_, port_, error);
    if (error) return error.message();
    asio::async_connect(socket_, endpoints, [&](auto e, auto) { error = e; });
    if (!finish(error)) return error.message();
    // The socket is moved into the TLS stream here. From this line on ws_ is engaged, and
    // give_up() has to close the connection through it rather than through socket_.
    ws_.emplace(TlsConnection(std::move(socket_), tls_));
    ws_->next_layer().async_client_handshake(host_, [&](auto e) { error = e; });
    if (!finish(error)) return "tls: " + error.message();
    // The Host header carries the port as well, while the TLS handshake above is given the bare
    // host.
    ws_->async_handshake(host_ + ":" + port_, target_, [&](auto e) { error = e; });
    if (!finish(error)) return "websocket: " + error.message();
    // Encoded frames are arbitrary bytes, and a WebSocket text message has to be valid UTF-8, so
    // outgoing messages are marked binary.
    ws_->binary(true);
    return {};
  }

  void send(const Frame& frame) { send_bytes(encode_frame(frame)); }
  // `bytes` is only referenced by the write, so it must live until the write completes; finish()
  // waits for that.
  void send_bytes(const std::string& bytes) {
    beast::error_code error;
    ws_->async_write(asio::buffer(bytes), [&](auto e, auto) { error = e; });
    // A fatal assertion leaves only this function. The calling test carries on after a failed
    // send, though it is already marked as failed.
    ASSERT_TRUE(finish(error)) << error.message();
  }

  // The next whole message, or the error that ended the stream.
  struct Read {
    // Unset when a whole message arrived; websocket::error::closed after a proper closing
    // handshake; a timeout when finish() gave up.
    beast::error_code error;
    std::string bytes;
    bool binary = false;
  };
  // Does not judge the outcome, so tests can also read the end of a stream and inspect how it came
  // about. read_frame() is the strict variant.
  Read read() {
    Read result;
    beast::flat_buffer buffer;
    ws_->async_read(buffer, [&](auto e, auto) { result.error = e; });
    // The returned bool is not needed, because finish() leaves its verdict in result.error,
    // including a timeout.
    finish(result.error);
    result.bytes = beast::buffers_to_string(buffer.data());
    result.binary = ws_->got_binary();
    return result;
  }
  // Fatal assertions need a void function, so these are EXPECTs. A failed read or an undecodable
  // message marks the test as failed and yields an empty Frame, on which the test continues.
  Frame read_frame() {
    const auto message = read();
    EXPECT_FALSE(message.error) << message.error.message();
    EXPECT_TRUE(message.binary);
    const auto frame = decode_frame(message.bytes);
    EXPECT_TRUE(frame) << "undecodable frame of " << message.bytes.size() << " bytes";
    return frame.value_or(Frame{});
  }
  // Meaningful once a read has ended with websocket::error::closed. It dereferences ws_, so
  // connect() must have got past the TCP step first.
  websocket::close_reason close_reason() const { return ws_->reason(); }

 private:
  // Runs the started operation to its end; false when it failed or timed out.
  bool finish(beast::error_code& error) {
    // An io_context that ran out of work stays stopped, and would return at once without running
    // the new operation's handlers. Each operation therefore begins with a restart.
    io_.restart();
    // Running some handlers is not enough: a handshake takes several, and may still be waiting
    // after 20 seconds. Only a stopped context shows that no work is left, so one that is not
    // stopped counts as timed out.
    if (io_.run_for(20s) == 0 || !io_.stopped()) {
      give_up();
      // The aborted operation still has to deliver its handler, which refers to locals of the
      // caller. Running the context dry here makes sure it cannot fire after those are gone.
      io_.restart();
      io_.run();
      // Set after the run, since the aborted handler has just written its own error to the same
      // variable.
      error = beast::error::timeout;
    }
    return !error;
  }

  // Closes the connection under the pending operation, which then ends.
  void give_up() {
    // Once ws_ exists, socket_ has been moved from, and closing it would not touch the live
    // connection.
    if (ws_) {
      ws_->next_layer().drop();
    } else {
      // The overload with an error code keeps a failing close from throwing; the caller reports a
      // timeout in any case.
      beast::error_code ignored;
      socket_.close(ignored);
    }
  }

  // Declared first and so destroyed last: the socket and the stream below both depend on this
  // context while they are torn down.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  asio::ip::tcp::socket socket_{io_};  // until the TLS connection takes it
  // Empty until TCP is connected, because the stream is built around a connected socket. give_up()
  // also uses it to tell which object owns the connection.
  std::optional<websocket::stream<TlsConnection>> ws_;
  std::string host_, port_, target_;
};

struct LongConnection : ::testing::Test {
  StandinProcess standin = [] {
    // The id and secret must match those that gateway() posts, and the id is also the app_id
    // expected in delivered events.
    auto started = StandinProcess::start({{"--app", "cli_9f1e000000000001:s3cret"}, {}});
    // A member initialiser cannot use a fatal assertion, so a failed start is thrown and fails the
    // test before its body runs.
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }();

  // The gateway's answer, asked for with curl.
  json gateway() {
    // The --noproxy option keeps proxy settings in the environment from diverting the call to the
    // local address, and --cacert makes curl accept the test CA.
    const auto ran = base::run_process({"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert",
                                        standin.ca_file().string(), "--data-binary",
                                        R"({"AppID":"cli_9f1e000000000001","AppSecret":"s3cret"})",
                                        standin.base_url() + "/callback/ws/endpoint"});
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing, so the
    // failure message can show what curl printed.
    const auto answer = json::parse(ran.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << ran.out << ran.err;
    return answer.is_discarded() ? json() : answer;
  }
  std::string gateway_url() {
    const auto answer = gateway();
    // After a failed gateway call the URL is empty. The Client constructor then throws, so the
    // test ends there instead of trying to connect.
    return answer.is_null() ? "" : answer["data"]["URL"].get<std::string>();
  }

  // Client holds an io_context, which can be neither copied nor moved, so it is handed out by
  // pointer. It is returned even if connecting failed; the test is then already marked as failed.
  std::unique_ptr<Client> connected() {
    auto client = std::make_unique<Client>(gateway_url(), standin.ca_file());
    const auto error = client->connect();
    EXPECT_EQ(error, "");
    return client;
  }

  // For calls that must succeed. Where a refusal or a timeout is the expected answer, tests call
  // standin.control directly and compare the status.
  json control(std::string_view method, std::string_view path, const json& body = nullptr) {
    const auto reply = standin.control(method, path, body);
    EXPECT_TRUE(reply.ok()) << method << " " << path << ": " << reply.status << " " << reply.body;
    return reply.json;
  }

  // Copies the event, so the headers and seq_id that identify it stay the same. One header is
  // appended at the end and the payload is replaced by the result code.
  static Frame ack_of(const Frame& event) {
    Frame ack = event;
    ack.headers.emplace_back("biz_rt", "2");
    ack.payload = R"({"code":200})";
    return ack;
  }
};

TEST_F(LongConnection, DeliversTheEventAndRecordsItsAcknowledgement) {
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  const auto pushed = control("POST", "/push/message",
                              {{"text", "hi @_user_1"},
                               {"sender", "ou_sender"},
                               {"chat_type", "group"},
                               {"chat_id", "oc_chat"},
                               {"mentions", {{{"key", "@_user_1"}, {"name", "Ann"}}}}});
  EXPECT_EQ(pushed["deliveries"], 1);

  const auto event = client->read_frame();
  EXPECT_EQ(event.method, 1);
  EXPECT_EQ(event.service, 33554678);  // the service_id of the connection URL
  EXPECT_EQ(event.header("type"), "event");
  EXPECT_EQ(event.header("message_id"), pushed["frame_message_id"].get<std::string>());
  EXPECT_EQ(event.header("sum"), "1");
  EXPECT_EQ(event.header("seq"), "0");
  const auto payload = json::parse(event.payload);
  EXPECT_EQ(payload["schema"], "2.0");
  EXPECT_EQ(payload["header"]["event_type"], "im.message.receive_v1");
  EXPECT_EQ(payload["header"]["app_id"], "cli_9f1e000000000001");
  EXPECT_EQ(payload["header"]["event_id"], pushed["event_id"]);
  EXPECT_EQ(payload["event"]["sender"]["sender_id"]["open_id"], "ou_sender");
  const auto& message = payload["event"]["message"];
  EXPECT_EQ(message["chat_id"], "oc_chat");
  EXPECT_EQ(message["chat_type"], "group");
  EXPECT_EQ(message["message_id"], pushed["message_id"]);
  // The content is a string that itself holds JSON, so it is parsed a second time and compared as
  // a value, whatever its formatting.
  EXPECT_EQ(json::parse(message["content"].get<std::string>()), json({{"text", "hi @_user_1"}}));

  // The two readings bracket the acknowledgement: it is sent after `before`, and the wait returns
  // only once it has been counted, so its arrival stamp has to lie between them.
  const auto before = mono_us_now();
  client->send(ack_of(event));
  EXPECT_EQ(standin.control("GET", "/wait?acks=1").status, 200);
  const auto after = mono_us_now();

  const auto frames = control("GET", "/frames")["frames"];
  ASSERT_EQ(frames.size(), 1u);
  const auto& ack = frames[0];
  EXPECT_EQ(ack["method"], 1);
  EXPECT_EQ(ack["headers"].back(), json({"biz_rt", "2"}));
  EXPECT_EQ(ack["headers"].size(), event.headers.size() + 1);
  EXPECT_EQ(ack["payload_json"], json({{"code", 200}}));
  EXPECT_EQ(ack["seq_id"], event.seq_id);
  // Arrival times are on this machine's monotonic clock, in microseconds.
  EXPECT_GE(ack["mono_us"].get<std::int64_t>(), before);
  EXPECT_LE(ack["mono_us"].get<std::int64_t>(), after);
  // 1.6 billion seconds after 1970 is September 2020. A value in milliseconds, or one from the
  // monotonic clock, would fall far below this bound.
  EXPECT_GT(ack["wall_us"].get<std::int64_t>(), 1'600'000'000'000'000);
  const auto record = control("GET", "/events")["events"][0];
  EXPECT_EQ(record["acked"], true);
  ASSERT_EQ(record["ack_frames"].size(), 1u);
  // The event record points into the /frames list by index, so both views must describe the same
  // arrival with the same stamp.
  EXPECT_EQ(record["ack_frames"][0]["frame"], ack["index"]);
  EXPECT_EQ(record["ack_frames"][0]["mono_us"], ack["mono_us"]);
  EXPECT_EQ(record["ack_frames"][0]["biz_rt"], "2");
  EXPECT_EQ(record["ack_frames"][0]["counted"], true);
  // The frame went out before its acknowledgement came back.
  EXPECT_LE(record["sends"][0]["completing_sent_mono_us"].get<std::int64_t>(),
            record["acked_mono_us"].get<std::int64_t>());
  EXPECT_GE(record["sends"][0]["completing_sent_mono_us"].get<std::int64_t>(),
            record["delivered_mono_us"].get<std::int64_t>());
}

TEST_F(LongConnection, OnlyTheAcknowledgementOfTheCompletingPartAcknowledgesAnEvent) {
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  // The order lists part numbers as they are sent: 1, then 2, then 0. Part 0 goes out last and
  // completes the payload.
  control("POST", "/push/message",
          {{"text", "three parts, sent out of order"}, {"split", 3}, {"order", {1, 2, 0}}});
  std::vector<Frame> parts;
  for (int i = 0; i < 3; ++i)
    parts.push_back(client->read_frame());
  EXPECT_EQ(parts[2].header("seq"), "0");  // the one that completes the payload

  client->send(ack_of(parts[0]));
  client->send(ack_of(parts[1]));
  // Both early acknowledgements must have arrived before the record is read; otherwise `acked`
  // could be false merely because they were still on their way.
  ASSERT_EQ(standin.control("GET", "/wait?acks=2").status, 200);
  auto record = control("GET", "/events")["events"][0];
  // This is the part's seq, not its place in the sending order, which would be 2.
  EXPECT_EQ(record["completing_part"], 0);
  EXPECT_EQ(record["acked"], false);
  EXPECT_FALSE(record.contains("acked_mono_us"));

  client->send(ack_of(parts[2]));
  ASSERT_EQ(standin.control("GET", "/wait?acks=3").status, 200);
  record = control("GET", "/events")["events"][0];
  EXPECT_EQ(record["acked"], true);
  std::vector<bool> counted;
  for (const auto& ack : record["ack_frames"])
    counted.push_back(ack["counted"].get<bool>());
  EXPECT_EQ(counted, (std::vector<bool>{false, false, true}));
  // The record takes its time from the third acknowledgement, the one that counted, and not from
  // the first to arrive.
  EXPECT_EQ(record["acked_mono_us"], record["ack_frames"][2]["mono_us"]);
}

TEST_F(LongConnection, RedeliversWithoutLimitUntilAcknowledged) {
  // A limit of -1 lifts the cap, and 50 ms keeps the test short.
  control("POST", "/settings", {{"redeliver_after_ms", 50}, {"redeliver_limit", -1}});
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  const auto pushed = control("POST", "/push/message", {{"text", "stubborn"}, {"split", 2}});
  // More deliveries than the default limit of three re-deliveries allows.
  std::vector<Frame> frames;
  // Each delivery has two parts, so twelve frames are six deliveries: the first and five repeats.
  for (int i = 0; i < 12; ++i)
    frames.push_back(client->read_frame());
  for (const auto& frame : frames)
    EXPECT_EQ(frame.header("message_id"), pushed["frame_message_id"].get<std::string>());
  client->send(ack_of(frames[11]));
  ASSERT_EQ(standin.control("GET", "/wait?acks=1").status, 200);
  const auto record = control("GET", "/events")["events"][0];
  EXPECT_EQ(record["acked"], true);
  EXPECT_EQ(record["abandoned"], false);
  // Not an exact count, since another repeat may go out before the acknowledgement arrives.
  EXPECT_GE(record["deliveries"].get<int>(), 6);
  // Deliveries are numbered from 0. Frames 10 and 11 belong to the sixth, so the acknowledgement
  // of frame 11 is credited to delivery 5.
  EXPECT_EQ(record["ack_frames"][0]["delivery"], 5);
}

TEST_F(LongConnection, AnswersPingsWithPongsThatCarryTheClientConfig) {
  auto client = connected();
  Frame ping;
  ping.service = 33554678;
  ping.method = 0;
  ping.headers = {{"type", "ping"}};
  client->send(ping);
  const auto pong = client->read_frame();
  EXPECT_EQ(pong.method, 0);
  EXPECT_EQ(pong.header("type"), "pong");
  EXPECT_EQ(pong.service, 33554678);
  EXPECT_EQ(json::parse(pong.payload), json::parse(R"({"PingInterval":120,"ReconnectCount":-1,
      "ReconnectInterval":1,"ReconnectNonce":0})"));
  // What the gateway announced, as the client would adopt it either way.
  EXPECT_EQ(gateway()["data"]["ClientConfig"], json::parse(pong.payload));

  // The new interval has to show in the very next pong on the same connection, without
  // reconnecting.
  control("POST", "/settings", {{"ping_interval", 9}});
  client->send(ping);
  EXPECT_EQ(json::parse(client->read_frame().payload)["PingInterval"], 9);
  control("POST", "/settings", {{"ping_interval", 120}});

  const auto frames = control("GET", "/frames?type=ping")["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["method"], 0);
  EXPECT_EQ(frames[0]["service"], 33554678);
  const auto counters = control("GET", "/counters");
  EXPECT_EQ(counters["pings"], 2);
  EXPECT_EQ(counters["pongs"], 2);
  // Pings arrive as frames too, but must not be counted as acknowledgements.
  EXPECT_EQ(counters["acks"], 0);
}

TEST_F(LongConnection, SplitsOnePayloadOverSeveralFrames) {
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  const auto pushed =
      control("POST", "/push/message",
              {{"text", "a longer text to cut"}, {"split", 3}, {"order", {2, 0, 1}}});
  std::vector<std::string> parts(3);
  std::vector<std::string> seqs;
  for (int i = 0; i < 3; ++i) {
    const auto frame = client->read_frame();
    EXPECT_EQ(frame.header("sum"), "3");
    EXPECT_EQ(frame.header("message_id"), pushed["frame_message_id"].get<std::string>());
    // A missing header becomes "?", which sorts after "2". It therefore fails the range test below
    // and never reaches stoul, but still shows up in the comparison of seqs.
    const std::string seq(frame.header("seq").value_or("?"));
    seqs.push_back(seq);
    if (seq >= "0" && seq <= "2") parts[std::stoul(seq)] = frame.payload;
  }
  EXPECT_EQ(seqs, (std::vector<std::string>{"2", "0", "1"}));
  // The parts arrive as 2, 0, 1 and were stored by seq, so joining them by index restores the
  // payload.
  EXPECT_EQ(json::parse(parts[0] + parts[1] + parts[2]), pushed["payload"]);
}

TEST_F(LongConnection, RedeliversWhatIsNotAcknowledgedInTime) {
  // One repeat after 300 ms. The first event has to be acknowledged within that time, so both
  // frames are read first and the answer follows at once.
  control("POST", "/settings", {{"redeliver_after_ms", 300}, {"redeliver_limit", 1}});
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  control("POST", "/push/message", {{"text", "acknowledged"}});
  const auto second = control("POST", "/push/message", {{"text", "ignored"}});
  const auto first_frame = client->read_frame();
  const auto second_frame = client->read_frame();
  client->send(ack_of(first_frame));

  // The first event fell due before the second; only the second comes back.
  const auto again = client->read_frame();
  EXPECT_EQ(again.header("message_id"), second_frame.header("message_id"));
  EXPECT_EQ(again.payload, second_frame.payload);
  // A repeat keeps the message_id and payload but goes out under a higher seq_id.
  EXPECT_GT(again.seq_id, second_frame.seq_id);

  const auto events = control("GET", "/events")["events"];
  EXPECT_EQ(events[0]["acked"], true);
  EXPECT_EQ(events[0]["deliveries"], 1);
  EXPECT_EQ(events[1]["message_id"], second["message_id"]);
  EXPECT_EQ(events[1]["deliveries"], 2);
  EXPECT_EQ(control("GET", "/counters")["redeliveries"], 1);
}

TEST_F(LongConnection, DeliversEventsPushedBeforeTheClientConnected) {
  const auto pushed = control("POST", "/push/event", {{"event_type", "im.chat.updated_v1"}});
  // With nobody connected the event is held back, so no wait for the connection is needed before
  // reading it.
  EXPECT_EQ(pushed["waiting"], true);
  auto client = connected();
  const auto frame = client->read_frame();
  EXPECT_EQ(json::parse(frame.payload)["header"]["event_type"], "im.chat.updated_v1");
}

TEST_F(LongConnection, SendsUndecodableBytesAndClosesWhenTold) {
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  control("POST", "/push/raw", json::object());
  // Uses read() because read_frame() would fail the test on bytes that do not decode.
  const auto raw = client->read();
  ASSERT_FALSE(raw.error) << raw.error.message();
  EXPECT_EQ(raw.bytes, std::string(11, '\xff'));
  EXPECT_FALSE(decode_frame(raw.bytes));

  control("POST", "/connections/close", {{"code", 4000}, {"reason", "bye"}});
  const auto end = client->read();
  EXPECT_EQ(end.error, websocket::error::closed) << end.error.message();
  EXPECT_EQ(client->close_reason().code, 4000);
  EXPECT_EQ(standin.control("GET", "/wait?ws_closed=1").status, 200);

  auto dropped = connected();
  // The first connection has already closed, yet the count to wait for is 2: it covers connections
  // made so far, not those still open.
  control("GET", "/wait?ws_connections=2");
  control("POST", "/connections/close", {{"how", "tcp"}});
  const auto cut = dropped->read();
  EXPECT_TRUE(cut.error);
  EXPECT_NE(cut.error, websocket::error::closed);  // no goodbye at all
}

TEST_F(LongConnection, GoesSilentWithoutClosing) {
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  control("POST", "/connections/silent", json::object());
  Frame ping;
  ping.headers = {{"type", "ping"}};
  client->send(ping);
  client->send(ping);
  // Nothing is read any more, so nothing is seen or answered...
  EXPECT_EQ(standin.control("GET", "/wait?frames=1&timeout_ms=300").status, 408);
  // ...but the connection is still there.
  const auto connections = control("GET", "/connections")["connections"];
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0]["silent"], true);
  EXPECT_EQ(control("GET", "/counters")["ws_closed"], 0);
  // Events go to a connection that still listens.
  EXPECT_EQ(control("POST", "/push/message", {{"text", "later"}})["waiting"], true);
}

TEST_F(LongConnection, PacesABurstOfMessagesAndStampsDeliveriesAndAcknowledgements) {
  auto client = connected();
  control("GET", "/wait?ws_connections=1");
  const auto started =
      control("POST", "/push/burst",
              {{"count", 20}, {"rate", 200}, {"sender", "ou_load"}, {"text_prefix", "load-"}});
  // The call answers before the first message goes out; the burst then runs while the client
  // reads.
  EXPECT_EQ(started["sent"], 0);
  for (int i = 0; i < 20; ++i) {
    const auto event = client->read_frame();
    const auto message = json::parse(event.payload)["event"]["message"];
    EXPECT_EQ(json::parse(message["content"].get<std::string>())["text"],
              "load-" + std::to_string(i));
    client->send(ack_of(event));
  }
  EXPECT_EQ(standin.control("GET", "/wait?acks=20").status, 200);

  const auto bursts = control("GET", "/bursts")["bursts"];
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0]["done"], true);
  EXPECT_EQ(bursts[0]["sent"], 20);
  // Both ends of the range are inclusive, so it must yield exactly the twenty events of the burst.
  const auto first = bursts[0]["first_event"].get<int>();
  const auto last = bursts[0]["last_event"].get<int>();
  const auto events = control(
      "GET", "/events?from=" + std::to_string(first) + "&to=" + std::to_string(last))["events"];
  ASSERT_EQ(events.size(), 20u);
  for (const auto& event : events) {
    EXPECT_EQ(event["sender"], "ou_load");
    EXPECT_EQ(event["acked"], true);
    EXPECT_GE(event["acked_mono_us"].get<std::int64_t>(),
              event["delivered_mono_us"].get<std::int64_t>());
  }
  // Twenty messages at 200 a second are due over 19 intervals of 5 ms; the
  // deliveries are stamped on an absolute schedule, so a first one handed
  // over late shortens the span a little. Unpaced, they would all go out
  // within a millisecond or two.
  EXPECT_GE(events.back()["delivered_mono_us"].get<std::int64_t>() -
                events.front()["delivered_mono_us"].get<std::int64_t>(),
            85'000);
  // An empty burst is refused rather than reported as done.
  EXPECT_EQ(standin.control("POST", "/push/burst", {{"count", 0}, {"rate", 1}}).status, 400);
}

TEST_F(LongConnection, RefusesUpgradesWithoutATicket) {
  // Built by hand instead of asked from the gateway, so it has a service_id but no ticket.
  Client client("wss://127.0.0.1:" + std::to_string(standin.https_port()) + "/ws?service_id=1",
                standin.ca_file());
  EXPECT_NE(client.connect(), "");
  const auto requests = control("GET", "/requests?path=/ws")["requests"];
  ASSERT_EQ(requests.size(), 1u);
  // The refused upgrade is still logged as a request, but never counts as a connection.
  EXPECT_EQ(requests[0]["status"], 403);
  EXPECT_EQ(control("GET", "/counters")["ws_connections"], 0);
}

}  // namespace
}  // namespace standin
