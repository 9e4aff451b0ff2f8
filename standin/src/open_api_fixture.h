// The fixtures of the tests of the HTTPS side: a platform with one app,
// and requests made to it as values, on either port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "standin/src/control_api.h"
#include "standin/src/open_api.h"

namespace standin {

struct OpenApiTest : ::testing::Test {
  Platform platform{Settings{}, {{"cli_9f1e000000000001", "s3cret"}}};
  Stamp at{1'000'000, 1'700'000'000'000'000};  // wall clock at 1700000000 s

  OpenApiTest() { platform.https_port = 4443; }

  static HttpRequest post(std::string target, const Json& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {"POST", std::move(target), std::move(headers), dump(body)};
  }
  Json answer(const HttpRequest& request, unsigned expected_status = 200) {
    const auto answered = serve_open_api(platform, request, at);
    EXPECT_EQ(answered.status, expected_status) << answered.body;
    return parse_json(answered.body).value_or(Json());
  }
  std::string token() {
    return answer(post(std::string(kTokenPath), {{"app_id", "cli_9f1e000000000001"},
                                                 {"app_secret", "s3cret"}}))["tenant_access_token"];
  }
  HttpRequest send_request(const std::string& bearer, const Json& body,
                           std::string type = "open_id") {
    return post(std::string(kMessagesPath) + "?receive_id_type=" + type, body,
                {{"Authorization", "Bearer " + bearer}});
  }
  static Json text_body(const std::string& text) {
    return {{"receive_id", "ou_9"}, {"msg_type", "text"}, {"content", dump({{"text", text}})}};
  }
  // `fields` with a msg_type and content that make a body of exactly `size`
  // bytes, the content's text padded out.
  static Json sized_body(Json fields, const std::string& msg_type, std::size_t size) {
    const auto content = [&](const std::string& text) -> Json {
      if (msg_type == "text") return {{"text", text}};
      const Json element = {{"tag", msg_type == "post" ? "md" : "markdown"},
                            {msg_type == "post" ? "text" : "content", text}};
      if (msg_type == "post")
        return {{"zh_cn", {{"content", Json::array({Json::array({element})})}}}};
      return {{"elements", Json::array({element})}};
    };
    fields["msg_type"] = msg_type;
    fields["content"] = dump(content(""));
    const auto empty = dump(fields).size();
    fields["content"] = dump(content(std::string(size - empty, 'x')));
    EXPECT_EQ(dump(fields).size(), size);
    return fields;
  }

  // The platform's body limits by kind, each at the limit and one byte over.
  struct SizeCase {
    std::string msg_type;
    std::size_t size;
    bool accepted;
  };
  inline static const std::vector<SizeCase> kSizeCases = {
      {"text", 150'000, true}, {"text", 150'001, false},      {"post", 30'000, true},
      {"post", 30'001, false}, {"interactive", 30'000, true}, {"interactive", 30'001, false},
  };
};

struct ControlTest : OpenApiTest {
  HttpAnswer control(std::string method, std::string target, const Json& body = nullptr) {
    return serve_control(
        platform, {std::move(method), std::move(target), {}, body.is_null() ? "" : dump(body)},
        std::chrono::steady_clock::now());
  }
};

}  // namespace standin
