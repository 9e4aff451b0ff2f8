#include "standin/src/resources.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

Json registration(Json extra) {
  Json out = {{"message_id", "om_1"}, {"key", "file_v3_a"}, {"type", "file"}};
  out.update(extra);
  return out;
}

TEST(Resources, ReadsTheBytesAsBase64OrText) {
  struct Case {
    Json given;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{{"base64", "AP8QgA=="}}, std::string("\0\xff\x10\x80", 4)},
      {{{"base64", "AP8QgA"}}, std::string("\0\xff\x10\x80", 4)},  // padding is optional
      {{{"base64", "+/+/"}}, "\xfb\xff\xbf"},
      {{{"base64", ""}}, ""},
      {{{"text", "héllo"}}, "héllo"},
      {{{"text", "ab"}, {"repeat", 3}}, "ababab"},
      {{{"text", ""}, {"repeat", 1'000'000'000}}, ""},
  };
  for (const auto& c : cases) {
    const auto entry = parse_resource(registration(c.given));
    ASSERT_TRUE(entry) << c.given.dump() << ": " << entry.error();
    EXPECT_EQ(entry->resource.bytes, c.bytes) << c.given.dump();
    EXPECT_EQ(entry->resource.size(), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(entry->resource.content_type, "application/octet-stream");
  }
}

TEST(Resources, StandsForAFileOverTheLimitWithoutItsBytes) {
  const auto big = parse_resource(registration({{"size", kResourceLimit + 1}}));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->resource.size(), kResourceLimit + 1);
  EXPECT_TRUE(big->resource.bytes.empty());

  Resources resources;
  resources.add(std::move(*big));
  EXPECT_EQ(resources.find("om_1", "file_v3_a", ResourceType::file).outcome, Lookup::too_large);
  EXPECT_EQ(resources.to_json()[0]["size"], kResourceLimit + 1);
}

TEST(Resources, RefusesRegistrationsItCannotServe) {
  const std::vector<Json> refused = {
      Json::array(),
      {{"key", "k"}, {"type", "file"}, {"text", "x"}},
      {{"message_id", ""}, {"key", "k"}, {"type", "file"}, {"text", "x"}},
      registration({{"type", "video"}, {"text", "x"}}),
      registration({{"text", "x"}, {"base64", "eA=="}}),
      registration(Json::object()),
      registration({{"base64", "a$b="}}),
      registration({{"base64", "abcde"}}),
      registration({{"text", 5}}),
      registration({{"text", "x"}, {"repeat", 0}}),
      registration({{"text", "x"}, {"repeat", kResourceLimit + 1}}),
      registration({{"size", kResourceLimit}}),
      registration({{"size", kResourceLimit + 1}, {"text", "x"}}),
      registration({{"text", "x"}, {"file_name", "a\r\nSet-Cookie: x"}}),
      registration({{"text", "x"}, {"content_type", ""}}),
      registration({{"text", "x"}, {"colour", "red"}}),
  };
  for (const auto& given : refused)
    EXPECT_FALSE(parse_resource(given)) << given.dump();
}

}  // namespace
}  // namespace standin
