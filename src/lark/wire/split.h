// Cutting an outgoing message into parts the platform accepts. The platform
// limits the whole request body, 150 KB (of 1024 bytes) for a text message
// and 30 KB for a post, and answers 230025 beyond. The text reaches the body
// encoded twice: into the message's content string, then that string into
// the body. So what counts is the text's size after both encodings, not its
// length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

// Bytes `text` adds to a request body when it is JSON-encoded into the
// content and the content again into the body. Quotes and backslashes cost 4,
// line breaks, tabs and the other short escapes 3, other control characters
// 7, invalid UTF-8 3 per replacement character, everything else its bytes.
std::size_t twice_encoded_size(std::string_view text);

// How a text is sent: as a text message, or as markdown in a post. The text
// costs the same in either; the shapes around it differ.
enum class MessageFormat { text, markdown };

// The parts `text` is sent as, in order. `budget` is the number of body bytes
// the text of one part may cost (twice_encoded_size), `first_reserve` what the
// first part must leave free (the caller prepends a disclosure there).
//
// One part, unchanged, when the whole text fits (an empty text is one empty
// part). Otherwise every part ends with "\n(i/n)", counted in its budget, and
// the text is cut at blank lines where a part can end there, else at line
// breaks, else between characters; each part is filled as far as its budget
// allows with the best kind of cut available. The blank lines or the line
// break at a cut are dropped. In markdown, a cut inside a fenced code block
// closes the block at the end of its part and opens it again, with the same
// opening line, at the start of the next.
//
// Only when a budget cannot hold a single character with the mark (and, in a
// code block, the fences) does a part exceed it: then every part holds one
// character.
std::vector<std::string> split_message(std::string_view text, MessageFormat format,
                                       std::size_t budget, std::size_t first_reserve);

}  // namespace lark
