#include "lark/wire/split.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace lark {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
constexpr MessageFormat kFormats[] = {MessageFormat::text, MessageFormat::markdown};

std::string format_name(MessageFormat format) {
  return format == MessageFormat::text ? "text" : "markdown";
}

std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The content a message of `text` is sent with: plain text, or markdown in a
// post's one element.
json content_of(std::string_view text, MessageFormat format) {
  if (format == MessageFormat::text) return json{{"text", std::string(text)}};
  const json element = {{"tag", "md"}, {"text", std::string(text)}};
  const json post = {{"title", ""}, {"content", json::array({json::array({element})})}};
  return json{{"zh_cn", post}};
}

// The bytes `text` adds to a request body, measured by encoding it as the
// sender does rather than by the function under test.
std::size_t body_cost(std::string_view text, MessageFormat format) {
  const auto body_size = [format](std::string_view t) {
    return dumped(json{{"receive_id", "ou_1"}, {"content", dumped(content_of(t, format))}}).size();
  };
  return body_size(text) - body_size("");
}

TEST(TwiceEncodedSize, MatchesTheEncodersInBothShapes) {
  const std::vector<std::string> cases = {
      "",
      "plain words",
      "\"quoted\" and \\back\\slashed\\",
      "line\nbreaks\r\n\ttab \b\f",
      "nul \0 and \x01 \x1f \x7f"s,
      "中文 é 😀",
      "lone \x80 continuation",
      "truncated \xE4\xB8",
      "truncated \xE4\xB8 then text",
      "overlong \xC0\xAF, surrogate \xED\xA0\x80, beyond \xF4\x90\x80\x80, \xF5\xFF",
  };
  for (const MessageFormat format : kFormats) {
    for (const std::string& text : cases)
      EXPECT_EQ(twice_encoded_size(text), body_cost(text, format))
          << format_name(format) << ": " << base::quoted_form(text);
  }
}

TEST(TwiceEncodedSize, MatchesTheEncodersOnArbitraryBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t length = rng() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      // Favour the bytes that matter: escapes, controls, lead and
      // continuation bytes.
      static const char interesting[] = {'"',    '\\',   '\n',   '\r',   '\x01',
                                         '\xC3', '\xA9', '\xE4', '\xB8', '\xAD',
                                         '\xF0', '\x9F', '\x98', '\x80', '\xFF'};
      text += rng() % 2 ? interesting[rng() % sizeof interesting] : static_cast<char>(rng() % 256);
    }
    ASSERT_EQ(twice_encoded_size(text), body_cost(text, MessageFormat::text))
        << base::quoted_form(text);
  }
}

}  // namespace
}  // namespace lark
