/*
 * Checks which words parse as a log level.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(ParseLevel, NamesInAnyAsciiCase) {
  EXPECT_EQ(parse_level("INFO"), Level::info);
  EXPECT_EQ(parse_level("Trace"), Level::trace);
  EXPECT_EQ(parse_level("off"), Level::off);
  // Only whole words match: no aliases, per-target filters, empty text or surrounding spaces.
  for (const char* bad : {"verbose", "warning", "lark=debug", "", " info"}) {
    EXPECT_EQ(parse_level(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace base::log
