// `send --image` and `send --file` against the stand-in, over real TLS, with
// a real store: the local checks before any request, the upload byte for
// byte, the message that carries the key, and the key working in a download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/disclosure.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using testkit::Platform;

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::string_view kImagesPath = "/open-apis/im/v1/images";
constexpr std::string_view kFilesPath = "/open-apis/im/v1/files";
// The sv suffix keeps the NUL bytes; built from a plain literal, the view would stop at the first
// one.
constexpr std::string_view kPngStart = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv;
// Held as a std::string so that the tests can join it to other text with +.
const std::string kDisclosure(fleet::kDisclosure);

std::string sha256_of_file(const fs::path& path) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read comes up short and sets the stream's failure state, so gcount and not the
    // buffer's size says how much to hash.
    EVP_DigestUpdate(context, piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Bytes no text handling would leave alone: NUL, CR LF, every high byte.
std::string binary_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The same seed gives the same bytes on every run, and tests that need different contents pass
  // different seeds.
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // Takes the top eight bits, because the low bits of a generator of this kind repeat after a
    // short cycle.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Least significant byte first, as Ogg stores its numbers: le(312, 2) gives 38 01.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// Most significant byte first, as MP4 stores its numbers: be(1000, 4) gives 00 00 03 E8.
std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// An Ogg page header with `granule`, and what follows it.
std::string ogg_page(std::uint64_t granule, std::string_view packet) {
  // After the magic come the version and flags, then the granule at offset 6, the serial number,
  // the sequence number and the checksum. The checksum stays zero, which the duration reader does
  // not look at. The final '\1' says that one segment follows, so a packet has to be shorter than
  // 255 bytes for its length to fit that single byte.
  return "OggS"s + '\0' + '\0' + le(granule, 8) + le(1, 4) + le(0, 4) + le(0, 4) + '\1' +
         static_cast<char>(packet.size()) + std::string(packet);
}

// An Ogg Opus file of 2.5 s: pre-skip 312, last granule 312 + 2.5 × 48000.
std::string opus_file() {
  // Version 1 and one channel precede the pre-skip, which puts it 10 bytes after the start of the
  // magic, where opus_duration_ms looks for it.
  const std::string head = "OpusHead"s + '\1' + '\1' + le(312, 2) + le(48000, 4) + le(0, 2) + '\0';
  // The filler belongs to no page, so the reader has to find the last page by searching back from
  // the end. The first two pages carry granule 0, which would give no duration if one of them were
  // picked.
  return ogg_page(0, head) + ogg_page(0, "OpusTags") + std::string(3000, '\x55') +
         ogg_page(312 + 120000, "xyz");
}

// An MP4 file whose movie header says 7.25 s (timescale 1000).
std::string mp4_file() {
  const std::string ftyp = be(16, 4) + "ftypisom" + be(512, 4);
  // The media data comes before the movie header, so the search for "moov" has to step over a box
  // by its size.
  const std::string mdat = be(8 + 2000, 4) + "mdat" + std::string(2000, '\x11');
  // Version 0 with 32-bit times: version and flags, two timestamps, then the timescale at offset
  // 12 and the duration at 16. 7250 units at 1000 a second make 7250 ms.
  std::string mvhd_body = '\0' + std::string(3, '\0') + be(0, 4) + be(0, 4) + be(1000, 4) +
                          be(7250, 4) + std::string(80, '\0');
  // A box's size includes its own 8 bytes of size and type.
  const std::string mvhd = be(8 + mvhd_body.size(), 4) + "mvhd" + mvhd_body;
  const std::string moov = be(8 + mvhd.size(), 4) + "moov" + mvhd;
  return ftyp + mdat + moov;
}

class Attachments : public Platform {
 protected:
  fs::path write_file(const std::string& name, const std::string& bytes) const {
    return dir_.write("files/" + name, bytes);
  }

  // A file of `size` bytes that starts with `start`, the rest a hole.
  fs::path sparse_file(const std::string& name, std::string_view start, std::uint64_t size) const {
    const fs::path path = write_file(name, std::string(start));
    // Growing the file writes no data, so tests at the 30 MB limit stay cheap; the added part
    // reads back as zeros.
    fs::resize_file(path, size);
    return path;
  }

  ordered_json messages() const { return control("GET", "/messages")["messages"]; }
  ordered_json uploads() const { return control("GET", "/uploads")["uploads"]; }

  // Marks `to` as disclosed to, so that a send carries no disclosure.
  void disclosed(const std::string& to) { ASSERT_EQ(run({"send", to, "hello"}).code, 0); }
};

// Follows one image the whole way: the upload, the post that names its key, the stored record and
// the download. The recipient is new, so the disclosure is expected in front of the text.
TEST_F(Attachments, AnImageGoesUnderItsTextInOnePostAndItsKeyDownloadsTheSameBytes) {
  const auto image = write_file("shot.png", std::string(kPngStart) + binary_bytes(200'000, 7));
  const auto r = run({"send", "ou_a1", "--image", image.string(), "look at this"});
  ASSERT_EQ(r.code, 0) << r.err;

  const auto uploaded = uploads();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0]["type"], "image");
  EXPECT_EQ(uploaded[0]["size"], fs::file_size(image));
  EXPECT_EQ(uploaded[0]["sha256"], sha256_of_file(image));
  EXPECT_EQ(uploaded[0]["file_name"], "shot.png");
  const std::string key = uploaded[0]["key"];

  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["msg_type"], "post");
  EXPECT_EQ(r.out, "delivered " + sent[0]["message_id"].get<std::string>() + "\n");
  // Text and picture are separate paragraphs of the same post, and the disclosure is set off from
  // the text by an empty line.
  const ordered_json words = {{"tag", "text"}, {"text", kDisclosure + "\n\nlook at this"}};
  const ordered_json picture = {{"tag", "img"}, {"image_key", key}};
  const ordered_json post = {
      {"zh_cn",
       {{"title", ""},
        {"content",
         ordered_json::array({ordered_json::array({words}), ordered_json::array({picture})})}}}};
  // The content is compared as serialized text, so the order of the members counts; that is why
  // these values are ordered_json.
  EXPECT_EQ(sent[0]["content"], post.dump());
  EXPECT_EQ(sent[0]["attachments"], ordered_json::array({key}));
  // 36 characters is the length of a uuid written out with its hyphens.
  EXPECT_EQ(sent[0]["uuid"].get<std::string>().size(), 36u);

  // One handshake for the token, the upload and the send.
  EXPECT_EQ(counter("tls_handshakes"), 1);
  const auto upload_request = requests(kImagesPath);
  ASSERT_EQ(upload_request.size(), 1u);
  const std::string type = upload_request[0]["headers"]["content-type"];
  EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;

  // The own send is stored with its attachment, and fetch brings the bytes back.
  const std::string id = sent[0]["message_id"];
  const auto out = dir_ / "back.png";
  const auto fetched = run({"fetch", id, key, "--out", out.string()});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(sha256_of_file(out), sha256_of_file(image));
  // `recent` prints a message on one line, so the two line breaks after the disclosure show up as
  // two spaces.
  EXPECT_EQ(run({"recent", "--all"}).out,
            "→ cli_e2e0a7b3c9d2f001: " + kDisclosure + "  look at this [image " + key + "]\n");
}

