// Arbitrary bytes as an env file. Every pair has a key of ASCII letters,
// digits and underscores and a one-line value without trailing whitespace;
// each pair written back as KEY=value reads as itself; carriage-return line
// feeds read like line feeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_check.h"
#include "base/text.h"
#include "fleet/secrets.h"

namespace {

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pairs = fleet::parse_env_file(text);

  std::size_t lines = 1;
  for (const char c : text)
    lines += c == '\n';
  base::fuzz_check(pairs.size() <= lines);

  std::string rewritten;
  for (const auto& [key, value] : pairs) {
    base::fuzz_check(valid_key(key));
    base::fuzz_check(value.find('\n') == std::string::npos);
    const std::string line = key + "=" + value;
    base::fuzz_check(base::trim(line) == line);
    const auto again = fleet::parse_env_file(line);
    base::fuzz_check(again.size() == 1 && again[0].first == key && again[0].second == value);
    rewritten += line + "\n";
  }
  base::fuzz_check(fleet::parse_env_file(rewritten) == pairs);
  base::fuzz_check(fleet::parse_env_file(with_crlf(text)) == pairs);
  return 0;
}
