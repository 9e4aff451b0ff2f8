// The stand-in as a process, driven the way people drive it by hand: curl
// against the HTTPS port, JSON against the control port.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "testkit/standin_process.h"
#include "testkit/testing.h"

namespace standin {
namespace {

using testkit::StandinOptions;
using testkit::StandinProcess;

using nlohmann::json;

// `exit` stays -1 when curl did not exit normally, and `status` is 0 when no answer came. `text`
// is curl's output and its errors together, meant for failure messages.
struct CurlResult {
  int exit = -1;  // curl's exit code: 0 fine, 60 certificate refused
  int status = 0;
  json body;
  std::string text;
  std::string head;  // the answer's status line and header fields, lower case
};

CurlResult curl(const StandinProcess& standin, const std::string& path, const json& body,
                std::vector<std::string> headers = {}, const std::string& host = "127.0.0.1") {
  const auto port = std::to_string(standin.https_port());
  testkit::TempDir dir;
  const auto head = dir / "head";
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-sS",
                                   "--noproxy",
                                   "*",
                                   "--max-time",
                                   "60",
                                   "--cacert",
                                   standin.ca_file().string(),
                                   "--resolve",
                                   "localhost:" + port + ":127.0.0.1",
                                   "-H",
                                   "content-type: application/json",
                                   "--data-binary",
                                   body.dump(),
                                   "-D",
                                   head.string(),
                                   "-w",
                                   "\n%{http_code}"};
  for (auto& header : headers) {
    argv.push_back("-H");
    argv.push_back(std::move(header));
  }
  argv.push_back("https://" + host + ":" + port + path);
  const auto ran = base::run_process(argv);
  CurlResult result;
  result.exit = ran.exited ? ran.code : -1;
  result.text = ran.out + ran.err;
  // The file may be missing when curl got no answer, and then the head is empty. Lower-casing
  // covers the values as well as the names, so expected lines must be written in lower case.
  result.head = base::ascii_lower(base::read_file(head).value_or(""));
  // The -w format puts a newline and the status after the body, so the last newline is the border
  // even if the body has its own: {"code":0}, a newline and 200 give status 200 and the object.
  const auto newline = ran.out.rfind('\n');
  if (newline == std::string::npos) return result;
  result.status = std::atoi(ran.out.c_str() + newline + 1);
  // With exceptions turned off, a body that is not JSON gives a discarded value, for which
  // is_object() is false.
  result.body = json::parse(ran.out.substr(0, newline), nullptr, false);
  return result;
}

// A GET as a downloading client makes it: the body into a file, the head
// kept as sent.
struct Download {
  int exit = -1;
  int status = 0;
  std::string head;
  std::string bytes;
  std::string err;
};

// The body goes to a file, so standard output carries nothing but the status and binary content
// stays whole.
Download download(const StandinProcess& standin, const std::string& path,
                  const std::string& bearer) {
  testkit::TempDir dir;
  const auto head = dir / "head";
  const auto body = dir / "body";
  const auto ran = base::run_process(
      {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "60", "--cacert",
       standin.ca_file().string(), "-D", head.string(), "-o", body.string(), "-w", "%{http_code}",
       "-H", "Authorization: Bearer " + bearer, standin.base_url() + path});
  Download out;
  out.exit = ran.exited ? ran.code : -1;
  // curl writes 000 when it got no answer, which reads as 0.
  out.status = std::atoi(ran.out.c_str());
  out.head = base::ascii_lower(base::read_file(head).value_or(""));
  out.bytes = base::read_file(body).value_or("");
  out.err = ran.err;
  return out;
}

// Throws because a function that returns a value cannot use ASSERT; googletest reports the
// exception as a failure of the calling test.
StandinProcess start(StandinOptions options = {}) {
  auto started = StandinProcess::start(std::move(options));
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

const std::string kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";

TEST(StandinProcess, PrintsWhereItListensAndStopsCleanly) {
  auto standin = start();
  const auto& line = standin.start_line();
  // No port was asked for, so both were chosen by the system and can only be checked for being set
  // and distinct.
  EXPECT_NE(standin.https_port(), 0);
  EXPECT_NE(standin.control_port(), 0);
  EXPECT_NE(standin.https_port(), standin.control_port());
  EXPECT_EQ(standin.base_url(), "https://127.0.0.1:" + std::to_string(standin.https_port()));
  EXPECT_EQ(line["tls"], "good");
  EXPECT_TRUE(std::filesystem::exists(standin.ca_file()));
  // The control port repeats the start line word for word, so a client that missed standard output
  // can still get it.
  EXPECT_EQ(standin.control("GET", "/info").json, line);
  EXPECT_EQ(standin.stop(), 0) << standin.stderr_text();

  // A second process, since the first has ended; this one is told to stop through the control
  // port.
  auto other = start();
  const auto answer = other.control("POST", "/shutdown");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(other.stop(), 0) << other.stderr_text();  // already on its way out
}

TEST(StandinProcess, RefusesBadCommandLines) {
  // The rows are a number out of range, an unknown mode, an app without a colon and an unknown
  // flag. The last stands alone, so it is refused for its missing value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "70000"},
                                               {"--tls", "bogus"},
                                               {"--app", "nocolon"},
                                               {"--frobnicate"}}) {
    // The valid --cert-dir comes first, so the refusal is due to the option that follows it.
    std::vector<std::string> argv = {LARK_STANDIN_BINARY, "--cert-dir", "/nonexistent/x"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = base::run_process(argv);
    EXPECT_TRUE(ran.exited);
    EXPECT_EQ(ran.code, 2) << args[0];
    EXPECT_NE(ran.err.find("usage: lark-standin"), std::string::npos);
    // Standard output is kept for the start line, so a refused start prints nothing there.
    EXPECT_EQ(ran.out, "");
  }
}

TEST(StandinProcess, ExchangesTokensAndChecksThemOnTheMessageApi) {
  auto standin = start();
  // The app is registered while the process runs, through the control port, instead of with --app.
  ASSERT_TRUE(
      standin
          .control("POST", "/apps", {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}})
          .ok());

