// The status verb against the stand-in, and the credential lookup with a
// fake secrets tool in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modules/lark/src/main/platform_fixture.h"

namespace front::testing {
namespace {

using nlohmann::ordered_json;

class Status : public Platform {
 protected:
  // A secrets tool that answers `get <key>` from the given table; any other
  // key exits 1.
  void install_secrets_tool(const std::map<std::string, std::string>& answers) const {
    // A call other than `get` exits 2, which keeps a wrong call apart from an unknown key, which
    // exits 1.
    std::string script = "#!/bin/sh\n[ \"$1\" = get ] || exit 2\ncase \"$2\" in\n";
    for (const auto& [key, value] : answers) {
      // Keys and values go into the script unescaped: the key is a shell pattern and the value
      // sits in single quotes, so a value must not contain a single quote.
      script += "  " + key + ") printf '%s\\n' '" + value + "' ;;\n";
    }
    // The catch-all comes last because `case` takes the first pattern that matches.
    script += "  *) exit 1 ;;\nesac\n";
    const auto tool = dir_.write("user/.local/bin/secrets", script);
    ::chmod(tool.c_str(), 0755);
  }
};

TEST_F(Status, ReadyWithCredentialsFromTheEnvironment) {
  // The file lists ou_b first and spells its role "Trusted"; the output below puts the owner first
  // and prints the role in lower case. A sender without a name gets a dash.
  write_allow(R"({"senders":{"ou_b":{"role":"Trusted"},"ou_a":{"role":"owner","name":"Ann"}}})");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "endpoint feishu (" + standin_->base_url() +
                       ")\n"
                       "app id   present (from env:LARK_APP_ID, 11 chars)\n"
                       "secret   present (from env:LARK_APP_SECRET, 17 chars)\n"
                       "gateway  reachable\n"
                       "allow    owner     ou_a                                 Ann\n"
                       "allow    trusted   ou_b                                 —\n");
  EXPECT_EQ(r.err, "");
  // "reachable" rests on a real token exchange, and one run makes exactly one.
  EXPECT_EQ(requests("/open-apis/auth/v3/tenant_access_token/internal").size(), 1u);
  expect_no_secrets(r.out, "status output");
}

TEST_F(Status, JsonNamesSourcesAndLengthsNeverValues) {
  env_.set("LARK_APP_SECRET", "s\u00E9cret");  // 6 characters, 7 bytes
  control("POST", "/apps", {{"app_id", kAppId}, {"app_secret", "s\u00E9cret"}});
  const auto r = run({"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // ordered_json keeps insertion order and the comparison is on the dumped text, so the order of
  // the keys is part of what is checked. The secret's length is in bytes: 1 for s, 2 for é and 4
  // for cret make 7.
  const ordered_json want{
      {"ready", true},
      {"detail", "app cli_e2e_app can authenticate"},
      {"endpoint", "feishu"},
      {"credentials",
       {{{"name", "lark-app-id"}, {"source", "env:LARK_APP_ID"}, {"length", 11}},
        {{"name", "lark-app-secret"}, {"source", "env:LARK_APP_SECRET"}, {"length", 7}}}},
      {"allowed", ordered_json::array()},
      {"store", (home() / "var/lark/messages.db").string()}};
  EXPECT_EQ(r.out, want.dump() + "\n");
  EXPECT_EQ(r.out.find("s\u00E9cret"), std::string::npos);
}

TEST_F(Status, MissingCredentialsAreReportedWithoutAnyRequest) {
  env_.unset("LARK_APP_ID").unset("LARK_APP_SECRET");
  write_allow(R"({"senders":{"ou_a":{"role":"contact"}}})");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "endpoint feishu (" + standin_->base_url() +
                       ")\n"
                       "app id   NOT SET\n"
                       "secret   NOT SET\n"
                       "gateway  NOT READY\n"
                       "         no app id ($LARK_APP_ID or secrets `lark-app-id`)\n"
                       "allow    contact   ou_a                                 —\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(counter("requests"), 0);

  // With the id back in place the complaint moves on to the secret, which shows that the id is
  // checked first and that one missing credential is named at a time.
  env_.set("LARK_APP_ID", kAppId);
  const auto json = ordered_json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(json["detail"], "no app secret ($LARK_APP_SECRET or secrets `lark-app-secret`)");
  EXPECT_EQ(json["credentials"][1]["source"], "missing");
  EXPECT_EQ(json["credentials"][1]["length"], 0);
}

TEST_F(Status, RefusedTokenIsNotReady) {
  env_.set("LARK_APP_SECRET", "wrong");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  // The match stops after the code 10014, leaving the wording that follows it open.
  EXPECT_NE(r.out.find("gateway  NOT READY\n         auth: tenant token refused (10014): "),
            std::string::npos)
      << r.out;
  // This test writes no allow list, and the empty list is still reported when the gateway is not
  // ready.
  EXPECT_NE(r.out.find("allow    (empty — nobody may reach the fleet over Lark)\n"),
            std::string::npos);
}

TEST_F(Status, UnknownEndpointHasNoEndpointLine) {
  env_.set("LARK_ENDPOINT", "mars\tbase");
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 matches only at the start, so this proves that no endpoint line comes
  // before the app id.
  EXPECT_EQ(r.out.rfind("app id   present (from env:LARK_APP_ID, 11 chars)\n", 0), 0u) << r.out;
  // The tab in the setting must come out as a backslash and a t, so that the value cannot disturb
  // the layout of the line.
  EXPECT_NE(
      r.out.find("         unknown endpoint \"mars\\tbase\" — expected `feishu` (open.feishu.cn) "
                 "or `lark` (open.larksuite.com)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(ordered_json::parse(run({"status", "--json"}).out)["endpoint"], "?");
  EXPECT_EQ(counter("requests"), 0);
}

TEST_F(Status, LarkEndpointAndBadBaseUrls) {
  // Accepted as `lark` despite the spaces and the capital letter, so the setting is trimmed and
  // compared without regard to case.
  env_.set("LARK_ENDPOINT", " International ");
  EXPECT_EQ(run({"status"}).out.rfind("endpoint lark (" + standin_->base_url() + ")\n", 0), 0u);

  // One value for each way to miss a bare origin: plain http, a trailing slash, a path, and no
  // host at all.
  for (const char* bad :
       {"http://127.0.0.1:1", "https://127.0.0.1:1/", "https://h/path", "https://"}) {
    env_.set("LARK_BASE_URL", bad);
    const auto r = run({"status"});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_NE(r.out.find("is not an https:// origin"), std::string::npos) << bad << ": " << r.out;
    // Restores a valid base URL, so that after the loop the CA file is the only setting left to
    // fail.
    env_.set("LARK_BASE_URL", standin_->base_url());
    env_.set("LARK_ENDPOINT", "lark");
  }
  env_.set("LARK_EXTRA_CA_FILE", (dir_ / "missing.pem").string());
  EXPECT_NE(run({"status"}).out.find("LARK_EXTRA_CA_FILE"), std::string::npos);
  dir_.write("empty.pem", "no certificates here\n");
  // This file can be read but has no certificate in it, which must give a different message from
  // the missing file above.
  env_.set("LARK_EXTRA_CA_FILE", (dir_ / "empty.pem").string());
  EXPECT_NE(run({"status"}).out.find("holds no PEM certificate"), std::string::npos);
}

TEST_F(Status, SecretsToolFillsWhatTheEnvironmentLacks) {
  env_.unset("LARK_APP_ID").set("LARK_APP_SECRET", "   ");  // blank counts as unset
  // The first app-id key fails, the second answers; the secret comes from its first key.
  install_secrets_tool(
      {{"LARK_APP_ID", std::string(kAppId)}, {"lark-app-secret", std::string(kSecret)}});
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("app id   present (from secrets:LARK_APP_ID, 11 chars)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("secret   present (from secrets:lark-app-secret, 17 chars)\n"),
            std::string::npos)
      << r.out;

  // 14 characters go in and 11 are reported, so the length is taken after trimming. The fake tool
  // is still installed and could answer too.
  env_.set("LARK_APP_ID", "  " + std::string(kAppId) + " ");  // trimmed, and the environment wins
  EXPECT_NE(run({"status"}).out.find("app id   present (from env:LARK_APP_ID, 11 chars)\n"),
            std::string::npos);
}

TEST_F(Status, SendNamesTheMissingCredential) {
  env_.unset("LARK_APP_ID");
  auto r = run({"send", "ou_a", "x"});
  // The whole of stderr is compared: the disclosure notice is printed before the missing id is
  // reported.
  EXPECT_EQ(
      r.err,
      "disclosure prepended (first contact in 24h)\norvex-lark: no app id — set LARK_APP_ID or "
      "store `lark-app-id` (create a self-built app in the developer console; see "
      "modules/lark/README.md)\n");
  env_.set("LARK_APP_ID", kAppId).unset("LARK_APP_SECRET");
  r = run({"send", "ou_a", "x"});
  // Searches for the error line alone, leaving open whether the disclosure notice appears a second
  // time.
  EXPECT_NE(
      r.err.find("orvex-lark: no app secret — set LARK_APP_SECRET or store `lark-app-secret`\n"),
      std::string::npos);
  // Covers both runs: neither got as far as a request.
  EXPECT_EQ(counter("requests"), 0);
}

}  // namespace
}  // namespace front::testing
