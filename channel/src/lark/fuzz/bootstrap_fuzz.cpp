// Arbitrary JSON as the gateway's answer. Nothing may throw or crash; code 0
// gives a non-empty URL and a ping interval between a second and a day, or
// the missing-URL error; any other code gives a busy (transport) or refused
// (auth) error in valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/src/fuzz_check.h"
#include "base/src/text.h"
#include "channel/src/lark/answer.h"
#include "channel/src/lark/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;

  const std::int64_t code = lark::code_of(answer);
  const auto endpoint = lark::parse_bootstrap(answer);
  if (endpoint) {
    base::fuzz_check(code == 0 && !endpoint->url.empty());
    base::fuzz_check(endpoint->ping_interval >= 1 &&
                     endpoint->ping_interval <= lark::kLongestPingInterval);
    return 0;
  }
  const channel::Error& error = endpoint.error();
  const std::string rendered = error.render();
  base::fuzz_check(base::valid_utf8(rendered));
  if (code == 0) {
    base::fuzz_check(rendered == "transport: gateway answered without a connection URL");
  } else if (code == 1 || code == 1000040343) {
    base::fuzz_check(error.kind == channel::Error::Kind::Transport &&
                     rendered.starts_with("transport: gateway busy ("));
  } else {
    base::fuzz_check(error.kind == channel::Error::Kind::Auth &&
                     rendered.starts_with("auth: the gateway refused these credentials ("));
  }
  return 0;
}
