// The platform's names of reactions (its emoji_type), as a command line or a
// setting gives them: the common ones are known here, so that a typo is
// caught before any request, with the name it was probably meant to be.
#pragma once

#include <array>
#include <string_view>

#include "base/result.h"

namespace lark {

// The names the platform's documentation confirms, in its order.
inline constexpr std::array<std::string_view, 12> kKnownEmojiTypes = {
    "OK",       "THUMBSUP", "THANKS", "MUSCLE", "FINGERHEART", "APPLAUSE",
    "FISTBUMP", "JIAYI",    "DONE",   "SMILE",  "BLUSH",       "LAUGH"};

// Whether `name` may go to the platform: a known name, or another word of
// ASCII letters, digits and '_' (at most 64) that is not a near miss of a
// known one. A near miss is refused with a suggestion ("did you mean
// THUMBSUP?"); a name the platform does not know is left for it to refuse.
base::Status check_emoji_type(std::string_view name);

}  // namespace lark
