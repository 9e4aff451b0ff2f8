// What the message API takes as the content of a message an app sends or
// replies with: the forms it accepts for each msg_type, the text a test
// reads back from them, and how large the request may be.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace standin {

// The largest request body, in bytes, the message API takes for a message
// of `msg_type`: 30 KB for posts and cards, 150 KB for text and the rest.
// Counted in decimal kilobytes, the smaller reading, so that the stand-in
// never takes a request the platform would refuse.
std::size_t body_limit(std::string_view msg_type);

// The content (the JSON text the request carries) read as the platform
// reads a message of `msg_type`. Its text for a text message or a post
// (the text of a post's text and md elements, paragraphs joined by "\n");
// nothing for kinds without text; or, when the platform would refuse the
// content, why.
//
// A post is an object whose members are languages (zh_cn, en_us, ja_jp),
// each {"title"?: string, "content": [[element, …], …]}, every element an
// object with a known string "tag" and that tag's members (md: "text").
base::Result<std::optional<std::string>> outgoing_text(std::string_view msg_type,
                                                       std::string_view content);

}  // namespace standin
