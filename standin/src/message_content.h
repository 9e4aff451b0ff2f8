// The content of received messages of every kind, as the platform shapes
// it, for pushes that name a kind but give no content: a client then meets
// the members and key forms it will meet in real messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "standin/src/ids.h"
#include "standin/src/json.h"

namespace standin {

// A resource key in the platform's form: `prefix` ("img_v3_", "file_v3_"),
// a four-digit tag, and a UUID whose last digit is the letter g, e.g.
// img_v3_02ab_3f1c8e2d-5b7a-4c1e-9d3f-8a2b6c4e1f0g.
std::string resource_key(std::string_view prefix, Ids& ids);

// The content object of a message of `message_type` with fresh keys, for
// image, file, audio, media, sticker, merge_forward and post. Nothing for
// other kinds: a text message needs its text, and the stand-in makes up no
// cards or shared chats.
std::optional<Json> default_content(std::string_view message_type, Ids& ids);

}  // namespace standin
