// The size of an outgoing message as the platform measures it. The platform
// limits the whole request body, and the text reaches it encoded twice: into
// the message's content string, then that string into the body. So what
// counts is the text's size after both encodings, not its length.
#pragma once

#include <cstddef>
#include <string_view>

namespace lark {

// Bytes `text` adds to a request body when it is JSON-encoded into the
// content and the content again into the body. Quotes and backslashes cost 4,
// line breaks, tabs and the other short escapes 3, other control characters
// 7, invalid UTF-8 3 per replacement character, everything else its bytes.
std::size_t twice_encoded_size(std::string_view text);

// How a text is sent: as a text message, or as markdown in a post. The text
// costs the same in either; the shapes around it differ.
enum class MessageFormat { text, markdown };

}  // namespace lark
