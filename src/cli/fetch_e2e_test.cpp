// The fetch verb against the stand-in, over real TLS, with a real store: the
// attachment is looked up in the store, the resource streamed from the
// platform into a file that appears whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using testkit::Platform;

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The two placeholders take the message id and then the key. The "type" query is not part of the
// path; tests read it from the logged request's own "query" field.
constexpr std::string_view kResourcePath = "/open-apis/im/v1/messages/{}/resources/{}";

// Standard base64 with padding, as the control port takes bytes.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each step takes up to three bytes into a 24-bit group, with zeros for missing ones, and emits
  // n + 1 letters before padding. The single byte 0xFF gives group 0xFF0000, whose first two
  // sextets are 63 and 48, so the output is "/w==". The cast to unsigned char matters: a negative
  // char would set bits above its own byte.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j)
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j)
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// Bytes that no text handling would leave alone: NUL, CR LF, every high
// byte, in a pattern that does not repeat within a piece of the download.
std::string binary_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    // A linear congruential step that relies on unsigned wraparound modulo 2^32. The byte comes
    // from the top of the state because the low bits of such a generator repeat after short
    // periods. Seed 1 gives state 1015568748, whose top byte is 60. The same seed gives the same
    // bytes, so a test can rebuild what it served.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The file names directly in `dir`, sorted because directory iteration has no specified order. A
// missing directory and an empty one both give an empty list, so tests that must tell them apart
// call fs::exists instead. A staged file left in the directory shows up here as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a run with standard error on a terminal showed there.
struct TerminalRun {
  // Stays -1 when the fork fails, so a test expecting 0 does not pass by accident.
  int code = -1;
  std::string out;       // standard output, which is not the terminal
  std::string terminal;  // everything written to the terminal, as written
};

// Adds to the platform fixture what a fetch needs on both sides: record() puts the message in the
// local store, serve() makes its bytes available from the platform, and script() replaces the
// platform's answers. A fetch needs the stored record first, since it takes the attachment's kind
// from there before it asks for anything.
class Fetch : public Platform {
 protected:
  // Mirrors the default destination of the verb, which is a "files" directory beside the message
  // store. It only builds the path and creates nothing.
  fs::path files_dir() const { return home() / "var/lark/files"; }

  // Stores a received message carrying `attachments`, as listen would.
  void record(const std::string& id, std::vector<channel::Attachment> attachments) {
    auto db = store();
    channel::Inbound message;
    message.body = channel::Text{"[attachments]"};
    message.from.id = "ou_sender";
    message.platform_id = id;
    message.at = 1'700'000'000;
    // The message takes the kind of its first attachment, or "text" when there is none. This must
    // be read before the next line moves the vector away.
    message.type = attachments.empty() ? "text" : attachments.front().kind;
    message.attachments = std::move(attachments);
    const auto stored = store::store_message(db, message);
    // A store result that is ok but false means the message was already there, so an id can be
    // recorded once per test. The assertion returns from this helper only; the calling test goes
    // on to its next statement.
    ASSERT_TRUE(stored.ok() && *stored) << (stored.ok() ? "duplicate" : stored.error());
  }

  // Lets the platform serve `bytes` as resource `key` of `message_id`.
  void serve(const std::string& message_id, const std::string& key, const std::string& type,
             const std::string& content_type, const std::string& bytes) const {
    // The bytes travel as base64 because a JSON string cannot hold arbitrary binary data.
    control("POST", "/resources",
            {{"message_id", message_id},
             {"key", key},
             {"type", type},
             {"content_type", content_type},
             {"base64", base64(bytes)}});
  }

  void script(json script) const {
    // `script` is a copy, so adding the endpoint leaves the caller's object unchanged. A caller
    // that reuses one script, as the failure cases do, relies on that.
    script["endpoint"] = "resource";
    control("POST", "/script", script);
  }