  const auto token =
      curl(standin, kTokenPath, {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}});
  ASSERT_EQ(token.exit, 0) << token.text;
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.body["code"], 0);
  EXPECT_EQ(token.body["expire"], 7200);
  const auto bearer = token.body["tenant_access_token"].get<std::string>();

  const auto wrong =
      curl(standin, kTokenPath, {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "nope"}});
  // A wrong secret shows in the code of the body, and the answer must not carry a token member at
  // all.
  EXPECT_EQ(wrong.body["code"], 10014);
  EXPECT_FALSE(wrong.body.contains("tenant_access_token"));

  // "content" is JSON text inside the JSON request, hence the inner dump().
  const json message = {
      {"receive_id", "oc_1"}, {"msg_type", "text"}, {"content", json{{"text", "hello"}}.dump()}};
  const std::string messages = "/open-apis/im/v1/messages?receive_id_type=chat_id";
  const auto sent = curl(standin, messages, message, {"Authorization: Bearer " + bearer});
  EXPECT_EQ(sent.body["code"], 0) << sent.text;
  const auto message_id = sent.body["data"]["message_id"];
  EXPECT_TRUE(message_id.is_string());

  const auto refused = curl(standin, messages, message, {"Authorization: Bearer t-forged"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["code"], 99991663);

  const auto seen = standin.control("GET", "/messages").json["messages"];
  // Two sends were made, but the one with the forged token must leave no message behind.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["message_id"], message_id);
  EXPECT_EQ(seen[0]["receive_id_type"], "chat_id");
  EXPECT_EQ(seen[0]["text"], "hello");

  const auto requests =
      standin.control("GET", "/requests?path=/open-apis/im/v1/messages").json["requests"];
  // The path filter leaves out the two token requests and ignores the query of the sends. The
  // refused send is in this log, unlike in the list of messages.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["query"], "receive_id_type=chat_id");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + bearer);
  EXPECT_EQ(requests[0]["body"], message);
  EXPECT_EQ(requests[1]["answer"]["code"], 99991663);
}

