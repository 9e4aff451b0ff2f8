// Arbitrary bytes as the disclosure ledger file. Reading never throws or
// crashes; a ledger that was read is written in a form that reads back as the
// same ledger and is written again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_check.h"
#include "fleet/disclosure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ledger = fleet::parse_ledger(text);
  if (!ledger) return 0;

  const std::string written = fleet::serialise_ledger(*ledger);
  const auto again = fleet::parse_ledger(written);
  base::fuzz_check(again.has_value() && *again == *ledger);
  base::fuzz_check(fleet::serialise_ledger(*again) == written);
  return 0;
}
