#include "cli/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace cli {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Every line a download of `steps` (bytes so far, in order) would draw.
std::vector<std::string> drawn(Progress progress, const std::vector<std::uint64_t>& steps) {
  std::vector<std::string> lines;
  for (const auto done : steps) {
    if (auto line = progress.update(done)) lines.push_back(*line);
  }
  return lines;
}

TEST(Progress, DrawsOnlyLargeDownloadsAndOnlyChanges) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> steps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"small by its announced size", kMiB, {0, kMiB / 2, kMiB}, {}},
      {"small so far", std::nullopt, {0, kMiB / 2, kMiB}, {}},
      {"announced",
       4 * kMiB,
       {0, 1, kMiB, kMiB + 1, 4 * kMiB},
       {"fetching k: 0.0 of 4.0 MiB (0%)", "fetching k: 1.0 of 4.0 MiB (25%)",
        "fetching k: 4.0 of 4.0 MiB (100%)"}},
      {"unannounced, once past the threshold",
       std::nullopt,
       {kMiB, kMiB + 1, 3 * kMiB / 2, 3 * kMiB / 2 + 10},
       {"fetching k: 1.0 MiB", "fetching k: 1.5 MiB"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drawn(Progress("k", c.total), c.steps), c.lines) << c.name;
}

TEST(Progress, KnowsWhetherItDrewAnything) {
  Progress progress("k", 2 * kMiB);
  EXPECT_FALSE(progress.shown());
  ASSERT_TRUE(progress.update(0).has_value());
  EXPECT_TRUE(progress.shown());
}

}  // namespace
}  // namespace cli
