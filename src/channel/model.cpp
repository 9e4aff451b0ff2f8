/*
 * Answers questions about the channel records: what text a body holds, how an error reads, and
 * whether capabilities cover a message.
 */
#include "channel/model.h"

namespace channel {

// The pointer leads into `body`, so it is good only while that body lives and still holds its
// Text.
const std::string* text_of(const Body& body) {
  const auto* text = std::get_if<Text>(&body);
  return text ? &text->text : nullptr;
}

std::string Error::render() const {
  switch (kind) {
    case Kind::Transport:
      return "transport: " + text;
    case Kind::Auth:
      return "auth: " + text;
    case Kind::Unsupported:
      return "this channel cannot do that: " + text;
    case Kind::Rejected:
      return "rejected by the platform: " + text;
    case Kind::Other:
      return text;
  }
  // Reached only by a `kind` outside the enumerators, since each of them returns above.
  return text;
}

base::Result<void, Error> Capabilities::permits(const Outbound& message) const {
  // Checked before the body, so a group message with an unsupported body is refused for the group.
  if (message.to.is_group && !groups) {
    return base::fail(Error::unsupported("this channel cannot address groups"));
  }
  if (std::holds_alternative<Text>(message.body) && !text) {
    return base::fail(Error::unsupported("this channel cannot send text"));
  }
  if (std::holds_alternative<Template>(message.body) && !templates) {
    return base::fail(Error::unsupported("this channel has no template support"));
  }
  if (std::holds_alternative<Media>(message.body) && !media) {
    return base::fail(Error::unsupported("this channel cannot send media"));
  }
  return {};
}

}  // namespace channel
