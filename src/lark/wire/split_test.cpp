#include "lark/wire/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"

namespace lark {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
constexpr auto npos = std::string_view::npos;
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

std::string mark(std::size_t index, std::size_t count) {
  return "\n(" + std::to_string(index) + "/" + std::to_string(count) + ")";
}

// The parts without their marks, each checked to end with "\n(i/n)".
std::vector<std::string> unmarked(const std::vector<std::string>& parts) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string expected = mark(i + 1, parts.size());
    EXPECT_TRUE(parts[i].ends_with(expected)) << "part " << i + 1 << ": " << parts[i];
    chunks.push_back(
        parts[i].substr(0, parts[i].size() - std::min(expected.size(), parts[i].size())));
  }
  return chunks;
}

void expect_within_budgets(const std::vector<std::string>& parts, MessageFormat format,
                           std::size_t budget, std::size_t first_reserve) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t limit = i == 0 ? budget - first_reserve : budget;
    EXPECT_LE(body_cost(parts[i], format), limit) << "part " << i + 1 << " of " << parts.size();
  }
}

// What a cut may drop between two parts: nothing, one line break, or a run of
// blank lines from the end of one line to the start of another.
bool droppable(std::string_view gap) {
  if (gap.empty() || gap == "\n" || gap == "\r\n") return true;
  return gap.find_first_not_of(" \t\r\n") == npos &&
         std::count(gap.begin(), gap.end(), '\n') >= 2 && gap.ends_with('\n') &&
         (gap.starts_with('\n') || gap.starts_with("\r\n"));
}

// Whether `text` is `chunks` in order with only droppable gaps between them.
bool rejoins(std::string_view text, std::span<const std::string> chunks) {
  if (chunks.size() <= 1) return chunks.empty() ? text.empty() : text == chunks.front();
  if (!text.starts_with(chunks.front())) return false;
  const std::string_view rest = text.substr(chunks.front().size());
  for (std::size_t gap = 0; gap <= rest.size(); ++gap) {
    if (gap > 0 && std::string_view(" \t\r\n").find(rest[gap - 1]) == npos) break;
    if (droppable(rest.substr(0, gap)) && rejoins(rest.substr(gap), chunks.subspan(1))) return true;
  }
  return false;
}

// Words, characters that escape, CJK and emoji, in lines and paragraphs,
// some with Windows line breaks or blank lines holding spaces.
constexpr std::string_view kProse[] = {
    "word", "lorem", "ipsum", " ",  " ",  " ",    "\"quoted\"", "C:\\dir", "\t", "\x01",
    "中文", "😀",     "é",     "\n", "\n", "\n\n", "\n \n\t\n",  "\r\n",    "x"};
// Lines of code, some blank, none with a fence or a Windows line break.
constexpr std::string_view kCode[] = {"x", " = ", "\"s\"", "\\n", "\t", "中文", "\n", "\n", "\n\n"};

std::string sample(std::mt19937& rng, std::span<const std::string_view> tokens, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes)
    out += tokens[rng() % tokens.size()];
  return out;
}

std::string first_char(std::string_view s) {
  return std::string(base::cut_chars(s, 1));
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
      static constexpr char kInteresting[] = {'"',    '\\',   '\n',   '\r',   '\x01',
                                              '\xC3', '\xA9', '\xE4', '\xB8', '\xAD',
                                              '\xF0', '\x9F', '\x98', '\x80', '\xFF'};
      text +=
          rng() % 2 ? kInteresting[rng() % sizeof kInteresting] : static_cast<char>(rng() % 256);
    }
    ASSERT_EQ(twice_encoded_size(text), body_cost(text, MessageFormat::text))
        << base::quoted_form(text);
  }
}

