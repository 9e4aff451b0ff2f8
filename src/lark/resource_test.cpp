#include "lark/resource.h"

#include <gtest/gtest.h>

#include <vector>

#include "lark/wire/ids.h"

namespace lark {
namespace {

using Kind = channel::Error::Kind;

TEST(CheckPlatformWord, TakesOnlyWhatCannotLeaveAPathSegment) {
  const std::string longest(kMaxIdLength, 'k');
  for (const std::string& ok : std::vector<std::string>{"om_dc13264520392913993dd051dba21dcf",
                                                        "file_456a92d6-c6ea-4de4-ac3f-7afcf44ac78g",
                                                        "img_v3_02ab_X", "-", "_", longest}) {
    EXPECT_TRUE(check_platform_word("key", ok).ok()) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", "..", "../etc/passwd", "a/b", "a\\b", "a?type=file", "a#b", "a%2Fb", "a b", "a.png",
           "img\n", std::string("a\0b", 3), "ключ", longest + "k"}) {
    EXPECT_FALSE(check_platform_word("key", bad).ok()) << bad;
  }
  const auto refused = check_platform_word("message id", "../x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "message id \"../x\" is not a platform id: those are 1 to 128 letters, digits, '_' or "
            "'-'");
}

TEST(ResourceType, ImagesAreImagesAndTheRestFilesButStickers) {
  struct Case {
    std::string kind, type, error;
  };
  const Case cases[] = {
      {"image", "image", ""},
      {"file", "file", ""},
      {"audio", "file", ""},
      {"video", "file", ""},
      {"sticker", "", "k1 is a sticker, and the platform does not let apps download stickers"},
      {"Image", "", "k1 is of kind \"Image\", which the platform's resource API does not serve"},
      {"", "", "k1 is of kind \"\", which the platform's resource API does not serve"},
  };
  for (const auto& c : cases) {
    const auto type = resource_type(c.kind, "k1");
    EXPECT_EQ(type.ok() ? std::string(*type) : type.error(), c.error.empty() ? c.type : c.error)
        << c.kind;
  }
}

TEST(ResourceUrl, PutsTheWordsInThePathAndTheTypeInTheQuery) {
  EXPECT_EQ(resource_url("https://open.feishu.cn", "om_1", "img_2", "image"),
            "https://open.feishu.cn/open-apis/im/v1/messages/om_1/resources/img_2?type=image");
}

TEST(ExtensionFor, ReadsTheMediaTypeAndIgnoresItsParameters) {
  struct Case {
    std::string content_type, extension;
  };
  const Case cases[] = {
      {"image/png", ".png"},
      {"IMAGE/PNG; charset=binary", ".png"},
      {" image/jpeg\t", ".jpg"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"application/pdf", ".pdf"},
      {"video/mp4", ".mp4"},
      {"audio/mpeg", ".mp3"},
      {"audio/ogg; codecs=opus", ".ogg"},
      {"application/octet-stream", ""},
      {"image/png2", ""},
      {"image", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extension_for(c.content_type), c.extension) << c.content_type;
}

TEST(ClassifyDownload, NamesTheForwardedCaseAndSharesTheCommonRefusals) {
  struct Case {
    std::int64_t code;
    Kind kind;
    std::string rendered;
  };
  const Case cases[] = {
      {234043, Kind::Rejected,
       "rejected by the platform: m (234043) — the platform serves no resources of the messages "
       "inside a forwarded message, nor of cards"},
      {99991663, Kind::Auth, "auth: token refused (99991663): m"},
      {230020, Kind::Transport, "transport: rate limited by the platform (230020): m"},
      {10014, Kind::Auth, "auth: app credentials refused (10014): m"},
      {234001, Kind::Other, "the platform refused the download (234001): m"},
  };
  for (const auto& c : cases) {
    const auto error = classify_download(c.code, "m");
    EXPECT_EQ(error.kind, c.kind) << c.code;
    EXPECT_EQ(error.render(), c.rendered) << c.code;
  }
}

// Records what reaches it; refuses the write of a piece equal to `poison`.
struct RecordingSink : ResourceSink {
  int begun = 0;
  std::string content_type;
  std::optional<std::uint64_t> size;
  std::string bytes;
  std::string poison = "\x01";

  base::Status begin(std::string_view type, std::optional<std::uint64_t> announced) override {
    ++begun;
    content_type = type;
    size = announced;
    return {};
  }
  base::Status write(std::string_view piece) override {
    if (piece == poison) return base::fail("disk full");
    bytes += piece;
    return {};
  }
};

struct Exchange {
  HttpHead head;
  std::vector<std::string> pieces;
};

// Plays one answer to a receiver the way the HTTP client does: the head, then
// the pieces until one is refused.
base::Result<void, channel::Error> play(ResourceReceiver& receiver, const Exchange& exchange) {
  base::Result<HttpHead, HttpError> ended = exchange.head;
  auto status = receiver.head(exchange.head);
  for (std::size_t i = 0; status && i < exchange.pieces.size(); ++i)
    status = receiver.body(exchange.pieces[i]);
  if (!status) ended = base::fail(HttpError{status.error(), "https://x"});
  return receiver.outcome(ended);
}

HttpHead head(unsigned status, std::string reason, std::string type,
              std::optional<std::uint64_t> length = std::nullopt) {
  return {status, std::move(reason), std::move(type), length};
}

TEST(ResourceReceiver, StreamsTheResourceAndJudgesEveryOtherAnswer) {
  struct Case {
    std::string name;
    Exchange exchange;
    std::string error;  // rendered; empty: the resource arrived
    std::string bytes;  // what reached the sink
    int begun;
  };
  const std::string kForwarded =
      "rejected by the platform: no (234043) — the platform serves no resources of the messages "
      "inside a forwarded message, nor of cards";
  const std::string half(20, 'h');
  const std::string whole = half + half;
  const Case cases[] = {
      {"resource with a length",
       {head(200, "OK", "image/png", 6), {"abc", "def"}},
       "",
       "abcdef",
       1},
      {"resource without a length",
       {head(200, "OK", "", std::nullopt), {"ab", "", "c"}},
       "",
       "abc",
       1},
      {"exactly the limit", {head(200, "OK", "video/mp4", 40), {half, half}}, "", whole, 1},
      {"announced over the limit",
       {head(200, "OK", "video/mp4", 41), {whole + "x"}},
       "the resource is 41 bytes, over the platform's limit of 40 bytes",
       "",
       0},
      {"counted over the limit",
       {head(200, "OK", "video/mp4"), {half, half, "x"}},
       "the resource runs past the platform's limit of 40 bytes",
       whole,
       1},
      {"refused with a code",
       {head(400, "Bad Request", "application/json; charset=utf-8"),
        {R"({"code":234043,)", R"("msg":"no"})"}},
       kForwarded,
       "",
       0},
      {"refused with a code under a success status",
       {head(200, "OK", "application/json"), {R"({"code":99991663,"msg":"bad token"})"}},
       "auth: token refused (99991663): bad token",
       R"({"code":99991663,"msg":"bad token"})",
       1},
      {"a JSON file",
       {head(200, "OK", "application/json"), {R"({"code":5})"}},
       "",
       R"({"code":5})",
       1},
      {"an error page",
       {head(502, "Bad Gateway", "text/html"), {"<html>502</html>"}},
       "transport: the platform answered HTTP 502 Bad Gateway, with no error code",
       "",
       0},
      {"an endless error page",
       {head(503, "Service Unavailable", ""), {std::string(64 * 1024, 'e'), "more"}},
       "transport: the platform answered HTTP 503 Service Unavailable, with no error code",
       "",
       0},
      {"an error with code 0",
       {head(500, "Internal Server Error", "application/json"), {R"({"code":0})"}},
       "transport: the platform answered HTTP 500 Internal Server Error, with no error code",
       "",
       0},
      {"the sink fails", {head(200, "OK", "text/plain"), {"a", "\x01", "b"}}, "disk full", "a", 1},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ResourceReceiver receiver(sink, 40);
    const auto outcome = play(receiver, c.exchange);
    EXPECT_EQ(outcome.ok() ? "" : outcome.error().render(), c.error) << c.name;
    EXPECT_EQ(sink.bytes, c.bytes) << c.name;
    EXPECT_EQ(sink.begun, c.begun) << c.name;
    if (c.begun == 1) {
      EXPECT_EQ(sink.content_type, c.exchange.head.content_type) << c.name;
      EXPECT_EQ(sink.size, c.exchange.head.content_length) << c.name;
    }
  }
}

TEST(ResourceReceiver, ANetworkFailureShowsWithoutTheUrl) {
  RecordingSink sink;
  ResourceReceiver receiver(sink);
  ASSERT_TRUE(receiver.head(head(200, "OK", "image/png", 100)).ok());
  ASSERT_TRUE(receiver.body("partial").ok());
  const std::string url = "https://h/open-apis/im/v1/messages/om_1/resources/k?type=image";
  const base::Result<HttpHead, HttpError> ended =
      base::fail(HttpError{"reading the answer: timed out for url (" + url + ")", url});
  const auto outcome = receiver.outcome(ended);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().render(), "transport: download: reading the answer: timed out");
}

}  // namespace
}  // namespace lark
