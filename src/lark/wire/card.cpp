/*
 * Builds the JSON texts for question cards and click answers, reads button values back and encodes
 * bytes as base64. Small helpers make the elements as ordered JSON, card_of wraps them in the
 * outer card object and card_text turns the result into a string. The nonce and index that
 * question_card puts into a button are what parse_button_value takes apart again. No state is kept
 * between calls.
 */
#include "lark/wire/card.h"

#include <nlohmann/json.hpp>

namespace lark {
namespace {

using Json = nlohmann::ordered_json;

// Compact output on one line. Bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw on them.
std::string card_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json markdown_element(const std::string& text) {
  return {{"tag", "markdown"}, {"content", text}};
}

Json button_element(const std::string& label, const std::string& type, bool disabled,
                    const std::optional<Json>& value) {
  Json b = {
      {"tag", "button"}, {"text", {{"tag", "plain_text"}, {"content", label}}}, {"type", type}};
  if (disabled) b["disabled"] = true;
  if (value) b["behaviors"] = Json::array({{{"type", "callback"}, {"value", *value}}});
  return b;
}

Json card_of(Json elements) {
  return {{"schema", "2.0"},
          {"config", {{"update_multi", true}}},
          {"body", {{"elements", std::move(elements)}}}};
}

// Text from outside (an option, a display name) shown in markdown without
// its markup taking effect.
std::string markdown_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The backslash is in the set too, so one already in the text cannot cancel an added escape:
    // a_b becomes a\_b.
    if (std::string_view("\\`*_~[]()<>#|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string question_card(const std::string& question, const std::vector<std::string>& options,
                          const std::string& nonce) {
  Json elements = Json::array({markdown_element(question)});
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The index is stored as an unsigned number, the only kind of number parse_button_value
    // accepts.
    const Json value = {{"question", nonce}, {"option", i}};
    elements.push_back(button_element(options[i], i == 0 ? "primary" : "default", false, value));
  }
  return card_text(card_of(std::move(elements)));
}

std::string answered_card(const channel::ClickAnswer::Answered& answered) {
  Json elements = Json::array({markdown_element(answered.question)});
  for (const auto& option : answered.options) {
    // The choice is matched by its text, so options with equal text are all highlighted.
    elements.push_back(button_element(option, option == answered.chosen ? "primary" : "default",
                                      true, std::nullopt));
  }
  elements.push_back(markdown_element("**" + markdown_escaped(answered.chosen) + "** — chosen by " +
                                      markdown_escaped(answered.by)));
  return card_text(card_of(std::move(elements)));
}

std::optional<ButtonValue> parse_button_value(std::string_view value_json) {
  const auto value = nlohmann::json::parse(value_json, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is not an object and ends here as
  // well. The option gets no upper bound in this function.
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  const auto nonce = value.find("question");
  const auto option = value.find("option");
  if (nonce == value.end() || !nonce->is_string() || option == value.end() ||
      !option->is_number_unsigned())
    return std::nullopt;
  return ButtonValue{nonce->get<std::string>(), option->get<std::size_t>()};
}

std::string click_response(const channel::ClickAnswer& answer) {
  Json response = {{"toast", {{"type", answer.toast_type}, {"content", answer.toast}}}};
  if (answer.answered) {
    // answered_card returns text, so it is parsed again to make "data" a nested object and not a
    // quoted string.
    response["card"] = {{"type", "raw"},
                        {"data", nlohmann::ordered_json::parse(answered_card(*answer.answered))}};
  }
  return card_text(response);
}

std::string card_send_body(const channel::Address& to, const std::optional<std::string>& reply_to,
                           const std::string& card, const std::string& uuid) {
  Json body;
  // For a reply only the receiver is left out; the replied-to id itself does not enter the body.
  if (!reply_to) body["receive_id"] = to.id;
  body["msg_type"] = "interactive";
  body["content"] = card;
  if (!uuid.empty()) body["uuid"] = uuid;
  return card_text(body);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // A missing byte counts as zero bits: "f" is 0x66, which gives the indexes 25 and 32, hence
    // "Zg" and two padding signs.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace lark