TEST(SplitMessage, WholeTextWhenItFits) {
  const std::vector<std::string> texts = {"", " \n\t ", "hello", "中文 \"q\" \\ 😀", "a\n\nb"};
  for (const std::size_t reserve : {0u, 25u}) {
    for (const std::string& text : texts) {
      const std::size_t exact = twice_encoded_size(text) + reserve;
      EXPECT_EQ(split_message(text, MessageFormat::text, exact, reserve),
                std::vector<std::string>{text})
          << base::quoted_form(text);
      if (text.empty()) continue;
      EXPECT_GT(split_message(text, MessageFormat::text, exact - 1, reserve).size(), 1u)
          << base::quoted_form(text);
    }
  }
  EXPECT_EQ(split_message("", MessageFormat::markdown, 0, 0), std::vector<std::string>{""});
}

TEST(SplitMessage, PrefersBlankLinesThenLineBreaksThenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string reach;  // the first part may hold this much with its mark
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"blank line before a later line break",
       "one two\nthree four\n\nfive six\nseven eight\n\nnine ten",
       "one two\nthree four\n\nfive six",
       {"one two\nthree four", "five six\nseven eight", "nine ten"}},
      {"line break before a later character",
       "one two\nthree four\nfive six\nseven eight",
       "one two\nthree four\nfive",
       {"one two\nthree four", "five six\nseven eight"}},
      {"characters when no line ends",
       "abcdefghijklmnopqrst",
       "abcdefghij",
       {"abcdefghij", "klmnopqrst"}},
      {"Windows line breaks",
       "one\r\n\r\ntwo three\r\nfour",
       "one\r\n\r\ntwo",
       {"one", "two three", "four"}},
      {"blank lines holding spaces",
       "one\n  \n\t\ntwo three four five",
       "one\n  \n\t\ntwo",
       {"one", "two three four five"}},
  };
  for (const MessageFormat format : kFormats) {
    for (const Case& c : cases) {
      const std::size_t budget =
          twice_encoded_size(c.reach) + twice_encoded_size(mark(1, c.chunks.size()));
      const auto parts = split_message(c.text, format, budget, 0);
      EXPECT_EQ(unmarked(parts), c.chunks) << format_name(format) << ": " << c.name;
      expect_within_budgets(parts, format, budget, 0);
    }
  }
}

TEST(SplitMessage, NeverCutsInsideACharacter) {
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "中文😀é한글";
  // From the first budget that holds an emoji and a two-digit mark.
  for (std::size_t budget = 16; budget <= 60; ++budget) {
    const auto parts = split_message(text, MessageFormat::text, budget, 0);
    const auto chunks = unmarked(parts);
    for (const std::string& part : parts)
      EXPECT_TRUE(base::valid_utf8(part)) << "budget " << budget << ": " << part;
    EXPECT_TRUE(rejoins(text, chunks)) << "budget " << budget;
    expect_within_budgets(parts, MessageFormat::text, budget, 0);
  }
}

// With no line breaks every cut is between characters, so each part but the
// last is full: one more character would pass its budget. A splitter that
// measured the text once encoded, or too cautiously, fails one way or the
// other.
TEST(SplitMessage, FillsEachCutByTheTwiceEncodedSize) {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "say \"hi\" to C:\\dir\\ \x01\t";
  for (const MessageFormat format : kFormats) {
    for (const std::size_t reserve : {0u, 30u}) {
      const std::size_t budget = 100;
      const auto parts = split_message(text, format, budget, reserve);
      const auto chunks = unmarked(parts);
      ASSERT_GT(parts.size(), 2u);
      EXPECT_TRUE(rejoins(text, chunks));
      expect_within_budgets(parts, format, budget, reserve);
      for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        const std::string fuller =
            chunks[i] + first_char(chunks[i + 1]) + mark(i + 1, parts.size());
        EXPECT_GT(body_cost(fuller, format), i == 0 ? budget - reserve : budget)
            << format_name(format) << ", part " << i + 1;
      }
    }
  }
}

TEST(SplitMessage, EverythingFitsAndRejoinsIntoTheText) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    const std::string text = sample(rng, kProse, 200 + rng() % 1500);
    for (const std::size_t budget : {40u, 64u, 100u, 257u}) {
      for (const std::size_t reserve : {0u, 17u}) {
        const auto parts = split_message(text, MessageFormat::text, budget, reserve);
        expect_within_budgets(parts, MessageFormat::text, budget, reserve);
        EXPECT_TRUE(rejoins(text, unmarked(parts)))
            << "budget " << budget << ", reserve " << reserve << ": " << base::quoted_form(text);
        // Without fences, markdown is cut exactly as plain text.
        EXPECT_EQ(split_message(text, MessageFormat::markdown, budget, reserve), parts);
      }
    }
  }
}

