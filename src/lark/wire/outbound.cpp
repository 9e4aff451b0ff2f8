#include "lark/wire/outbound.h"

#include <nlohmann/json.hpp>

namespace lark {

namespace {

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An uploaded image or file: alone, its key; an image under a text, a post
// of the text (one element, whose line breaks the platform keeps) over the
// image.
std::string attachment_content_of(const channel::Outbound& message, const std::string& text) {
  const channel::Attachment& attachment = *message.attachment;
  if (attachment.kind != "image") return dump(nlohmann::ordered_json{{"file_key", attachment.key}});
  if (text.empty()) return dump(nlohmann::ordered_json{{"image_key", attachment.key}});
  nlohmann::ordered_json words = {{"tag", message.markdown ? "md" : "text"}, {"text", text}};
  nlohmann::ordered_json image = {{"tag", "img"}, {"image_key", attachment.key}};
  nlohmann::ordered_json post = {{"title", ""}, {"content", {{words}, {image}}}};
  return dump(nlohmann::ordered_json{{"zh_cn", post}});
}

// The content member: a text, or for markdown a post of one `md` element,
// which the platform renders (code blocks, lists, links).
std::string content_of(const channel::Outbound& message, const std::string& text) {
  if (message.attachment) return attachment_content_of(message, text);
  if (!message.markdown) return dump(nlohmann::ordered_json{{"text", text}});
  nlohmann::ordered_json element = {{"tag", "md"}, {"text", text}};
  nlohmann::ordered_json post = {{"title", ""}, {"content", {{element}}}};
  return dump(nlohmann::ordered_json{{"zh_cn", post}});
}

void put_uuid(nlohmann::ordered_json& body, const channel::Outbound& message) {
  if (has_uuid(message)) body["uuid"] = message.idempotency_key;
}

std::string reply_body(const channel::Outbound& message, const std::string& text) {
  nlohmann::ordered_json body;
  body["content"] = content_of(message, text);
  body["msg_type"] = std::string(msg_type_of(message, text));
  body["reply_in_thread"] = message.in_thread;
  put_uuid(body, message);
  return dump(body);
}

std::string new_message_body(const channel::Outbound& message, const std::string& text) {
  nlohmann::ordered_json body;
  body["receive_id"] = message.to.id;
  body["msg_type"] = std::string(msg_type_of(message, text));
  body["content"] = content_of(message, text);
  put_uuid(body, message);
  return dump(body);
}

}  // namespace

std::string_view msg_type_of(const channel::Outbound& message, const std::string& text) {
  if (message.attachment) {
    const std::string& kind = message.attachment->kind;
    if (kind == "image") return text.empty() ? "image" : "post";
    return kind == "audio" ? "audio" : "file";
  }
  return message.markdown ? "post" : "text";
}

std::string_view receive_id_type(const channel::Address& to) {
  const std::string& id = to.id;
  if (to.is_group || id.starts_with("oc_")) return "chat_id";
  if (id.starts_with("ou_")) return "open_id";
  if (id.starts_with("on_")) return "union_id";
  if (id.find('@') != std::string::npos) return "email";
  return "user_id";
}

bool has_uuid(const channel::Outbound& message) {
  const std::size_t key_length = message.idempotency_key.size();
  return key_length >= 1 && key_length <= 50;
}

std::string send_body(const channel::Outbound& message, const std::string& text) {
  return message.reply_to ? reply_body(message, text) : new_message_body(message, text);
}

std::size_t text_budget(const channel::Outbound& message) {
  // The platform counts the whole body; all but the text is the same for
  // every part of a message, so it is measured once with a text of one
  // plain byte (an image under no text at all would take another form).
  const std::size_t overhead = send_body(message, "x").size() - 1;
  const bool post = message.markdown || (message.attachment && message.attachment->kind == "image");
  const std::size_t limit = post ? kPostBodyLimit : kTextBodyLimit;
  return limit > overhead ? limit - overhead : 0;
}

std::string edit_body(bool markdown, const std::string& text) {
  channel::Outbound message;
  message.markdown = markdown;
  nlohmann::ordered_json body;
  body["msg_type"] = markdown ? "post" : "text";
  body["content"] = content_of(message, text);
  return dump(body);
}

bool edit_fits(bool markdown, const std::string& text) {
  return edit_body(markdown, text).size() <= (markdown ? kPostBodyLimit : kTextBodyLimit);
}

}  // namespace lark
