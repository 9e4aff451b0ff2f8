/*
 * Checks which words select a deployment, which origin and host each one gives, and how a channel
 * reports its deployment through describe(). The first two tests need only EndpointBase values.
 * The third builds channels on an io_context that is never run, so what it reads is the state
 * right after create().
 */
#include "lark/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lark/channel.h"

namespace lark {
namespace {

TEST(EndpointBase, ParsesTheKnownWordsOnly) {
  struct Case {
    const char* text;
    std::optional<EndpointBase> want;
  };
  // The whole trimmed word has to match: a host name, an inner hyphen or one extra letter gives
  // nothing, just as blank text does.
  const Case cases[] = {
      {"feishu", EndpointBase::Feishu},
      {"feishu\n", EndpointBase::Feishu},
      {"CN", EndpointBase::Feishu},
      {" Lark ", EndpointBase::Lark},
      {"larksuite", EndpointBase::Lark},
      {"Intl", EndpointBase::Lark},
      {"International", EndpointBase::Lark},
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {"open.feishu.cn", std::nullopt},
      {"lark-suite", std::nullopt},
      {"larks", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EndpointBase::parse(c.text), c.want) << c.text;
}

TEST(EndpointBase, NamesItsOrigin) {
  EXPECT_EQ(EndpointBase(EndpointBase::Feishu).base_url(), "https://open.feishu.cn");
  EXPECT_EQ(EndpointBase(EndpointBase::Lark).base_url(), "https://open.larksuite.com");
  EXPECT_EQ(EndpointBase(EndpointBase::Lark).host(), "open.larksuite.com");
}

TEST(Describe, ReportsIdentityDeploymentAndCapabilities) {
  // Declared before the channels, which are built on its executor, so that it is destroyed after
  // them.
  boost::asio::io_context runtime;
  const auto feishu = LarkChannel::create(runtime.get_executor(), EndpointBase::Feishu,
                                          "cli_9f1e000000000001", "s3cret");
  const auto info = feishu.describe();
  EXPECT_EQ(info.identity, "cli_9f1e000000000001");
  EXPECT_EQ(info.platform, (channel::Platform{channel::Platform::Kind::Custom, "lark"}));
  // The whole map is compared, so a detail added to or dropped from describe() fails here.
  const std::map<std::string, std::string> want{{"base", "https://open.feishu.cn"},
                                                {"endpoint", "feishu"},
                                                {"listening", "no"},
                                                {"transport", "long-connection"}};
  EXPECT_EQ(info.details, want);
  EXPECT_TRUE(info.capabilities.text && info.capabilities.groups);
  EXPECT_FALSE(info.capabilities.media || info.capabilities.templates);

  // An overridden base URL changes only "base"; "endpoint" still names the deployment passed in.
  const auto lark = LarkChannel::create(
      runtime.get_executor(), EndpointBase::Lark, "cli_9f1e000000000002", "x",
      {.base_url = "https://127.0.0.1:8443", .extra_ca_pem = "", .deadlines = {}});
  EXPECT_EQ(lark.describe().details.at("endpoint"), "lark");
  EXPECT_EQ(lark.describe().details.at("base"), "https://127.0.0.1:8443");
}

}  // namespace
}  // namespace lark
