// Test support for the end-to-end tests that talk to the platform: a fleet
// home (see fleet_fixture.h) plus a lark-standin process with one app
// registered, and the binary's environment pointed at it over real TLS.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/fleet_fixture.h"
#include "testkit/standin_process.h"

namespace testkit {

class Platform : public Fleet {
 protected:
  // Recognisable, so that a leak of it anywhere shows in a scan.
  static constexpr const char* kAppId = "cli_e2e0a7b3c9d2f001";
  static constexpr const char* kSecret = "SeCrEt-e2e-7f3a9c";

  // Arguments for the stand-in beyond the app, e.g. {"--tls", "expired"}.
  virtual std::vector<std::string> standin_args() const { return {}; }

  void SetUp() override {
    testkit::StandinOptions options;
    options.args = {"--app", std::string(kAppId) + ":" + kSecret};
    for (const auto& arg : standin_args())
      options.args.push_back(arg);
    auto started = testkit::StandinProcess::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    standin_ = std::make_unique<testkit::StandinProcess>(std::move(*started));
    env_.set("LARK_APP_ID", kAppId)
        .set("LARK_APP_SECRET", kSecret)
        .set("LARK_BASE_URL", standin_->base_url())
        .set("LARK_EXTRA_CA_FILE", standin_->ca_file().string());
  }

  // One control request that must succeed; its answer with member order kept.
  nlohmann::ordered_json control(std::string_view method, std::string_view path,
                                 const nlohmann::json& body = nullptr) const {
    const auto reply = standin_->control(method, path, body);
    EXPECT_TRUE(reply.ok()) << method << " " << path << ": " << reply.status << " " << reply.body;
    return nlohmann::ordered_json::parse(reply.body, nullptr, false);
  }

  // What the stand-in recorded for one path of its HTTPS side.
  nlohmann::ordered_json requests(std::string_view path) const {
    return control("GET", "/requests?path=" + std::string(path))["requests"];
  }

  std::int64_t counter(const std::string& name) const {
    return control("GET", "/counters")[name].get<std::int64_t>();
  }

  // Waits until every named counter reaches its value (a query such as
  // "acks=2&pings=1").
  bool wait_for(const std::string& counters, int timeout_ms = 10000) const {
    const auto reply =
        standin_->control("GET", "/wait?" + counters + "&timeout_ms=" + std::to_string(timeout_ms));
    return reply.status == 200;
  }

  // Every tenant token the stand-in has issued so far.
  std::vector<std::string> issued_tokens() const {
    // The answer is kept in a variable: a range-for over a member of the
    // temporary would read it after it is gone.
    const auto answer = control("GET", "/tokens");
    std::vector<std::string> tokens;
    for (const auto& token : answer["tokens"]) {
      std::string value = token.is_object() ? token.value("token", "") : token.get<std::string>();
      if (!value.empty()) tokens.push_back(std::move(value));
    }
    return tokens;
  }

  // Fails the test if `text` holds the app secret or any token the stand-in
  // issued.
  void expect_no_secrets(const std::string& text, const std::string& where) const {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << "app secret in " << where;
    for (const auto& token : issued_tokens()) {
      EXPECT_EQ(text.find(token), std::string::npos) << "token " << token << " in " << where;
    }
  }

  std::unique_ptr<testkit::StandinProcess> standin_;
};

}  // namespace testkit