// Fetches the token before any script is set, since one of the scripts spoils the token endpoint.
TEST(StandinProcess, ScriptedAnswersAreLostOrCutShortOnTheWay) {
  auto standin = start({{"--app", "cli_9f1e000000000001:s3cret"}, {}});
  const json credentials = {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}};
  const auto bearer = curl(standin, kTokenPath, credentials).body["tenant_access_token"];
  ASSERT_TRUE(bearer.is_string());
  // The two "send" scripts last for one request each and are used in the order given: the first
  // send is dropped, the second cut, the third normal.
  for (const json& script :
       {json{{"endpoint", "send"}, {"times", 1}, {"drop", true}},
        json{{"endpoint", "send"}, {"times", 1}, {"cut_after", 5}},
        json{{"endpoint", "token"}, {"times", 1}, {"code", 99991400}, {"drop", true}}})
    ASSERT_TRUE(standin.control("POST", "/script", script).ok());

  const std::string messages = "/open-apis/im/v1/messages?receive_id_type=open_id";
  const json message = {
      {"receive_id", "ou_1"}, {"msg_type", "text"}, {"content", json{{"text", "hi"}}.dump()}};
  const std::string authorization = "Authorization: Bearer " + bearer.get<std::string>();
  const auto dropped = curl(standin, messages, message, {authorization});
  EXPECT_NE(dropped.exit, 0) << dropped.text;
  EXPECT_EQ(dropped.status, 0) << "no answer at all";
  const auto cut = curl(standin, messages, message, {authorization});
  EXPECT_NE(cut.exit, 0) << cut.text;
  // The status line and the header fields did arrive; it is the body that breaks off, so curl
  // reports both a status and an error.
  EXPECT_EQ(cut.status, 200);
  // Five bytes of the body and the newline from the -w format make the six characters compared.
  EXPECT_EQ(cut.text.substr(0, 6), "{\"cod\n") << "the first five bytes, then curl's line";
  // This request meets the token script, which both refuses and drops, so curl sees no answer.
  EXPECT_NE(curl(standin, kTokenPath, credentials).exit, 0);
  const auto normal = curl(standin, messages, message, {authorization});
  EXPECT_EQ(normal.body["code"], 0) << normal.text;

  // The sends took effect although their answers were lost; the scripted
  // token refusal issued nothing.
  EXPECT_EQ(standin.control("GET", "/messages").json["messages"].size(), 3u);
  // The one token is the bearer fetched at the start.
  EXPECT_EQ(standin.control("GET", "/tokens").json["tokens"].size(), 1u);
  const auto requests = standin.control("GET", "/requests").json["requests"];
  // In order: the first token, the dropped send, the cut send, the dropped token request and the
  // normal send. The indexes below follow from that.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1]["dropped"], true);
  EXPECT_EQ(requests[2]["cut_after"], 5);
  EXPECT_EQ(requests[3]["dropped"], true);
  EXPECT_FALSE(requests[4].contains("dropped"));
}

