/*
 * Maps a platform name to one of two fixed origins and derives the display name and host from that
 * choice.
 */
#include "lark/endpoint.h"

#include <string>

#include "base/text.h"

namespace lark {

// Case and surrounding spaces do not matter; an unknown or empty word gives nullopt, not a
// default.
std::optional<EndpointBase> EndpointBase::parse(std::string_view text) {
  const std::string word = base::ascii_lower(base::trim(text));
  if (word == "feishu" || word == "cn") return EndpointBase(Feishu);
  if (word == "lark" || word == "larksuite" || word == "intl" || word == "international") {
    return EndpointBase(Lark);
  }
  return std::nullopt;
}

std::string_view EndpointBase::base_url() const {
  return is_lark() ? "https://open.larksuite.com" : "https://open.feishu.cn";
}

std::string_view EndpointBase::name() const {
  return is_lark() ? "lark" : "feishu";
}

std::string_view EndpointBase::host() const {
  return base_url().substr(std::string_view("https://").size());
}

}  // namespace lark
