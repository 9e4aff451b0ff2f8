#include "lark/wire/content.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "lark/wire/json_members.h"

namespace lark {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "lark";

// A resolved or flattened text never grows beyond this: a placeholder whose
// name contains the placeholder again doubles the text with every mention
// applied, and a post may name one long mention many times; either would
// otherwise exhaust memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

std::string string_or_empty(const json* object, const char* name) {
  const std::string* value = string_member(object, name);
  return value != nullptr ? *value : std::string();
}

// Every place `key` occurs in `text`, left to right, without overlap. An
// empty key occurs before every character and at the end.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view key) {
  std::vector<std::size_t> at;
  if (key.empty()) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      at.push_back(pos);
      const auto scalar = base::decode_utf8(text.substr(pos));
      pos += scalar ? scalar->length : 1;
    }
    at.push_back(text.size());
    return at;
  }
  for (auto pos = text.find(key); pos != std::string_view::npos;
       pos = text.find(key, pos + key.size()))
    at.push_back(pos);
  return at;
}

// Replaces `key` by "@name" everywhere in `text`, unless the result would
// pass the size limit; then `text` stays as it is.
void replace_all(std::string& text, std::string_view key, std::string_view name) {
  const auto at = occurrences(text, key);
  if (at.empty()) return;
  const std::size_t replacement = 1 + name.size();
  const std::size_t growth = replacement > key.size() ? replacement - key.size() : 0;
  const std::size_t room = kMaxBodyBytes > text.size() ? kMaxBodyBytes - text.size() : 0;
  if (growth > room / at.size()) return;

  std::string out;
  out.reserve(text.size() + at.size() * replacement - at.size() * key.size());
  std::size_t from = 0;
  for (const std::size_t pos : at) {
    out.append(text, from, pos - from);
    out += '@';
    out += name;
    from = pos + key.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// The name a mention list gives `key`, if any.
const std::string* mentioned_name(const json* mentions, std::string_view key) {
  if (mentions == nullptr || !mentions->is_array()) return nullptr;
  for (const json& mention : *mentions) {
    const std::string* k = string_member(&mention, "key");
    const std::string* name = string_member(&mention, "name");
    if (k != nullptr && name != nullptr && *k == key) return name;
  }
  return nullptr;
}

// The lines of a flattened post. Inline elements extend the current line;
// rules and code blocks stand on lines of their own. Appends stop at the
// size limit, so a hostile post costs at most that much memory.
class PostText {
 public:
  explicit PostText(const json* mentions) : mentions_(mentions) {}

  void title(const std::string& text) {
    if (!text.empty()) push_line(text);
  }

  void paragraph(const json& elements) {
    const std::size_t before = lines_.size();
    for (const json& element : elements)
      this->element(element);
    end_line();
    if (lines_.size() == before) push_line({});
  }

  std::vector<channel::Attachment> take_attachments() { return std::move(attachments_); }

  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  void element(const json& element) {
    const std::string tag = string_or_empty(&element, "tag");
    if (tag == "text") return inline_text(string_or_empty(&element, "text"));
    if (tag == "a")
      return link(string_or_empty(&element, "text"), string_or_empty(&element, "href"));
    if (tag == "at") return at(element);
    if (tag == "emotion")
      return inline_text(fmt::format(":{}:", string_or_empty(&element, "emoji_type")));
    if (tag == "hr") return block({"---"});
    if (tag == "code_block") return code_block(element);
    if (tag == "img") return media("image", "image", string_or_empty(&element, "image_key"));
    if (tag == "media") return media("video", "video", string_or_empty(&element, "file_key"));
    if (const std::string* text = string_member(&element, "text")) inline_text(*text);
  }

  void link(const std::string& text, const std::string& href) {
    if (text.empty() || text == href) return inline_text(href);
    inline_text(href.empty() ? text : fmt::format("{} ({})", text, href));
  }

  // "@Name" from the message's mentions, as a text message's placeholders
  // resolve; else the name the element carries, else its id as given.
  void at(const json& element) {
    const std::string id = string_or_empty(&element, "user_id");
    if (const std::string* name = mentioned_name(mentions_, id)) return inline_text("@" + *name);
    if (const std::string* name = string_member(&element, "user_name"); name && !name->empty())
      return inline_text("@" + *name);
    inline_text(id.starts_with('@') ? id : "@" + id);
  }

  void code_block(const json& element) {
    const std::string text = string_or_empty(&element, "text");
    std::string fenced = fmt::format("```{}\n{}", string_or_empty(&element, "language"), text);
    if (!text.empty() && !text.ends_with('\n')) fenced += '\n';
    fenced += "```";
    block(fenced);
  }

  void media(const char* kind, const char* label, const std::string& key) {
    if (key.empty()) return inline_text(fmt::format("[{}]", label));
    attachments_.push_back({kind, key, std::nullopt});
    inline_text(fmt::format("[{} {}]", label, key));
  }

  void inline_text(std::string_view text) {
    if (!room_for(text.size())) return;
    current_ += text;
    size_ += text.size();
  }

  void block(std::string_view text) {
    end_line();
    push_line(text);
  }

  void end_line() {
    if (!current_.empty()) lines_.push_back(std::move(current_));
    current_.clear();
  }

  void push_line(std::string_view text) {
    if (!room_for(text.size() + 1)) return;
    lines_.emplace_back(text);
    size_ += text.size() + 1;
  }

  bool room_for(std::size_t bytes) const { return size_ + bytes <= kMaxBodyBytes; }

  const json* mentions_;
  std::vector<std::string> lines_;
  std::string current_;
  std::size_t size_ = 0;
  std::vector<channel::Attachment> attachments_;
};

bool is_post(const json* document) {
  const json* content = member(document, "content");
  return content != nullptr && content->is_array();
}

// The post in `document` bare or under a language key such as "zh_cn", the
// platform's own language first.
const json* post_in(const json* document) {
  if (is_post(document)) return document;
  if (document == nullptr || !document->is_object()) return nullptr;
  for (const char* language : {"zh_cn", "en_us", "ja_jp"}) {
    if (const json* inner = member(document, language); is_post(inner)) return inner;
  }
  for (const auto& [key, inner] : document->items()) {
    if (is_post(&inner)) return &inner;
  }
  return nullptr;
}

// The post itself inside the wrappers senders use: a language key, and
// {"post": …} around either form.
const json* unwrap_post(const json& document) {
  if (const json* post = post_in(&document)) return post;
  return post_in(member(&document, "post"));
}

std::string placeholder(std::string_view type) {
  return fmt::format("[{} message]", type);
}

// A duration in milliseconds as whole seconds rounded down; 0 when absent,
// negative or not a number the platform would send.
std::int64_t whole_seconds(const json* millis) {
  if (millis == nullptr) return 0;
  if (millis->is_number_unsigned())
    return static_cast<std::int64_t>(millis->get<std::uint64_t>() / 1000);
  if (millis->is_number_integer())
    return std::max<std::int64_t>(millis->get<std::int64_t>(), 0) / 1000;
  return 0;
}

// "[{label} {name} {key}]", the name left out when the platform gave none.
std::string labelled(std::string_view label, const std::optional<std::string>& name,
                     std::string_view key) {
  if (!name) return fmt::format("[{} {}]", label, key);
  return fmt::format("[{} {} {}]", label, *name, key);
}

// The one-line body and the attachment of a message that is neither text
// nor a post; nothing when its content lacks a member the line needs.
std::optional<MessageContent> one_line(std::string_view type, const json& document) {
  const std::string* image_key = string_member(&document, "image_key");
  const std::string* file_key = string_member(&document, "file_key");
  std::optional<std::string> name;
  if (const std::string* file_name = string_member(&document, "file_name")) name = *file_name;

  if (type == "image" && image_key) {
    return MessageContent{labelled("image", {}, *image_key), {{"image", *image_key, {}}}};
  }
  if (type == "file" && file_key) {
    return MessageContent{labelled("file", name, *file_key), {{"file", *file_key, name}}};
  }
  if (type == "audio" && file_key) {
    const auto seconds = whole_seconds(member(&document, "duration"));
    return MessageContent{fmt::format("[audio {}s {}]", seconds, *file_key),
                          {{"audio", *file_key, {}}}};
  }
  if (type == "media" && file_key) {
    return MessageContent{labelled("video", name, *file_key), {{"video", *file_key, name}}};
  }
  if (type == "sticker") {
    MessageContent sticker{"[sticker]", {}};
    if (file_key) sticker.attachments.push_back({"sticker", *file_key, {}});
    return sticker;
  }
  if (type == "merge_forward") return MessageContent{"[forwarded messages]", {}};
  return std::nullopt;
}

}  // namespace

std::string resolve_mentions(std::string_view text, const json* mentions) {
  std::string out(text);
  if (mentions == nullptr || !mentions->is_array()) return out;
  for (const json& mention : *mentions) {
    const std::string* key = string_member(&mention, "key");
    const std::string* name = string_member(&mention, "name");
    if (key == nullptr || name == nullptr) continue;
    replace_all(out, *key, *name);
  }
  return out;
}

std::optional<MessageContent> flatten_post(const json& document, const json* mentions) {
  const json* post = unwrap_post(document);
  if (post == nullptr) return std::nullopt;
  const json& paragraphs = *member(post, "content");
  for (const json& paragraph : paragraphs) {
    if (!paragraph.is_array()) return std::nullopt;
  }
  PostText text(mentions);
  text.title(string_or_empty(post, "title"));
  for (const json& paragraph : paragraphs)
    text.paragraph(paragraph);
  MessageContent flattened{text.text(), text.take_attachments()};
  // A post with nothing in it still arrived; it is not dropped as empty text.
  if (flattened.body.find_first_not_of('\n') == std::string::npos)
    flattened.body = placeholder("post");
  return flattened;
}

std::optional<MessageContent> message_content(std::string_view type, std::string_view content,
                                              const json* mentions) {
  const json document = json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (type == "text") {
    const std::string* text = document.is_discarded() ? nullptr : string_member(&document, "text");
    if (text == nullptr) return std::nullopt;
    return MessageContent{resolve_mentions(*text, mentions), {}};
  }
  if (type == "post") {
    auto flattened = document.is_discarded() ? std::nullopt : flatten_post(document, mentions);
    if (flattened) return flattened;
    base::log::warn(kTarget,
                    "a rich-text message that could not be read ({} bytes) is stored as \"{}\"",
                    content.size(), placeholder(type));
    return MessageContent{placeholder(type), {}};
  }
  if (auto line = one_line(type, document)) return line;
  return MessageContent{placeholder(type), {}};
}

}  // namespace lark