// A stalled connection says nothing, at the step its script names, until
// the client gives up: curl waits out its --max-time each time.
TEST(StandinProcess, ScriptedStallsLeaveTheClientWaiting) {
  auto standin = start({{"--app", "cli_9f1e000000000001:s3cret"}, {}});
  const json credentials = {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}};
  const auto bearer = curl(standin, kTokenPath, credentials).body["tenant_access_token"];
  ASSERT_TRUE(bearer.is_string());
  const std::string authorization = "Authorization: Bearer " + bearer.get<std::string>();
  const std::string messages = "/open-apis/im/v1/messages?receive_id_type=open_id";
  const json message = {
      {"receive_id", "ou_1"}, {"msg_type", "text"}, {"content", json{{"text", "hi"}}.dump()}};
  // Counters run on for the life of the process, so each case compares a reading from before with
  // one from after.
  const auto counters = [&] { return standin.control("GET", "/counters").json; };

  struct Case {
    json script;
    int handshakes;  // TLS handshakes the attempt adds
    int requests;    // requests it adds
    int sent;        // messages it adds
    int status;      // the status curl saw, 0 for none
  };
  // Each row stalls one step later. At "accept" not even the handshake happens; at "tls" it
  // completes but no request is read; with "stall_after" 0 the request is carried out and the head
  // sent, so curl has a status of 200 and the message exists, but no byte of the body comes.
  const Case cases[] = {
      {{{"endpoint", "connection"}, {"times", 1}, {"stall", "accept"}}, 0, 0, 0, 0},
      {{{"endpoint", "connection"}, {"times", 1}, {"stall", "tls"}}, 1, 0, 0, 0},
      {{{"endpoint", "send"}, {"times", 1}, {"stall_after", 0}}, 1, 1, 1, 200},
  };
  int stalls = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(standin.control("POST", "/script", c.script).ok());
    const auto before = counters();
    // Calls curl directly because the helper above waits up to 60 seconds, and here the time limit
    // is what ends each attempt.
    const auto ran = base::run_process(
        {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "1", "--cacert",
         standin.ca_file().string(), "-H", "content-type: application/json", "-H", authorization,
         "--data-binary", message.dump(), "-w", "%{http_code}", standin.base_url() + messages});
    EXPECT_EQ(ran.code, 28) << c.script << ": curl's code for a timeout; " << ran.err;
    // The status is the last three characters of the output, after whatever body came. With less
    // than that, reading starts at the beginning, so the pointer never lands before the string.
    EXPECT_EQ(std::atoi(ran.out.c_str() + (ran.out.size() < 3 ? 0 : ran.out.size() - 3)), c.status)
        << c.script << ": " << ran.out;
    const auto after = counters();
    // Compared with a running total, so each case must add exactly one stall.
    EXPECT_EQ(after["stalls"], ++stalls) << c.script;
    EXPECT_EQ(after["tls_handshakes"].get<int>() - before["tls_handshakes"].get<int>(),
              c.handshakes)
        << c.script;
    EXPECT_EQ(after["requests"].get<int>() - before["requests"].get<int>(), c.requests) << c.script;
    EXPECT_EQ(after["messages"].get<int>() - before["messages"].get<int>(), c.sent) << c.script;
  }
  // Must come before the next send, which would become the last request in the log.
  EXPECT_EQ(standin.control("GET", "/requests").json["requests"].back()["stalled_after"], 0);
  // The scripts ran out: the next send is answered as usual.
  EXPECT_EQ(curl(standin, messages, message, {authorization}).body["code"], 0);
}

TEST(StandinProcess, RepliesToPushedMessagesAndSaysHowLongToWaitWhenScripted) {
  auto standin = start({{"--app", "cli_9f1e000000000001:s3cret"}, {}});
  const auto bearer =
      curl(standin, kTokenPath, {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}})
          .body["tenant_access_token"];
  ASSERT_TRUE(bearer.is_string());
  const std::string authorization = "Authorization: Bearer " + bearer.get<std::string>();
  // The pushed message gets an id of the test's own choosing, which the reply path then names.
  ASSERT_TRUE(standin
                  .control("POST", "/push/message",
                           {{"text", "question"}, {"message_id", "om_q"}, {"chat_id", "oc_team"}})
                  .ok());
  const std::string reply = "/open-apis/im/v1/messages/om_q/reply";
  const json body = {{"msg_type", "text"},
                     {"content", json{{"text", "answer"}}.dump()},
                     {"reply_in_thread", true}};

  // "times" 1 limits the refusal to one reply, so the same request can be repeated below and
  // succeed.
  ASSERT_TRUE(standin
                  .control("POST", "/script",
                           {{"endpoint", "reply"},
                            {"times", 1},
                            {"status", 429},
                            {"code", 99991400},
                            {"msg", "request trigger frequency limit"},
                            {"headers", {{"x-ogw-ratelimit-reset", "2"}}}})
                  .ok());
  const auto limited = curl(standin, reply, body, {authorization});
  EXPECT_EQ(limited.status, 429) << limited.text;
  EXPECT_EQ(limited.body,
            json::parse(R"({"code":99991400,"msg":"request trigger frequency limit"})"));
  for (const char* line : {"x-ogw-ratelimit-reset: 2\r\n", "x-ogw-ratelimit-limit: 50\r\n",
                           "content-type: application/json; charset=utf-8\r\n"})
    EXPECT_NE(limited.head.find(line), std::string::npos) << limited.head;

  const auto answered = curl(standin, reply, body, {authorization});
  EXPECT_EQ(answered.status, 200) << answered.text;
  EXPECT_EQ(answered.body["code"], 0);
  EXPECT_EQ(answered.body["data"]["parent_id"], "om_q");
  EXPECT_EQ(answered.body["data"]["chat_id"], "oc_team");
  // An ordinary answer carries no rate limit fields, so their presence tells a client that it was
  // throttled.
  EXPECT_EQ(answered.head.find("x-ogw-ratelimit"), std::string::npos) << answered.head;
  const auto seen = standin.control("GET", "/messages").json["messages"];
  // The throttled reply left no message, so only the second one is listed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["reply_to"], "om_q");
  EXPECT_EQ(seen[0]["thread_id"], answered.body["data"]["thread_id"]);

  // A recalled message can no longer be replied to: the request that worked a moment ago is now
  // refused.
  ASSERT_TRUE(standin.control("POST", "/recall", {{"message_id", "om_q"}}).ok());
  const auto recalled = curl(standin, reply, body, {authorization});
  EXPECT_EQ(recalled.status, 400);
  EXPECT_EQ(recalled.body["code"], 230011);
}

