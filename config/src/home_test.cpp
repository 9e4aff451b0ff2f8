/*
 * Runs home_base through a table of inputs and wanted paths; the directory answer is passed in as
 * a flag, so neither the environment nor the disk matters.
 */
#include "config/src/home.h"

#include <gtest/gtest.h>

namespace config {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(HomeBase, DecidesFromExplicitHomeThenOrvexDirectory) {
  struct Case {
    Opt explicit_home, home;
    bool orvex_is_dir;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"/fleet", "/home/u", true, "/fleet"},
      {"/does/not/exist", nullopt, false, "/does/not/exist"},  // never tested for existence
      {"", "/home/u", true, "/home/u/.orvex"},                 // empty counts as unset
      {"", "/home/u", false, nullopt},
      {nullopt, nullopt, true, nullopt},
      {nullopt, "", true, ".orvex"},  // an empty HOME is a relative base
      {nullopt, "/home/u/", true, "/home/u/.orvex"},
  };
  // The trailing slash of "/home/u/" is not doubled, because the path operator adds a separator
  // only where one is lacking.
  for (const auto& c : cases) {
    EXPECT_EQ(home_base(c.explicit_home, c.home, c.orvex_is_dir), c.want)
        << c.explicit_home.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace config