TEST(SplitMessage, MarksCountFromOneToN) {
  for (const std::size_t count : {2u, 3u, 9u, 10u, 11u}) {
    std::vector<std::string> paragraphs;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      paragraphs.push_back("Paragraph " + std::string(1, static_cast<char>('A' + i)) + ".");
      text += (i > 0 ? "\n\n" : "") + paragraphs.back();
    }
    // Room for one paragraph and the widest mark, not for two paragraphs.
    const std::size_t budget =
        twice_encoded_size(paragraphs[0]) + twice_encoded_size(mark(count, count));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i)
      expected.push_back(paragraphs[i] + mark(i + 1, count));
    EXPECT_EQ(split_message(text, MessageFormat::text, budget, 0), expected) << count;
  }
}

// Around nine parts the marks gain a digit, which takes room from every part:
// the count must be settled before the text is cut.
TEST(SplitMessage, MarksStayWithinBudgetAsNineBecomeTen) {
  const std::size_t budget = 30;
  std::vector<std::size_t> counts;
  for (std::size_t length = 150; length <= 260; ++length) {
    const std::string text(length, 'a');
    const auto parts = split_message(text, MessageFormat::text, budget, 0);
    counts.push_back(parts.size());
    EXPECT_TRUE(rejoins(text, unmarked(parts))) << "length " << length;
    expect_within_budgets(parts, MessageFormat::text, budget, 0);
  }
  EXPECT_NE(std::find(counts.begin(), counts.end(), 9u), counts.end());
  EXPECT_NE(std::find(counts.begin(), counts.end(), 10u), counts.end());
}

// The code inside the blocks of `parts`, marks removed, lines joined with
// line breaks across parts; checks that every part closes what it opens.
std::string code_read_back(const std::vector<std::string>& chunks, std::string_view opening,
                           std::string_view closing) {
  std::vector<std::string> lines;
  for (const std::string& chunk : chunks) {
    bool inside = false;
    std::size_t start = 0;
    while (start <= chunk.size()) {
      const std::size_t end = std::min(chunk.find('\n', start), chunk.size());
      const std::string_view line = std::string_view(chunk).substr(start, end - start);
      if (!inside && line == opening) {
        inside = true;
      } else if (inside && line == closing) {
        inside = false;
      } else if (inside) {
        lines.emplace_back(line);
      }
      start = end + 1;
    }
    EXPECT_FALSE(inside) << "a part leaves its code block open: " << chunk;
  }
  std::string code;
  for (std::size_t i = 0; i < lines.size(); ++i)
    code += (i > 0 ? "\n" : "") + lines[i];
  return code;
}

// The chunks with the fences a cut added taken away: a closing line ending
// one chunk where the next starts with the opening line. Valid where the text
// has no block ending just before another begins.
struct Stripped {
  std::vector<std::string> chunks;
  std::size_t added = 0;
};

Stripped without_added_fences(std::vector<std::string> chunks, const std::string& opening,
                              const std::string& closing) {
  std::size_t added = 0;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (!chunks[i - 1].ends_with("\n" + closing) || !chunks[i].starts_with(opening + "\n"))
      continue;
    chunks[i - 1].resize(chunks[i - 1].size() - closing.size() - 1);
    chunks[i].erase(0, opening.size() + 1);
    ++added;
  }
  return {std::move(chunks), added};
}