  // The token the platform issued in answer to the `index`th token request.
  std::string token_issued(std::size_t index) const {
    const auto asked = requests("/open-apis/auth/v3/tenant_access_token/internal");
    // Indexing a const JSON array past its end is undefined, so a missing request returns a
    // sentence that matches no token and explains the failed comparison.
    if (index >= asked.size()) return "no such token request";
    return asked[index]["answer"]["tenant_access_token"];
  }

  // The resource requests the platform saw for `key` of `message_id`.
  ordered_json resource_requests(const std::string& message_id, const std::string& key) const {
    return requests(fmt::format(kResourcePath, message_id, key));
  }

  // Runs the binary with its standard error on a pseudo-terminal, as at an
  // operator's terminal; standard output goes to a file.
  TerminalRun run_on_terminal(const std::vector<std::string>& args) const {
    // These strings own the characters that argv_c and envp_c point into, so they must stay alive
    // and unchanged until the exec. Everything is built before the fork, which leaves the child
    // with nothing to allocate.
    std::vector<std::string> argv{testkit::orvex_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> envp = env_.entries();
    std::vector<char*> argv_c, envp_c;
    for (const auto& arg : argv)
      argv_c.push_back(const_cast<char*>(arg.c_str()));
    argv_c.push_back(nullptr);
    for (const auto& entry : envp)
      envp_c.push_back(const_cast<char*>(entry.c_str()));
    envp_c.push_back(nullptr);
    // Truncated by the child at each run, so a second run in the same test does not read the first
    // one's output.
    const std::string out_file = (dir_ / "terminal-stdout").string();

    // With translation on, each line feed would reach the reader as CR LF, and the exact
    // comparisons and carriage return counts on the terminal text would fail.
    termios raw{};
    ::cfmakeraw(&raw);  // the bytes as written, without line-ending translation
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, &raw, nullptr);
    // forkpty gives the child the terminal as all three standard streams. Standard input and
    // output are then redirected, which leaves only standard error there. Failures leave through
    // _exit, so the child does not run the test process's exit handlers or flush its copied
    // buffers: 126 means the redirection failed, 127 that the program could not be started.
    if (pid == 0) {
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(in, STDIN_FILENO) < 0) {
        ::_exit(126);
      }
      ::execve(argv_c[0], argv_c.data(), envp_c.data());
      ::_exit(127);
    }
    TerminalRun run;
    if (pid < 0) return run;
    char buffer[4096];
    // The terminal is drained before waitpid. Its buffer is limited, so a child with much to write
    // would block while the parent waited for it to exit.
    for (;;) {
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) {
        run.terminal.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        // A read interrupted by a signal has lost nothing and is tried again.
        continue;
      } else {
        break;  // EIO: the child and every copy of the terminal are gone
      }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is reported as shells do it: SIGTERM, number 15, gives 143.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = testkit::read_text(out_file);
    return run;
  }
};