// Runs one send for each kind of attachment and checks the upload's fields, the messages that come
// of it and the --json report together.
TEST_F(Attachments, SendsEachKindAsThePlatformExpects) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after `send TO`
    std::string file;
    std::string bytes;
    std::vector<std::string> msg_types;  // of the messages, in order
    // Expected in milliseconds; without a value the upload must report null.
    std::optional<std::int64_t> duration;
    std::string file_type;  // "" for images
  };
  const std::string png = std::string(kPngStart) + binary_bytes(5'000, 1);
  // The cases pin down the less obvious mappings: an upper-case extension counts like a lower-case
  // one, .xlsx goes up as "xls", and .txt falls back to "stream". The video is uploaded as "mp4"
  // but sent as a "file" message, while Opus becomes "audio".
  const std::vector<Case> cases = {
      {"an image alone", {}, "a.png", png, {"image"}, std::nullopt, ""},
      {"a file after its text",
       {"the report"},
       "report.PDF",
       "%PDF-1.7\n" + binary_bytes(9'000, 2),
       {"text", "file"},
       std::nullopt,
       "pdf"},
      {"a file alone", {}, "notes.txt", "plain notes\n", {"file"}, std::nullopt, "stream"},
      {"a spreadsheet", {}, "sheet.xlsx", binary_bytes(700, 3), {"file"}, std::nullopt, "xls"},
      {"a voice message", {}, "voice.opus", opus_file(), {"audio"}, 2500, "opus"},
      {"a video", {"the clip"}, "clip.mp4", mp4_file(), {"text", "file"}, 7250, "mp4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string to = fmt::format("ou_kind{}", ++n);
    // The greeting uses up the disclosure for this recipient, so the texts and message counts
    // below are exact. It has to come before the count in `before`.
    disclosed(to);
    const auto before = messages().size();
    const auto path = write_file(c.file, c.bytes);
    std::vector<std::string> args = {"send", to, c.file_type.empty() ? "--image" : "--file",
                                     path.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    const auto r = run(args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;

    const auto upload = uploads().back();
    EXPECT_EQ(upload["sha256"], sha256_of_file(path)) << c.name;
    if (!c.file_type.empty()) {
      EXPECT_EQ(upload["file_type"], c.file_type) << c.name;
      EXPECT_EQ(upload["file_name"], c.file) << c.name;
      EXPECT_EQ(upload["duration"], c.duration ? ordered_json(*c.duration) : ordered_json(nullptr))
          << c.name;
    }
    const auto all = messages();
    // An assertion that ends the test, because the loop below indexes the messages by these
    // counts.
    ASSERT_EQ(all.size(), before + c.msg_types.size()) << c.name;
    // With --json each message is reported on a line of its own, in the order sent.
    std::istringstream lines(r.out);
    for (std::size_t i = 0; i < c.msg_types.size(); ++i) {
      const auto& message = all[before + i];
      EXPECT_EQ(message["msg_type"], c.msg_types[i]) << c.name;
      std::string line;
      std::getline(lines, line);
      const auto reported = ordered_json::parse(line);
      EXPECT_EQ(reported["message_id"], message["message_id"]) << c.name;
      EXPECT_EQ(reported["part"], i + 1);
      EXPECT_EQ(reported["parts"], c.msg_types.size());
      // Only the last message carries the attachment, so only its line may name a key; a text
      // before it must not.
      const bool last = i + 1 == c.msg_types.size();
      const char* member = c.file_type.empty() ? "image_key" : "file_key";
      EXPECT_EQ(reported.contains(member), last) << c.name << ": " << line;
      if (last) {
        EXPECT_EQ(reported[member], upload["key"]) << c.name;
        const ordered_json content = {{member, upload["key"]}};
        EXPECT_EQ(message["content"], content.dump()) << c.name;
      } else {
        EXPECT_EQ(message["text"], c.args.front()) << c.name;
      }
    }
  }
}

// With --reply-to and --thread, the text and the file must both be answers to the same message, in
// the same thread.
TEST_F(Attachments, AnswersAndThreadsAsTextDoes) {
  control("POST", "/push/message",
          {{"text", "send me the log"},
           {"sender", "ou_op"},
           {"message_id", "om_ask"},
           {"chat_id", "oc_ops"},
           {"chat_type", "group"}});
  const auto log = write_file("run.log", binary_bytes(3'000, 4));
  const auto r = run(
      {"send", "oc_ops", "--file", log.string(), "here it is", "--reply-to", "om_ask", "--thread"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto replies = requests("/open-apis/im/v1/messages/om_ask/reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["body"]["msg_type"], "text");
  EXPECT_EQ(replies[1]["body"]["msg_type"], "file");
  for (const auto& reply : replies) {
    EXPECT_EQ(reply["body"]["reply_in_thread"], true);
    EXPECT_EQ(reply["body"]["uuid"].get<std::string>().size(), 36u);
  }
  // Each part needs its own uuid: with a shared one the platform would take the file for a repeat
  // of the text and drop it.
  EXPECT_NE(replies[0]["body"]["uuid"], replies[1]["body"]["uuid"]);
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["thread_id"], sent[1]["thread_id"]);
  // Without this check, two missing thread ids given as empty strings would pass as equal.
  EXPECT_FALSE(sent[1]["thread_id"].get<std::string>().empty());
}

// Covers refusals on the file itself and on the arguments. Each error is matched in full, and the
// end of the test checks that the network and the store were left alone.
TEST_F(Attachments, RefusesBeforeAnyRequest) {
  // A good image for the cases where the arguments are at fault, so that no check on the file can
  // be the cause of the refusal.
  const auto png = write_file("ok.png", std::string(kPngStart) + "rest");
  const auto empty = write_file("empty.png", "");
  const auto text = write_file("words.png", "not an image");
  // One byte over the limit, with a valid signature, so only the size can be refused.
  const auto big_image = sparse_file("big.png", kPngStart, 10'000'001);
  const auto big_file = sparse_file("big.bin", "x", 30'000'001);
  fs::create_directories(dir_ / "files/folder");
  const std::string folder = (dir_ / "files/folder").string();
  const std::string missing = (dir_ / "files/missing.png").string();
  struct Case {
    std::vector<std::string> args;  // after `send ou_r`
    std::string error;
  };
  // A flag at the end, or one followed by another flag, counts as given but has no value; "--json"
  // must not be taken for a path.
  const std::vector<Case> cases = {
      {{"--image", missing}, missing + ": no such file; nothing sent"},
      {{"--file", folder}, folder + " is a directory; nothing sent"},
      {{"--image", empty.string()}, empty.string() + " is empty; nothing sent"},
      {{"--image", big_image.string()},
       big_image.string() +
           " is 10,000,001 bytes, over the platform's limit of 10,000,000 bytes for an image; "
           "nothing sent"},
      {{"--file", big_file.string(), "words"},
       big_file.string() +
           " is 30,000,001 bytes, over the platform's limit of 30,000,000 bytes for a file; "
           "nothing sent"},
      {{"--image", text.string()},
       text.string() +
           " is not an image the platform takes (JPG, PNG, WEBP, GIF, BMP, ICO, TIFF or HEIC); "
           "nothing sent — send it with --file"},
      {{"--image", png.string(), "--file", png.string()},
       "a send carries one attachment: give --image or --file once"},
      {{"--file", png.string(), "--file", png.string()},
       "a send carries one attachment: give --image or --file once"},
      {{"--image"}, "--image needs the path of an image"},
      {{"--file", "--json"}, "--file needs the path of a file"},
      {{"--image", png.string(), "a", "b"},
       "unexpected argument \"b\" for send — quote the text, or pass - to read it from standard "
       "input"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"send", "ou_r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.err, "orvex-lark: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Unreadable: only a user the permissions bind can see it refused.
  if (::geteuid() != 0) {
    const auto locked = write_file("locked.png", std::string(kPngStart));
    fs::permissions(locked, fs::perms::none);
    const auto r = run({"send", "ou_r", "--image", locked.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "orvex-lark: cannot read " + locked.string() + ": Permission denied; nothing sent\n");
  }
  // Not even a token was fetched.
  EXPECT_EQ(counter("requests"), 0);
  // The checks also come before the store is opened, since opening it would create the file.
  EXPECT_FALSE(fs::exists(store_file()));
}

// The limits are inclusive: 10,000,000 and 30,000,000 bytes pass where one byte more is refused
// above. The hash also shows that a body of this size arrives whole.
TEST_F(Attachments, AFileExactlyAtALimitIsSent) {
  disclosed("ou_l");
  const auto image = sparse_file("limit.png", kPngStart, 10'000'000);
  const auto file = sparse_file("limit.bin", "start", 30'000'000);
  for (const auto& [flag, path] : {std::pair{"--image", image}, std::pair{"--file", file}}) {
    const auto r = run({"send", "ou_l", flag, path.string()});
    ASSERT_EQ(r.code, 0) << flag << ": " << r.err;
    const auto upload = uploads().back();
    EXPECT_EQ(upload["size"], fs::file_size(path)) << flag;
    EXPECT_EQ(upload["sha256"], sha256_of_file(path)) << flag;
  }
}

// First an upload that succeeds after one wait, then uploads that fail for good. In the failing
// cases, the text given along with the image must not go out either.
TEST_F(Attachments, WaitsOutTheRateLimitOnTheUploadAndNamesTheUploadsRefusals) {
  disclosed("ou_w");
  const auto png = write_file("a.png", std::string(kPngStart) + binary_bytes(100, 5));
  // One 429 whose header asks for a wait of one second; the next upload is answered normally.
  control("POST", "/script",
          {{"endpoint", "upload"},
           {"times", 1},
           {"status", 429},
           {"code", 99991400},
           {"msg", "request trigger frequency limit"},
           {"headers", {{"x-ogw-ratelimit-reset", "1"}}}});
  const auto waited = run({"send", "ou_w", "--image", png.string()});
  ASSERT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.err, "rate-limited by the platform; retrying the upload in 1s\n");
  // Two requests but one stored upload: the refused try left nothing behind.
  EXPECT_EQ(requests(kImagesPath).size(), 2u);
  EXPECT_EQ(uploads().size(), 1u);

  struct Case {
    json script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"code", 99991672}, {"msg", "Access denied"}},
       "rejected by the platform: Access denied (99991672) — uploading needs the scope "
       "im:resource (or im:resource:upload); grant it in the developer console and publish a "
       "version"},
      {{{"code", 234006}, {"msg", "too big"}}, "the platform refused the upload (234006): too big"},
      {{{"json", {{"code", 0}, {"data", json::object()}}}},
       "transport: the platform answered the upload without a usable key"},
      // Both tries: a kept connection closed before its answer is tried once
      // more on a fresh one.
      {{{"drop", true}, {"times", 2}}, "transport: upload: "},
  };
  // Counted after the successful send, so any message that a failing case lets through shows up as
  // a difference.
  const auto sent_before = messages().size();
  for (const auto& c : cases) {
    // A copy, because the case is const and the endpoint and the number of times are filled in
    // here.
    json script = c.script;
    script["endpoint"] = "upload";
    if (!script.contains("times")) script["times"] = 1;
    control("POST", "/script", script);
    const auto r = run({"send", "ou_w", "--image", png.string(), "words"});
    EXPECT_EQ(r.code, 1);
    // Only the start is compared, since a dropped connection's error goes on with text from the
    // transport layer that the test doesn't fix.
    const std::string prefix = "orvex-lark: uploading " + png.string() + ": " + c.error;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_NE(r.err.find("; nothing sent"), std::string::npos) << r.err;
    expect_no_secrets(r.out + r.err, "send output");
  }
  EXPECT_EQ(messages().size(), sent_before);
}

// The uuids of a send come from what is sent, so running the same command again repeats them and
// the platform recognizes the message it already has.
TEST_F(Attachments, ARerunAfterAnUnknownDeliverySendsTheMessageOnce) {
  disclosed("ou_u");
  const auto file = write_file("report.pdf", "%PDF-1.7\n" + binary_bytes(4'000, 8));
  // The message is taken, but neither answer comes back.
  control("POST", "/script", {{"endpoint", "send"}, {"times", 2}, {"drop", true}});
  const auto unknown = run({"send", "ou_u", "--file", file.string()});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("delivery is unknown; running the same command again within the "
                             "hour is safe"),
            std::string::npos)
      << unknown.err;
  const auto before = messages();
  // The file appears once although both tries reached the platform, as they carried the same uuid.
  ASSERT_EQ(before.size(), 2u);  // the greeting and the file

  const auto again = run({"send", "ou_u", "--file", file.string()});
  ASSERT_EQ(again.code, 0) << again.err;
  // The rerun reports the id of the message that was taken the first time.
  EXPECT_EQ(again.out, "delivered " + before.back()["message_id"].get<std::string>() + "\n");
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(uploads().size(), 2u);  // the file went up again; only its message is held back

  // Another file is another command: fresh uuids, a message of its own.
  const auto other = write_file("other.pdf", "%PDF-1.7\n" + binary_bytes(4'000, 9));
  // Both files have the same size, so the difference must come from the rest of their identity,
  // such as the path.
  ASSERT_EQ(run({"send", "ou_u", "--file", other.string()}).code, 0);
  EXPECT_EQ(messages().size(), 3u);
}

// Runs the binary with its standard error on a pseudo-terminal; what the
// terminal showed.
std::string terminal_of(const std::vector<std::string>& args, const testkit::Env& env,
                        const fs::path& out_file, int& code) {
  std::vector<std::string> argv{testkit::orvex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointer arrays below point into these strings, so argv and envp must stay alive and
  // unchanged until the exec.
  const std::vector<std::string> envp = env.entries();
  std::vector<char*> argv_c, envp_c;
  for (const auto& arg : argv)
    argv_c.push_back(const_cast<char*>(arg.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& entry : envp)
    envp_c.push_back(const_cast<char*>(entry.c_str()));
  envp_c.push_back(nullptr);
  // Raw mode turns off output processing; otherwise the terminal would turn "\n" into "\r\n" and
  // the exact matches would fail.
  termios raw{};
  ::cfmakeraw(&raw);
  int terminal = -1;
  // The child starts with all three standard streams on the terminal. Moving output to a file and
  // input to /dev/null leaves only standard error there.
  const pid_t pid = ::forkpty(&terminal, nullptr, &raw, nullptr);
  if (pid == 0) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(in, STDIN_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(argv_c[0], argv_c.data(), envp_c.data());
    ::_exit(127);
  }
  std::string shown;
  if (pid < 0) return shown;
  char buffer[4096];
  for (;;) {
    // Drained before waitpid, because a child that fills the terminal's buffer would block and
    // never exit. On Linux the read fails with EIO once the child's side is closed, so an error is
    // a normal end here, like 0.
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus the signal's number, as a shell reports it.
  code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return shown;
}

// Compares a file over the threshold, one exactly at it, and the larger one again without a
// terminal.
TEST_F(Attachments, ATerminalShowsProgressForFilesOverOneMebibyte) {
  disclosed("ou_t");
  const auto big = sparse_file("big.bin", "x", 3 * 1024 * 1024);
  // Exactly 1 MiB: the threshold itself doesn't count as over, so no line may appear.
  const auto small = write_file("small.bin", binary_bytes(1024 * 1024, 6));
  int code = -1;
  const auto shown =
      terminal_of({"send", "ou_t", "--file", big.string()}, env_, dir_ / "out.txt", code);
  ASSERT_EQ(code, 0) << shown;
  // A draw after 256 KiB, for instance, gives this line: 0.25 of 3 MiB is 8.3%, shown as 0.2 and
  // 8%.
  EXPECT_NE(shown.find("\ruploading big.bin: 0.2 of 3.0 MiB (8%)\033[K"), std::string::npos)
      << shown;
  // The closing newline comes from finish(), so whatever is printed next starts on a fresh line.
  EXPECT_TRUE(shown.ends_with("\ruploading big.bin: 3.0 of 3.0 MiB (100%)\033[K\n")) << shown;

  const auto quiet =
      terminal_of({"send", "ou_t", "--file", small.string()}, env_, dir_ / "out.txt", code);
  ASSERT_EQ(code, 0) << quiet;
  EXPECT_EQ(quiet, "");
  // Not on a terminal, no line at all.
  const auto piped = run({"send", "ou_t", "--file", big.string()});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace cli