TEST(StandinProcess, HandsOutLargeResourcesWholeOrAsScripted) {
  auto standin = start({{"--app", "cli_9f1e000000000001:s3cret"}, {}});
  const auto bearer =
      curl(standin, kTokenPath, {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}})
          .body["tenant_access_token"];
  ASSERT_TRUE(bearer.is_string());
  const std::string piece = "0123456789abcdef";
  constexpr int kPieces = 1'500'000;  // 24 MB
  // The content is given as a piece and a count, so a small control request makes a large file: 16
  // bytes times 1,500,000 is 24,000,000 bytes, the length checked in the header below.
  const auto registered = standin.control("POST", "/resources",
                                          {{"message_id", "om_big"},
                                           {"key", "file_v3_big"},
                                           {"type", "file"},
                                           {"content_type", "application/zip"},
                                           {"file_name", "archive.zip"},
                                           {"text", piece},
                                           {"repeat", kPieces}});
  ASSERT_TRUE(registered.ok()) << registered.body;
  EXPECT_EQ(registered.json["size"], 16 * kPieces);
  std::string expected;
  for (int i = 0; i < kPieces; ++i)
    expected += piece;

  const std::string path = "/open-apis/im/v1/messages/om_big/resources/file_v3_big";
  const auto whole = download(standin, path + "?type=file", bearer);
  ASSERT_EQ(whole.exit, 0) << whole.err;
  EXPECT_EQ(whole.status, 200);
  // EXPECT_TRUE on the comparison, with the size as the message, keeps a failure from printing 24
  // MB twice, as EXPECT_EQ would.
  EXPECT_TRUE(whole.bytes == expected) << whole.bytes.size() << " bytes";
  for (const char* line : {"content-type: application/zip\r\n", "content-length: 24000000\r\n",
                           "content-disposition: attachment; filename=\"archive.zip\"\r\n"})
    EXPECT_NE(whole.head.find(line), std::string::npos) << whole.head;

  // The key exists but was registered as a file, so asking for it as an image is refused. This
  // happens before the scripts are set, so it does not use one up.
  const auto refused = download(standin, path + "?type=image", bearer);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.bytes, nullptr, false)["code"], 234001) << refused.bytes;

  for (const json& script : {json{{"endpoint", "resource"}, {"times", 1}, {"cut_after", 1'000'000}},
                             json{{"endpoint", "resource"}, {"times", 1}, {"drop", true}}})
    ASSERT_TRUE(standin.control("POST", "/script", script).ok());
  const auto cut = download(standin, path + "?type=file", bearer);
  EXPECT_NE(cut.exit, 0);
  EXPECT_EQ(cut.status, 200);
  // The head still announces the full length; that mismatch is how a client can tell that the body
  // was cut.
  EXPECT_NE(cut.head.find("content-length: 24000000\r\n"), std::string::npos) << cut.head;
  EXPECT_TRUE(cut.bytes == expected.substr(0, 1'000'000)) << cut.bytes.size() << " bytes";
  const auto dropped = download(standin, path + "?type=file", bearer);
  EXPECT_NE(dropped.exit, 0);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(dropped.bytes, "");

  const auto logged = standin.control("GET", "/requests?path=" + path).json["requests"];
  // In order: the whole download, the refused one, the cut one and the dropped one.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0]["query"], "type=file");
  EXPECT_EQ(logged[0]["answer_size"], 16 * kPieces);
  EXPECT_EQ(logged[1]["answer"]["code"], 234001);
  EXPECT_EQ(logged[2]["cut_after"], 1'000'000);
  EXPECT_EQ(logged[3]["dropped"], true);
  // The cut and the dropped download count although the client never got them whole; the refused
  // one does not.
  EXPECT_EQ(standin.control("GET", "/counters").json["resources"], 3);
}

