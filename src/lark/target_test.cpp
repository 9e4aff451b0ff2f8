/*
 * Checks the URL rules with literal strings and no network: is_https_origin against a list it must
 * accept and a list it must refuse, parse_target against one full URL and a few short ones. The
 * list checks stream the string under test, so a failure names its case.
 */
#include "lark/target.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(IsHttpsOrigin, TakesSchemeHostAndPortOnly) {
  // "h:065535" passes because the port is compared as a number, and "h%41" because
  // percent-encoding is allowed in a host name.
  for (const char* origin :
       {"https://open.feishu.cn", "https://127.0.0.1:8443", "https://[::1]", "https://[::1]:1",
        "https://h:65535", "https://h:065535", "https://h%41"})
    EXPECT_TRUE(is_https_origin(origin)) << origin;
  for (const char* other : {"",
                            "open.feishu.cn",
                            "http://h",
                            "HTTPS://h",
                            "https:h",
                            "https://",
                            "https://:443",
                            "https://h/",
                            "https://h/path",
                            "https://h?x=1",
                            "https://h#x",
                            "https://u@h",
                            "https://u:p@h",
                            "https://h:",
                            "https://h:0",
                            "https://h:65536",
                            "https://h:+1",
                            "https://h:-1",
                            "https://h:x",
                            "https://[]",
                            "https://[::1",
                            "https://[::1]x",
                            "https://h h",
                            "https://h\\x",
                            "https://h:1:2"})
    EXPECT_FALSE(is_https_origin(other)) << other;
}

TEST(ParseTarget, SplitsAUrlForConnectingAndAsking) {
  // The upper-case scheme must match the lower-case argument.
  const auto target = parse_target("WSS://127.0.0.1:9443/ws?service_id=1", "wss", "the URL");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->host, "127.0.0.1");
  EXPECT_EQ(target->port, "9443");
  EXPECT_EQ(target->host_header, "127.0.0.1:9443");
  EXPECT_EQ(target->path_query, "/ws?service_id=1");
  EXPECT_EQ(parse_target("https://h", "https", "the URL")->path_query, "/");
  EXPECT_EQ(parse_target("https://h", "https", "the URL")->port, "443");
  // Comparing the whole text proves that the query value does not leak into the error.
  EXPECT_EQ(parse_target("http://h/x?t=secret", "https", "the URL").error(),
            "the URL is not https://");
  EXPECT_EQ(parse_target("not a url", "https", "the URL").error(), "the URL is not valid");
}

}  // namespace
}  // namespace lark
