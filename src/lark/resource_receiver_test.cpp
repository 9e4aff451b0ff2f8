#include "lark/resource_receiver.h"

#include <gtest/gtest.h>

#include <vector>

namespace lark {
namespace {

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
