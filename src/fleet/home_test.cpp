/*
 * Pins the order in which the fleet home is chosen. The first test drives the decision in
 * home_base from a table, with the directory check passed in as a flag; the second runs fleet_home
 * against a real temporary tree, where creating a directory changes the answer. The second test
 * builds that tree step by step, so its expectations depend on their order.
 */
#include "fleet/home.h"

#include <gtest/gtest.h>

#include "testkit/testing.h"

namespace fleet {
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
  for (const auto& c : cases) {
    EXPECT_EQ(home_base(c.explicit_home, c.home, c.orvex_is_dir), c.want)
        << c.explicit_home.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(FleetHome, ExplicitThenOrvexThenClaudeThenAnError) {
  testkit::TempDir dir;
  const std::string user = (dir / "user").string();
  std::filesystem::create_directories(dir / "user");
  using Values = Settings::Values;
  EXPECT_EQ(fleet_home(Settings(Values{{"HOME", user}})).value_or("?"), dir / "user/.claude");
  // Created only now: the expectation above needs it absent to reach the .claude fallback.
  std::filesystem::create_directories(dir / "user/.orvex");
  EXPECT_EQ(fleet_home(Settings(Values{{"HOME", user}})).value_or("?"), dir / "user/.orvex");
  EXPECT_EQ(fleet_home(Settings(Values{{"HOME", user}, {"ORVEX_HOME", "/f"}})).value_or("?"), "/f");
  // An empty ORVEX_HOME counts as unset, and without HOME nothing is left to build a path from.
  const auto none = fleet_home(Settings(Values{{"ORVEX_HOME", ""}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no $ORVEX_HOME and no $HOME — set one; refusing to guess a fleet home");
}

}  // namespace
}  // namespace fleet