// One stored message carries all five attachments, and each is fetched by a process of its own.
// This covers the mapping from kind to requested type, from content type to extension, and the
// bytes themselves.
TEST_F(Fetch, DownloadsEachKindByteExactWithTheExtensionItsTypeCallsFor) {
  struct Case {
    channel::Attachment attachment;
    std::string type;          // what the platform must be asked for
    std::string content_type;  // what it answers with
    std::string extension;
    std::size_t size;
  };
  // Audio and video are requested as "file"; only an image is requested as "image". The audio case
  // shows that parameters after the media type do not disturb the extension, and the last one that
  // a generic type adds none. Sizes run from a single byte to 300'000.
  const Case cases[] = {
      {{"image", "img_v3_02ab_8d0c", std::nullopt}, "image", "image/png", ".png", 1'000},
      {{"file", "file_v3_00c1_report", "report.pdf"}, "file", "application/pdf", ".pdf", 300'000},
      {{"audio", "file_v3_voice", std::nullopt}, "file", "audio/ogg; codecs=opus", ".ogg", 5'000},
      {{"video", "file_v3_clip", "clip.mp4"}, "file", "video/mp4", ".mp4", 70'000},
      {{"file", "file_v3_blob", "blob"}, "file", "application/octet-stream", "", 1},
  };
  std::vector<channel::Attachment> attachments;
  for (const auto& c : cases)
    attachments.push_back(c.attachment);
  record("om_dc13264520392913993dd051dba21dcf", attachments);

  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& key = c.attachment.key;
    // Each case has its own seed, so the bytes of one resource cannot pass for those of another.
    const std::string bytes = binary_bytes(c.size, static_cast<unsigned>(i) + 1);
    serve("om_dc13264520392913993dd051dba21dcf", key, c.type, c.content_type, bytes);
    const auto r = run({"fetch", "om_dc13264520392913993dd051dba21dcf", key});
    ASSERT_EQ(r.code, 0) << key << ": " << r.err;
    const fs::path path = files_dir() / (key + c.extension);
    EXPECT_EQ(r.out, path.string() + "\n") << key;
    EXPECT_EQ(r.err, "") << key;  // no progress line without a terminal
    // An unreadable file becomes "?", which differs from the served bytes. Comparing inside
    // EXPECT_TRUE keeps binary data out of the failure message.
    EXPECT_TRUE(base::read_file(path).value_or("?") == bytes) << key;
    files.push_back(key + c.extension);

    const auto asked = resource_requests("om_dc13264520392913993dd051dba21dcf", key);
    ASSERT_EQ(asked.size(), 1u) << key;
    EXPECT_EQ(asked[0]["method"], "GET");
    EXPECT_EQ(asked[0]["query"], "type=" + c.type) << key;
    EXPECT_EQ(asked[0]["status"], 200) << key;
    // Each run is a new process that requests its own token, so run i must present the answer to
    // token request i.
    EXPECT_EQ(asked[0]["headers"]["authorization"], "Bearer " + token_issued(i)) << key;
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(names_in(files_dir()), files);  // and no temporary file left behind
  // One process per fetch, each with one handshake for its token and download.
  EXPECT_EQ(counter("tls_handshakes"), static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(issued_tokens().size(), std::size(cases));
}

// An existing file at the chosen path gets the new content but keeps its mode. The two rounds
// place --out after and before the positional words, and both must be read the same way.
TEST_F(Fetch, WritesToOutAsGivenReplacingAFileWhole) {
  record("om_1", {{"file", "file_v3_report", "report.pdf"}});
  const std::string bytes = binary_bytes(200'000, 7);
  serve("om_1", "file_v3_report", "file", "application/pdf", bytes);
  const fs::path mine = dir_ / "mine";
  const fs::path out = mine / "the report";  // no extension is added to a chosen name
  dir_.write("mine/the report", "an older report");
  ::chmod(out.c_str(), 0640);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fetch", "om_1", "file_v3_report", "--out", out.string()},
        std::vector<std::string>{"fetch", "--out", out.string(), "om_1", "file_v3_report"}}) {
    const auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, out.string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(base::read_file(out).value_or("?") == bytes);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. 0640 is the mode set on the older
    // file, so a replacement that brought its own mode would show here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names_in(mine), std::vector<std::string>{"the report"});
  }
  // The default directory is created only when no --out is given.
  EXPECT_FALSE(fs::exists(files_dir()));
}

// Runs the whole path: listen stores pushed messages, recent prints their ids and keys, and fetch
// downloads them. Nothing is put in the store by hand.
TEST_F(Fetch, FetchesWhatListenRecorded) {
  auto listen = testkit::start_orvex({"listen", "--quiet"}, env_, dir_ / "listen");
  ASSERT_TRUE(listen->started());
  // The pushes wait until the listener is connected. Likewise the stop below waits for both
  // acknowledgements, so that listen is not ended before it has handled both messages.
  ASSERT_TRUE(wait_for("ws_connections=1")) << listen->err();
  control("POST", "/push/message", {{"message_type", "image"}, {"message_id", "om_image"}});
  control("POST", "/push/message", {{"message_type", "media"}, {"message_id", "om_media"}});
  ASSERT_TRUE(wait_for("acks=2")) << listen->err();
  listen->signal(SIGTERM);
  ASSERT_EQ(listen->wait(10s), 0) << listen->err();

  // As an operator would: the ids and keys from recent, the bytes from the
  // platform's own list of what it serves.
  const auto recent = run({"recent", "--json"});
  ASSERT_EQ(recent.code, 0) << recent.err;
  const auto served = control("GET", "/resources")["resources"];
  std::size_t fetched = 0;
  std::istringstream lines(recent.out);
  for (std::string line; std::getline(lines, line);) {
    const auto message = json::parse(line);
    for (const auto& attachment : message["attachments"]) {
      const std::string key = attachment["key"];
      const auto r = run({"fetch", message["id"], key});
      ASSERT_EQ(r.code, 0) << key << ": " << r.err;
      const auto entry = std::find_if(served.begin(), served.end(),
                                      [&](const auto& resource) { return resource["key"] == key; });
      // The iterator is dereferenced below, so a key the platform does not list must end the test
      // here.
      ASSERT_NE(entry, served.end()) << key;
      const bool image = (*entry)["content_type"] == "image/png";
      const fs::path path = files_dir() / (key + (image ? ".png" : ""));
      EXPECT_EQ(r.out, path.string() + "\n");
      const auto bytes = base::read_file(path).value_or("");
      EXPECT_EQ(bytes.size(), (*entry)["size"].get<std::size_t>()) << key;
      if (image) {
        EXPECT_EQ(bytes.substr(0, 4), "\x89PNG") << key;
      }
      ++fetched;
    }
  }
  // Without this count, an empty listing would skip both loops and the test would pass having
  // fetched nothing.
  EXPECT_EQ(fetched, 2u);
}

// Each refusal here is decided from the arguments or the local store. The request counter at the
// end covers all the runs together.
TEST_F(Fetch, RefusesWithoutAskingThePlatform) {
  const auto none = run({"fetch", "om_1", "img_1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "orvex-lark: no message om_1 in the store: nothing received yet (" +
                          store_file().string() + " does not exist)\n");
  // Looking up a message must not create the store. This has to be checked before the first
  // record() below, which opens a store to write to.
  EXPECT_FALSE(fs::exists(store_file()));

  record("om_sticker", {{"sticker", "file_v3_stk", std::nullopt}, {"image", "img_v3_k", {}}});
  record("om_text", {});
  const std::string word_rule =
      " is not a platform id: those are 1 to 128 letters, digits, '_' or '-'";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Ids and keys are checked as words before the store is opened, so the path-like ones get the
  // word rule and not "no message". The key check matters for files too, since the key becomes the
  // file name in the default directory. The sticker is found in the store and refused afterwards,
  // by its kind.
  const Case cases[] = {
      {{"fetch", "om_sticker", "file_v3_stk"},
       "file_v3_stk of message om_sticker is a sticker, and the platform does not let apps "
       "download stickers"},
      {{"fetch", "om_sticker", "img_v3_other"},
       "message om_sticker carries no resource img_v3_other; its keys: file_v3_stk (sticker), "
       "img_v3_k (image)"},
      {{"fetch", "om_text", "img_v3_k"}, "message om_text carries no image or file to fetch"},
      {{"fetch", "om_unknown", "img_v3_k"},
       "no message om_unknown in the store (" + store_file().string() + ")"},
      {{"fetch", "om_sticker/../om_text", "img_v3_k"},
       "message id \"om_sticker/../om_text\"" + word_rule},
      {{"fetch", "om_sticker", "../../../config/lark-allow.json"},
       "key \"../../../config/lark-allow.json\"" + word_rule},
      {{"fetch", "om_sticker", "img_v3_k?type=file"}, "key \"img_v3_k?type=file\"" + word_rule},
      {{"fetch", "om_sticker", ""}, "key \"\"" + word_rule},
      {{"fetch", "om_sticker"}, "usage: lark fetch <message_id> <key> [--out PATH]"},
      {{"fetch", "om_sticker", "img_v3_k", "extra"},
       "unexpected argument \"extra\" for fetch — it takes one message id and one key; fetch "
       "each key on its own"},
      {{"fetch", "om_sticker", "img_v3_k", "--out"}, "--out needs a path"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "orvex-lark: " + c.error + "\n");
  }
  EXPECT_EQ(counter("requests"), 0);
  // The directory is created only after the attachment and its type are accepted, so no refusal
  // above may leave one behind.
  EXPECT_FALSE(fs::exists(files_dir()));
}

// Each scripted failure is met twice, once with the default destination and once with --out over
// an existing file. Either way there must be one line of error, no temporary file, and the old
// content intact.
TEST_F(Fetch, RendersEachFailureAndLeavesEveryFileAsItWas) {
  record("om_1", {{"file", "file_v3_f", "f.bin"}});
  serve("om_1", "file_v3_f", "file", "application/zip", binary_bytes(100'000, 3));
  const fs::path kept = dir_.write("kept/f.bin", "precious");

  struct Case {
    json script;
    std::string error;  // the start of the rendered error
    // With 2 tries, the case needs 4 scripted answers for its two runs.
    int tries = 1;      // answers one run takes: a dropped kept connection is tried again
  };
  // Where the expected text ends in a colon and a space, the rest is a detail of the connection
  // that the test does not pin down.
  const Case cases[] = {
      {{{"code", 234043}, {"msg", "Unsupported message type."}},
       "rejected by the platform: Unsupported message type. (234043) — the platform serves no "
       "resources of the messages inside a forwarded message, nor of cards"},
      {{{"code", 99991663}, {"msg", "token invalid"}},
       "auth: token refused (99991663): token invalid"},
      {{{"status", 400}, {"code", 234001}, {"msg", "Invalid request param."}},
       "the platform refused the download (234001): Invalid request param."},
      {{{"json", {{"code", 230020}, {"msg", "slow down"}}}},
       "transport: rate limited by the platform (230020): slow down"},
      {{{"status", 502}, {"raw", "<html>bad gateway</html>"}},
       "transport: the platform answered HTTP 502 Bad Gateway, with no error code"},
      {{{"cut_after", 1000}}, "transport: download: reading the answer: "},
      {{{"drop", true}}, "transport: download: ", 2},
  };
  for (const auto& c : cases) {
    json both_runs = c.script;
    // The script must last for both runs and no longer. With too few answers, the second run would
    // get the real resource and succeed.
    both_runs["times"] = 2 * c.tries;
    script(both_runs);
    for (const bool out : {false, true}) {
      std::vector<std::string> args{"fetch", "om_1", "file_v3_f"};
      if (out) args.insert(args.end(), {"--out", kept.string()});
      const auto r = run(args);
      EXPECT_EQ(r.code, 1) << c.script;
      EXPECT_EQ(r.out, "") << c.script;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.err.rfind("orvex-lark: " + c.error, 0), 0u) << r.err;
      // The first line feed is also the last character, so the error is a single line.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      expect_no_secrets(r.out + r.err, "fetch output");
    }
    EXPECT_EQ(names_in(files_dir()), std::vector<std::string>{}) << c.script;
    EXPECT_EQ(names_in(kept.parent_path()), std::vector<std::string>{"f.bin"}) << c.script;
    EXPECT_EQ(base::read_file(kept).value_or("?"), "precious") << c.script;
    // No scripted answer may be left over. This confirms how many tries each run made, and keeps
    // one case from affecting the next.
    EXPECT_EQ(control("GET", "/script")["scripts"].size(), 0u) << c.script;
  }
}

// Two refusals for size: one decided by the platform, the other by the program from the announced
// length.
TEST_F(Fetch, RefusesWhatIsOverThePlatformsLimit) {
  record("om_1", {{"file", "file_v3_huge", "huge.bin"}, {"file", "file_v3_long", "long.bin"}});
  // The platform's own refusal of a file over its limit.
  control(
      "POST", "/resources",
      {{"message_id", "om_1"}, {"key", "file_v3_huge"}, {"type", "file"}, {"size", 200'000'000}});
  const auto refused = run({"fetch", "om_1", "file_v3_huge"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("orvex-lark: the platform refused the download (234037): ", 0), 0u)
      << refused.err;

  // An answer that announces more than the limit is refused by its length,
  // before its body is read.
  constexpr std::size_t kOver = 100 * 1024 * 1024 + 1;
  // One letter repeated 100 * 1024 * 1024 + 1 = 104'857'601 times, one byte over the limit, so the
  // comparison is tested right at its edge.
  script({{"times", 1},
          {"status", 200},
          {"raw", "x"},
          {"repeat", kOver},
          {"content_type", "application/octet-stream"}});
  const auto announced = run({"fetch", "om_1", "file_v3_long"});
  EXPECT_EQ(announced.code, 1);
  EXPECT_EQ(announced.err,
            "orvex-lark: the resource is 104857601 bytes, over the platform's limit of 100 MiB\n");
  EXPECT_EQ(names_in(files_dir()), std::vector<std::string>{});
}

// The verb catches both signals before it creates its temporary file. Once that file is visible, a
// signal therefore ends the download in an orderly way instead of killing the process.
TEST_F(Fetch, StoppedBySignalRemovesItsTemporaryFile) {
  record("om_1", {{"file", "file_v3_big", "big.bin"}});
  // Ten characters repeated 10'000'000 times make 100'000'000 bytes, so the download takes long
  // enough to be caught midway.
  control("POST", "/resources",
          {{"message_id", "om_1"},
           {"key", "file_v3_big"},
           {"type", "file"},
           {"text", "0123456789"},
           {"repeat", 10'000'000}});  // the most the platform serves
  const fs::path kept = dir_.write("kept/big.bin", "precious");
  for (const int signal : {SIGINT, SIGTERM}) {
    auto fetch = testkit::start_orvex({"fetch", "om_1", "file_v3_big", "--out", kept.string()},
                                      env_, dir_ / "fetch");
    ASSERT_TRUE(fetch->started());
    // Held still once its temporary file is there, so that the signal finds
    // the download under way whatever the speed of the machine.
    ASSERT_TRUE(testkit::eventually([&] { return names_in(kept.parent_path()).size() == 2; }));
    // A signal sent to a stopped process stays pending until it continues. The download therefore
    // makes no progress between the stop and the arrival of the signal.
    fetch->signal(SIGSTOP);
    fetch->signal(signal);
    fetch->signal(SIGCONT);
    ASSERT_EQ(fetch->wait(30s), 1) << fetch->err();
    EXPECT_EQ(fetch->out(), "");
    EXPECT_EQ(fetch->err(), "orvex-lark: interrupted; nothing was written\n");
    // The directory held two names during the download; being back to one shows that the temporary
    // file is gone. The second round depends on this, as it waits for a count of two again.
    EXPECT_EQ(names_in(kept.parent_path()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(base::read_file(kept).value_or("?"), "precious");
  }
}

// Scans both the printed output and each regular file under the home directory, after one
// successful fetch and two refused ones.
TEST_F(Fetch, KeepsTheTokenAndTheSecretOutOfWhatItPrintsAndWrites) {
  // Set before the first run, because a child process receives its environment when it starts.
  env_.set("ORVEX_LARK_LOG", "trace");
  record("om_1", {{"image", "img_v3_k", std::nullopt}});
  serve("om_1", "img_v3_k", "image", "image/gif", "GIF89a" + binary_bytes(3'000, 9));
  std::string printed;
  const auto fetched = run({"fetch", "om_1", "img_v3_k"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  printed += fetched.out + fetched.err;
  // One code refuses the token and the other the resource, so both kinds of error text are
  // scanned.
  for (const int code : {99991663, 234043}) {
    script({{"times", 1}, {"code", code}, {"msg", "refused"}});
    const auto r = run({"fetch", "om_1", "img_v3_k"});
    EXPECT_EQ(r.code, 1);
    printed += r.out + r.err;
  }
  // The token was used, so the scan looks for something the program held.
  const auto asked = resource_requests("om_1", "img_v3_k");
  // One request for the success and one for each refusal, which also shows that a refused token is
  // not tried again within a run.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["headers"]["authorization"], "Bearer " + token_issued(0));
  expect_no_secrets(printed, "fetch output");
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (entry.is_regular_file()) {
      expect_no_secrets(testkit::read_text(entry.path()), entry.path().string());
    }
  }
}

// Standard error is a terminal in both runs, so only the size of the download decides whether a
// line is drawn.
TEST_F(Fetch, DrawsOneUpdatingLineOnATerminalForALargeFileOnly) {
  record("om_1", {{"file", "file_v3_big", "big.zip"}, {"file", "file_v3_small", "small.zip"}});
  // 16 characters times 3 * 65536 is 3'145'728 bytes, exactly the 3.0 MiB that the progress line
  // must show.
  control("POST", "/resources",
          {{"message_id", "om_1"},
           {"key", "file_v3_big"},
           {"type", "file"},
           {"content_type", "application/zip"},
           {"text", "0123456789abcdef"},
           {"repeat", 3 * 65536}});  // 3 MiB
  serve("om_1", "file_v3_small", "file", "application/zip", binary_bytes(500'000, 5));

  const auto big = run_on_terminal({"fetch", "om_1", "file_v3_big"});
  ASSERT_EQ(big.code, 0) << big.terminal;
  EXPECT_EQ(big.out, (files_dir() / "file_v3_big.zip").string() + "\n");
  EXPECT_EQ(fs::file_size(files_dir() / "file_v3_big.zip"), 3u * 1024 * 1024);
  // This line is drawn when the answer begins, before any byte is written, hence 0.0 and 0%. The
  // carriage return goes back to the start of the line and the escape sequence erases what an
  // earlier, longer text left to the right.
  const std::string first = "\rfetching file_v3_big: 0.0 of 3.0 MiB (0%)\033[K";
  const std::string last = "\rfetching file_v3_big: 3.0 of 3.0 MiB (100%)\033[K\n";
  EXPECT_EQ(big.terminal.rfind(first, 0), 0u) << big.terminal;
  // A shorter text would make the subtraction below wrap around and substr throw.
  ASSERT_GE(big.terminal.size(), last.size());
  EXPECT_EQ(big.terminal.substr(big.terminal.size() - last.size()), last) << big.terminal;
  // One line, redrawn in place: a line feed only at its end.
  EXPECT_EQ(std::count(big.terminal.begin(), big.terminal.end(), '\n'), 1);
  // The first and last drawings account for two carriage returns, so more than two means the line
  // also moved in between.
  EXPECT_GT(std::count(big.terminal.begin(), big.terminal.end(), '\r'), 2);

  const auto small = run_on_terminal({"fetch", "om_1", "file_v3_small"});
  ASSERT_EQ(small.code, 0) << small.terminal;
  EXPECT_EQ(small.out, (files_dir() / "file_v3_small.zip").string() + "\n");
  // The closing line feed depends on a line having been shown, so a small download leaves the
  // terminal untouched.
  EXPECT_EQ(small.terminal, "");
}

}  // namespace
}  // namespace cli
