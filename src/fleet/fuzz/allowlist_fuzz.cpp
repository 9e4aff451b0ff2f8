// Arbitrary bytes as the allowlist file. Reading either fails with one of its
// five error texts or gives a list of trimmed, non-empty ids and names whose
// written form reads back as the same list and is written again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_check.h"
#include "base/text.h"
#include "fleet/allowlist.h"

namespace {

bool known_error(std::string_view e) {
  return e.starts_with("not valid JSON: ") || e == "expected an array or an object" ||
         e == "expected a `senders` object" ||
         (e.starts_with("sender ") && (e.ends_with(" has no role") ||
                                       e.find(" has unknown role \"") != std::string_view::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = fleet::Allowlist::parse(text);
  if (!list) {
    base::fuzz_check(known_error(list.error()));
    return 0;
  }
  for (const auto& [id, entry] : list->entries()) {
    base::fuzz_check(!id.empty() && base::trim(id) == id);
    base::fuzz_check(!entry.name ||
                     (!entry.name->empty() && base::trim(*entry.name) == *entry.name));
    base::fuzz_check(list->get(id) == entry);
    base::fuzz_check(fleet::Role::parse(entry.role.name()) == entry.role);
  }

  const std::string written = list->to_json();
  const auto again = fleet::Allowlist::parse(written);
  base::fuzz_check(again.ok());
  base::fuzz_check(again->entries() == list->entries());
  base::fuzz_check(again->to_json() == written);
  return 0;
}
