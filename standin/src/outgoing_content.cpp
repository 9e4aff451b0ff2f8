/*
 * Checks the content of an outgoing message against the rules of its type and pulls out the text a
 * reader would see. outgoing_text parses the JSON and picks the branch; a post then goes down one
 * function per level of nesting, from languages to paragraphs to elements, and the first refusal
 * found at any level ends the check and is passed up as it is. A result therefore has three forms:
 * an error, a text that may be empty, or no text at all for kinds that have none.
 */
#include "standin/src/outgoing_content.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "standin/src/json.h"

namespace standin {
namespace {

using Text = base::Result<std::optional<std::string>>;

constexpr std::size_t kTextLimit = 150'000;
constexpr std::size_t kRichLimit = 30'000;

// Only the languages the platform documents for posts: a stand-in that
// took more would pass a client the platform refuses.
constexpr std::array<std::string_view, 3> kPostLanguages = {"zh_cn", "en_us", "ja_jp"};

struct Tag {
  std::string_view name;
  std::array<std::string_view, 2> required;  // string members; "" fills the rest
};

// The count has to match the rows: a spare entry would have an empty name and so let an element
// with the tag "" through.
constexpr std::array<Tag, 9> kPostTags = {{
    {"text", {"text"}},
    {"md", {"text"}},
    {"a", {"text", "href"}},
    {"at", {"user_id"}},
    {"img", {"image_key"}},
    {"media", {"file_key"}},
    {"emotion", {"emoji_type"}},
    {"hr", {}},
    {"code_block", {"text"}},
}};

// A missing member and one of another type both give false, so after a true the member can be read
// as a string without an exception.
bool has_string(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The text an element adds to its paragraph, or why it is refused.
base::Result<std::string> element_text(const Json& element) {
  if (!element.is_object() || !has_string(element, "tag"))
    return base::fail("every element must be an object with a string \"tag\"");
  const auto tag_name = element["tag"].get<std::string>();
  const auto tag = std::find_if(kPostTags.begin(), kPostTags.end(),
                                [&](const Tag& known) { return known.name == tag_name; });
  if (tag == kPostTags.end())
    return base::fail(fmt::format("no element has the tag \"{}\"", tag_name));
  // Only the listed members are checked; others, such as "style" on a text element, pass unseen.
  for (const auto member : tag->required)
    if (!member.empty() && !has_string(element, member))
      return base::fail(fmt::format("a {} element needs a string \"{}\"", tag_name, member));
  // Only what a reader sees as text; links and mentions are not read back.
  if (tag_name == "text" || tag_name == "md") return element["text"].get<std::string>();
  // A code_block ends up here too: its "text" is required but not read back.
  return std::string();
}

struct PostText {
  std::string text;
  bool empty = true;  // neither a title nor any element
};

base::Result<PostText> language_text(const std::string& language, const Json& post) {
  if (!post.is_object()) return base::fail(fmt::format("the {} post must be an object", language));
  if (post.contains("title") && !post["title"].is_string())
    return base::fail("\"title\" must be a string");
  const auto content = post.find("content");
  if (content == post.end() || !content->is_array())
    return base::fail("\"content\" must be a list of paragraphs");
  PostText out;
  // value() throws when the member has another type, so this relies on the title check above.
  out.empty = post.value("title", "").empty();
  for (const auto& paragraph : *content) {
    if (!paragraph.is_array()) return base::fail("every paragraph must be a list of elements");
    // The break goes before every paragraph but the first, even one without text: "see ", a rule
    // and "done" give "see \n\ndone".
    if (&paragraph != &content->front()) out.text += '\n';
    for (const auto& element : paragraph) {
      auto text = element_text(element);
      if (!text) return base::fail(text.error());
      out.text += *text;
      out.empty = false;
    }
  }
  // A title with an empty list of paragraphs is enough, and so is a lone "hr"; an empty title with
  // [[]] is not.
  if (out.empty)
    return base::fail(fmt::format("the {} post has no title and no element", language));
  return out;
}

// The text of the first language; every language must hold a valid post.
Text post_text(const Json& content) {
  // Without this check the loop would not run and the result would be "no text", which means
  // acceptance.
  if (content.empty()) return base::fail("a post needs a language");
  std::optional<std::string> first;
  for (const auto& [language, post] : content.items()) {
    if (std::find(kPostLanguages.begin(), kPostLanguages.end(), language) == kPostLanguages.end())
      return base::fail(fmt::format("\"{}\" is not a language of posts", language));
    auto text = language_text(language, post);
    if (!text) return base::fail(text.error());
    // Later languages are still checked in full, but their text is dropped.
    if (!first) first = std::move(text->text);
  }
  return first;
}

}  // namespace

std::size_t body_limit(std::string_view msg_type) {
  return msg_type == "post" || msg_type == "interactive" ? kRichLimit : kTextLimit;
}

Text outgoing_text(std::string_view msg_type, std::string_view content) {
  const auto parsed = parse_json(content);
  if (!parsed || !parsed->is_object()) return base::fail("the content must be a JSON object");
  if (msg_type == "text") {
    if (!has_string(*parsed, "text")) return base::fail("a text message needs a string \"text\"");
    return std::optional<std::string>((*parsed)["text"].get<std::string>());
  }
  if (msg_type == "post") return post_text(*parsed);
  // Any other type, known or not, is accepted as long as its content is an object.
  return std::optional<std::string>();
}

}  // namespace standin
