#include "cli/progress.h"

#include <fmt/format.h>

namespace cli {

namespace {

double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

std::optional<std::string> Progress::update(std::uint64_t done) {
  if ((total_ ? *total_ : done) <= kProgressFrom) return std::nullopt;
  // Whole percents and tenths of a MiB: at most about a thousand redraws for
  // the largest resource.
  std::string line =
      total_ ? fmt::format("{} {}: {:.1f} of {:.1f} MiB ({}%)", doing_, what_, mib(done),
                           mib(*total_), *total_ == 0 ? 100 : done * 100 / *total_)
             : fmt::format("{} {}: {:.1f} MiB", doing_, what_, mib(done));
  if (line == last_) return std::nullopt;
  last_ = line;
  return line;
}

}  // namespace cli
