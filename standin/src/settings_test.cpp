/*
 * Pins the default settings, the all-or-nothing rule of apply_settings and the command-line
 * options that fill the same fields. The client configuration is compared through
 * client_config_json, so its member names are covered along with the values.
 */
#include "standin/src/settings.h"

#include <gtest/gtest.h>

#include "standin/src/options.h"

namespace standin {
namespace {

TEST(Settings, StartWithTheOfficialClientsReconnectDefaults) {
  const Settings settings;
  EXPECT_EQ(client_config_json(settings),
            Json::parse(R"({"PingInterval":120,"ReconnectCount":-1,"ReconnectInterval":120,)"
                        R"("ReconnectNonce":30})"));
  // Compares the serialized text, which also pins the order of the members and the absence of
  // spaces.
  EXPECT_EQ(
      dump(client_config_json(settings)),
      R"({"PingInterval":120,"ReconnectCount":-1,"ReconnectInterval":120,"ReconnectNonce":30})");
  EXPECT_EQ(settings.redeliver_limit, 3);
}

TEST(Settings, ApplyEveryMemberOrNone) {
  Settings settings;
  ASSERT_TRUE(apply_settings(settings, Json::parse(R"({"ping_interval":5,"reconnect_count":2,
      "reconnect_interval":1,"reconnect_nonce":0,"redeliver_limit":-1})")));
  EXPECT_EQ(client_config_json(settings),
            Json::parse(R"({"PingInterval":5,"ReconnectCount":2,"ReconnectInterval":1,)"
                        R"("ReconnectNonce":0})"));
  EXPECT_EQ(settings.redeliver_limit, kUnlimited);
  EXPECT_EQ(settings_json(settings)["reconnect_nonce"], 0);

  // In turn: a limit one below the lowest accepted value of -1, a number given as a string, a
  // fraction, a misspelt name, and an accepted member next to a refused one.
  for (const char* text :
       {R"({"redeliver_limit":-2})", R"({"reconnect_nonce":"0"})", R"({"reconnect_count":1.5})",
        R"({"reconnect_intervall":1})", R"({"reconnect_interval":1,"redeliver_after_ms":-1})"}) {
    // A fresh copy for each case, so that one failing case cannot disturb the next.
    Settings unchanged = settings;
    EXPECT_FALSE(apply_settings(unchanged, Json::parse(text))) << text;
    EXPECT_EQ(settings_json(unchanged), settings_json(settings)) << text;
  }
}

TEST(Options, SetTheClientConfigAndRedeliveryFromTheCommandLine) {
  // The "-1" after --redeliver-limit starts with a dash, yet must be read as that option's value
  // and not as another option.
  const auto options =
      parse_options({"--cert-dir", "/tmp/x", "--ping-interval", "7", "--reconnect-count", "5",
                     "--reconnect-interval", "2", "--reconnect-nonce", "0", "--redeliver-limit",
                     "-1", "--redeliver-after-ms", "250"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(client_config_json(options->settings),
            Json::parse(R"({"PingInterval":7,"ReconnectCount":5,"ReconnectInterval":2,)"
                        R"("ReconnectNonce":0})"));
  EXPECT_EQ(options->settings.redeliver_limit, kUnlimited);
  EXPECT_EQ(options->settings.redeliver_after_ms, 250);

  // A limit below -1, a word where a number belongs, a negative delay and an option without its
  // value. The first element names its type because the element type of the outer list cannot be
  // deduced from bare braces.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--redeliver-limit", "-2"},
                                               {"--reconnect-nonce", "soon"},
                                               {"--redeliver-after-ms", "-1"},
                                               {"--reconnect-count"}}) {
    // The same --cert-dir as in the accepted command line above, so that a refusal comes from the
    // option under test.
    std::vector<std::string> argv = {"--cert-dir", "/tmp/x"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_FALSE(parse_options(argv)) << args[0];
  }
}

}  // namespace
}  // namespace standin
