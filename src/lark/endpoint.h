// The two deployments of the platform. An app is registered with exactly one.
#pragma once

#include <optional>
#include <string_view>

namespace lark {

class EndpointBase {
 public:
  enum Value { Feishu, Lark };

  constexpr EndpointBase(Value value) : value_(value) {}

  // "feishu"/"cn" or "lark"/"larksuite"/"intl"/"international", in any ASCII
  // case, with whitespace around; nothing for anything else.
  static std::optional<EndpointBase> parse(std::string_view text);

  // The deployment's HTTPS origin, without a trailing slash.
  std::string_view base_url() const;
  // "feishu" or "lark".
  std::string_view name() const;
  // The host of base_url(), as shown in messages.
  std::string_view host() const;

  bool is_lark() const { return value_ == Lark; }
  bool operator==(const EndpointBase&) const = default;

 private:
  Value value_;
};

}  // namespace lark
