// Arbitrary JSON as an event payload. Nothing may throw or crash; a recorded
// message carries valid UTF-8, a sender id of the documented shape and
// attachments with keys, and mention resolution and post flattening stay
// within their size limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/fuzz_check.h"
#include "base/text.h"
#include "lark/wire/content.h"
#include "lark/wire/event.h"

namespace {

constexpr std::size_t kMaxResolvedBytes = std::size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;

  if (const auto inbound = lark::parse_message_event(payload)) {
    const std::string* body = channel::text_of(inbound->body);
    base::fuzz_check(body != nullptr && base::valid_utf8(*body));
    base::fuzz_check(!inbound->from.is_group || inbound->from.id.find(':') != std::string::npos);
    base::fuzz_check(!inbound->from.display.has_value());
    for (const auto& attachment : inbound->attachments)
      base::fuzz_check(!attachment.key.empty());
  }

  // Post flattening on its own, on any "post" and "mentions" at the top.
  if (payload.is_object()) {
    const auto p = payload.find("post");
    const auto m = payload.find("mentions");
    if (p != payload.end()) {
      if (const auto flat = lark::flatten_post(*p, m == payload.end() ? nullptr : &*m)) {
        base::fuzz_check(base::valid_utf8(flat->body));
        base::fuzz_check(!flat->body.empty() && flat->body.size() <= kMaxResolvedBytes);
      }
    }
  }

  // Mention resolution on its own, on any "text" and "mentions" at the top.
  if (payload.is_object()) {
    const auto t = payload.find("text");
    const auto m = payload.find("mentions");
    if (t != payload.end() && t->is_string()) {
      const auto& original = t->get_ref<const std::string&>();
      const std::string out = lark::resolve_mentions(original, m == payload.end() ? nullptr : &*m);
      base::fuzz_check(base::valid_utf8(out));
      base::fuzz_check(out.size() <= std::max(original.size(), kMaxResolvedBytes));
    }
  }
  return 0;
}
