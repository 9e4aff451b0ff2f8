// What a send puts on the wire: the request body of a new message or of an
// answer to one, and how much text one request may carry. Nothing here does
// I/O; the request itself is OpenApi::send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "channel/model.h"

namespace lark {

// The platform's limits on a send request's whole body, after JSON encoding;
// over them it answers 230025. Its "150 KB" and "30 KB" are read as
// thousands of bytes, the stricter of the two readings.
inline constexpr std::size_t kTextBodyLimit = 150'000;
inline constexpr std::size_t kPostBodyLimit = 30'000;

// The msg_type of `message` with `text` as its text: text, or post for
// markdown; with an attachment, image (alone) or post (under a text) for an
// image, audio for an opus file (kind "audio"), file for other files.
std::string_view msg_type_of(const channel::Outbound& message, const std::string& text);

// The receive_id_type a new message to `to` goes out with.
std::string_view receive_id_type(const channel::Address& to);

// Whether a send of `message` carries a uuid: the platform applies a request
// with a given uuid at most once an hour, so a retry can never post twice.
bool has_uuid(const channel::Outbound& message);

// The body of `message` with `text` as its text: a new message, or an answer
// when it has reply_to. "content" is itself JSON text, so the text reaches
// the wire escaped twice.
std::string send_body(const channel::Outbound& message, const std::string& text);

// The body bytes the text of `message` may cost (twice JSON-encoded: into the
// content, then into the body) for the request to stay within its limit.
std::size_t text_budget(const channel::Outbound& message);

// The body of an edit that makes a sent message say `text`: text, or a
// post of one `md` element for markdown, as a send would carry it.
std::string edit_body(bool markdown, const std::string& text);

// Whether the edit's whole body stays within the platform's limit for its
// kind: an edit is one message, and cannot go as parts.
bool edit_fits(bool markdown, const std::string& text);

}  // namespace lark
