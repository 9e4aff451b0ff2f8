// The interactive card a question goes out as, and what the platform is told
// when a person clicks one of its buttons: the card's JSON (schema 2.0), the
// button values, and the callback's answer, which travels base64-encoded in
// the acknowledgement of the click's event. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/model.h"

namespace lark {

// The platform's limit on the body of a card send, as for a post.
inline constexpr std::size_t kCardBodyLimit = 30'000;

// The card asking `question` (markdown) with one button per option. Each
// button's value names the question by `nonce` and the option by its index,
// so that a value can be checked against what was asked.
std::string question_card(const std::string& question, const std::vector<std::string>& options,
                          const std::string& nonce);

// The same card once answered: the question, the option chosen and by whom,
// and every button disabled.
std::string answered_card(const channel::ClickAnswer::Answered& answered);

// A button value read back: the question's nonce and the option's index.
struct ButtonValue {
  std::string nonce;
  std::size_t option = 0;
};
std::optional<ButtonValue> parse_button_value(std::string_view value_json);

// The callback's answer: {"toast":{…}} and, for the answer that counts,
// "card" with the answered card.
std::string click_response(const channel::ClickAnswer& answer);

// The body of a card send: a new message to `to`, or an answer to `reply_to`.
std::string card_send_body(const channel::Address& to, const std::optional<std::string>& reply_to,
                           const std::string& card, const std::string& uuid);

// Standard base64, with padding.
std::string base64(std::string_view bytes);

}  // namespace lark