TEST(SplitMessage, ClosesAndReopensACodeBlockItCuts) {
  struct Case {
    std::string opening, closing;
  };
  const std::vector<Case> cases = {
      {"```python", "```"}, {"~~~ js", "~~~"}, {"````", "````"}, {"  ```sh", "  ```"}};
  std::string code;
  for (int i = 0; i < 30; ++i) {
    if (i > 0) code += '\n';
    if (i == 12) continue;  // a blank line of code, which no cut may drop
    code += "x_";
    code += std::to_string(i);
    code += " = \"a\\b\"";
  }
  for (const Case& c : cases) {
    const std::string text =
        "Intro line.\n\n" + c.opening + "\n" + code + "\n" + c.closing + "\n\nOutro.";
    const std::size_t budget = 200;
    const auto parts = split_message(text, MessageFormat::markdown, budget, 0);
    const auto chunks = unmarked(parts);
    expect_within_budgets(parts, MessageFormat::markdown, budget, 0);
    EXPECT_EQ(code_read_back(chunks, c.opening, c.closing), code) << c.opening;

    const auto stripped = without_added_fences(chunks, c.opening, c.closing);
    EXPECT_LT(stripped.added, chunks.size()) << c.opening;
    EXPECT_GT(stripped.added, 0u) << c.opening;
    EXPECT_TRUE(rejoins(text, stripped.chunks)) << c.opening;
  }
}

TEST(SplitMessage, CutsALongCodeLineInsideItsBlock) {
  const std::string line(300, 'a');
  const auto parts = split_message("```c\n" + line + "\n```", MessageFormat::markdown, 60, 0);
  const auto chunks = unmarked(parts);
  ASSERT_GT(chunks.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_TRUE(chunks[i].starts_with("```c\n")) << chunks[i];
    EXPECT_TRUE(chunks[i].ends_with("\n```")) << chunks[i];
    joined += chunks[i].substr(5, chunks[i].size() - 9);
  }
  EXPECT_EQ(joined, line);
  expect_within_budgets(parts, MessageFormat::markdown, 60, 0);
}

TEST(SplitMessage, OneCharacterEachWhenNothingMoreFits) {
  const std::vector<std::string> expected = {std::string("a").append(mark(1, 3)),
                                             std::string("b").append(mark(2, 3)),
                                             std::string("中").append(mark(3, 3))};
  EXPECT_EQ(split_message("ab中", MessageFormat::text, 3, 0), expected);
}

// Prose with code blocks between its paragraphs, and the blocks' code joined
// by line breaks.
struct Document {
  std::string text;
  std::string code;
};

Document sample_document(std::mt19937& rng, std::size_t bytes) {
  Document document;
  while (document.text.size() < bytes) {
    const std::string code = sample(rng, kCode, 1 + rng() % 4000);
    document.text +=
        "Prose " + sample(rng, kProse, rng() % 4000) + "\n\n```py\n" + code + "\n```\n\n";
    document.code += (document.code.empty() ? "" : "\n") + code;
  }
  document.text += "The end.";
  return document;
}

TEST(SplitMessage, FourHundredKilobytes) {
  std::mt19937 rng(400);
  const std::size_t reserve = 500;
  const std::string prose = sample(rng, kProse, 400 * 1024);
  // The platform's limits on the body, less room for its other members.
  for (const std::size_t budget : {std::size_t{150 * 1024 - 300}, std::size_t{2000}}) {
    const auto parts = split_message(prose, MessageFormat::text, budget, reserve);
    ASSERT_GT(parts.size(), 2u);
    expect_within_budgets(parts, MessageFormat::text, budget, reserve);
    EXPECT_TRUE(rejoins(prose, unmarked(parts))) << budget;
  }
  const Document document = sample_document(rng, 400 * 1024);
  for (const std::size_t budget : {std::size_t{30 * 1024 - 300}, std::size_t{2000}}) {
    const auto parts = split_message(document.text, MessageFormat::markdown, budget, reserve);
    ASSERT_GT(parts.size(), 2u);
    expect_within_budgets(parts, MessageFormat::markdown, budget, reserve);
    const auto chunks = unmarked(parts);
    EXPECT_EQ(code_read_back(chunks, "```py", "```"), document.code) << budget;
    EXPECT_TRUE(rejoins(document.text, without_added_fences(chunks, "```py", "```").chunks))
        << budget;
  }
}

}  // namespace
}  // namespace lark