TEST(StandinProcess, GatewayAnswersAndFollowsItsScript) {
  auto standin = start(
      {{"--app", "cli_9f1e000000000001:s3cret", "--ping-interval", "30", "--reconnect-count", "4"},
       {}});
  const json credentials = {{"AppID", "cli_9f1e000000000001"}, {"AppSecret", "s3cret"}};
  const auto normal = curl(standin, "/callback/ws/endpoint", credentials, {"locale: zh"});
  EXPECT_EQ(normal.body["code"], 0) << normal.text;
  // The fixture asks for quick reconnects unless told otherwise.
  EXPECT_EQ(normal.body["data"]["ClientConfig"],
            json::parse(R"({"PingInterval":30,"ReconnectCount":4,"ReconnectInterval":1,)"
                        R"("ReconnectNonce":0})"));
  // The long connection shares the HTTPS port, so the URL must begin with that port on the same
  // host.
  const std::string url = normal.body["data"]["URL"];
  EXPECT_EQ(url.rfind("wss://127.0.0.1:" + std::to_string(standin.https_port()) + "/", 0), 0u)
      << url;

  // Scripts for one endpoint queue up and are used in order. These cover 2 + 1 + 1 + 1 + 1 + 1 = 7
  // answers, so the last of the eight requests below gets a normal one. The null in "patch"
  // removes the URL member and leaves the rest of a successful answer in place.
  for (const json& script :
       {json{{"endpoint", "gateway"}, {"times", 2}, {"code", 1000040343}, {"msg", "busy"}},
        json{{"endpoint", "gateway"},
             {"times", 1},
             {"status", 502},
             {"raw", "<html><body>Bad Gateway</body></html>"}},
        json{{"endpoint", "gateway"}, {"times", 1}, {"patch", {{"data", {{"URL", nullptr}}}}}},
        json{{"endpoint", "gateway"},
             {"times", 1},
             {"status", 503},
             {"code", 500},
             {"msg", "internal error"}},
        json{{"endpoint", "gateway"},
             {"times", 1},
             {"raw", "{\"code\":0,"},
             {"content_type", "application/json"}},
        json{{"endpoint", "gateway"},
             {"times", 1},
             {"code", 1000040350},
             {"msg", "exceed conn limit"}}})
    ASSERT_TRUE(standin.control("POST", "/script", script).ok());

  // Each answer is reduced to its status and a short word: the code, with "+url" if a URL came
  // along, or "not json". That tells apart the two answers with code 0, the patched one and the
  // normal one.
  std::vector<std::pair<int, std::string>> seen;
  for (int i = 0; i < 8; ++i) {
    const auto answer = curl(standin, "/callback/ws/endpoint", credentials);
    const bool has_url = answer.body.is_object() && answer.body.contains("data") &&
                         answer.body["data"].contains("URL");
    seen.emplace_back(answer.status, answer.body.is_object()
                                         ? answer.body["code"].dump() + (has_url ? "+url" : "")
                                         : "not json");
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {200, "1000040343"}, {200, "1000040343"}, {502, "not json"},   {200, "0"},
      {503, "500"},        {200, "not json"},   {200, "1000040350"}, {200, "0+url"}};
  EXPECT_EQ(seen, expected);
  const auto answers = standin.control("GET", "/requests?path=/callback/ws/endpoint").json;
  // Index 0 is the request made before the scripts, so the loop's request i is at i + 1: the 503
  // is at 5 and the broken JSON at 6.
  EXPECT_EQ(answers["requests"][5]["answer"],
            json::parse(R"({"code":500,"msg":"internal error"})"));
  // An answer that does not parse is logged as text under another name than a parsed one.
  EXPECT_EQ(answers["requests"][6]["answer_text"], "{\"code\":0,");
}

