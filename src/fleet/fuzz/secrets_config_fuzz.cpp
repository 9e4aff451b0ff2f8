// Arbitrary bytes as the secrets configuration. Nothing may throw or crash,
// and the env file found is the trimmed `env_file` string of a top-level
// object, with a leading "~/" joined to HOME, or nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/fuzz_check.h"
#include "base/text.h"
#include "fleet/secrets.h"

namespace {

constexpr const char* kHome = "/home/fuzz";

std::optional<std::filesystem::path> expected(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto member = doc.find("env_file");
  if (member == doc.end() || !member->is_string()) return std::nullopt;
  const std::string_view value = base::trim(member->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  if (value.starts_with("~/")) return std::filesystem::path(kHome) / value.substr(2);
  return std::filesystem::path(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = fleet::parse(text, std::string(kHome));
  const auto want = expected(text);
  base::fuzz_check(path.has_value() == want.has_value());
  if (path) base::fuzz_check(path->native() == want->native() && !path->empty());
  return 0;
}