TEST(StandinProcess, AnnouncesTheOfficialClientsReconnectDefaultsWhenNotToldOtherwise) {
  StandinOptions options;
  options.args = {"--app", "cli_9f1e000000000001:s3cret"};
  options.reconnect_nonce.reset();
  options.reconnect_interval.reset();
  auto standin = start(options);
  const auto answer = curl(standin, "/callback/ws/endpoint",
                           {{"AppID", "cli_9f1e000000000001"}, {"AppSecret", "s3cret"}});
  EXPECT_EQ(answer.body["data"]["ClientConfig"],
            json::parse(R"({"PingInterval":120,"ReconnectCount":-1,"ReconnectInterval":120,)"
                        R"("ReconnectNonce":30})"))
      << answer.text;
  // A changed setting shows in the next gateway answer, with no restart.
  ASSERT_TRUE(standin.control("POST", "/settings", {{"reconnect_nonce", 2}}).ok());
  EXPECT_EQ(curl(standin, "/callback/ws/endpoint",
                 {{"AppID", "cli_9f1e000000000001"}, {"AppSecret", "s3cret"}})
                .body["data"]["ClientConfig"]["ReconnectNonce"],
            2);
}

TEST(StandinProcess, OnlyTheGoodCertificateVerifies) {
  auto standin = start({{"--app", "cli_9f1e000000000001:s3cret"}, {}});
  const json credentials = {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s3cret"}};
  // Counts the refusals the server can notice: two modes times two hosts, so 4 by the end.
  int refused_in_handshake = 0;
  for (const char* mode : {"good", "untrusted-ca", "wrong-host", "expired"}) {
    // The mode is switched on the running process, and each request is a new curl with a new
    // connection, so the next handshake presents the new certificate.
    ASSERT_TRUE(standin.control("POST", "/settings", {{"tls", mode}}).ok());
    // The good certificate has to hold for the address and for the name; the others must fail for
    // both.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      const auto answer = curl(standin, kTokenPath, credentials, {}, host);
      if (std::string(mode) == "good") {
        EXPECT_EQ(answer.exit, 0) << host << ": " << answer.text;
        EXPECT_EQ(answer.body["code"], 0);
      } else {
        EXPECT_EQ(answer.exit, 60) << mode << " " << host << ": " << answer.text;
        // curl checks the host name only after the handshake is through.
        if (std::string(mode) != "wrong-host") ++refused_in_handshake;
      }
    }
  }
  // Those refusals reached the server as failed handshakes.
  const auto waited = standin.control(
      "GET", "/wait?tls_failures=" + std::to_string(refused_in_handshake) + "&timeout_ms=10000");
  // The server may notice a failed handshake only after curl has exited, so the test waits for the
  // count, for at most ten seconds, instead of reading it at once.
  EXPECT_EQ(waited.status, 200) << waited.body;
}

// Two processes share one directory in turn, and the CA must be the same in both. A client that
// has taken up the CA file can then go on using it after a restart.
TEST(StandinProcess, StartsWithTheCertificateAskedForAndReusesItsDirectory) {
  testkit::TempDir dir;
  const auto cert_dir = dir / "certs";
  std::string first_ca;
  {
    // The inner scope ends the life of the first process object before the second one starts.
    auto standin = start({{"--tls", "expired", "--app", "cli_9f1e000000000001:s"}, cert_dir});
    EXPECT_EQ(standin.start_line()["tls"], "expired");
    EXPECT_EQ(
        curl(standin, kTokenPath, {{"app_id", "cli_9f1e000000000001"}, {"app_secret", "s"}}).exit,
        60);
    // Copied while the first process is in scope; comparing contents, not just the path, is what
    // shows that the CA was not made anew.
    first_ca = base::read_file(standin.ca_file()).value_or("");
  }
  auto again = start({{}, cert_dir});
  EXPECT_EQ(again.ca_file(), cert_dir / "ca.pem");
  // The fallback "?" differs from the "" used above, so two failed reads do not pass as equal.
  EXPECT_EQ(base::read_file(again.ca_file()).value_or("?"), first_ca);
}

}  // namespace
}  // namespace standin
