/*
 * Checks that query_param tells a missing value from an empty one, matches names by exact case and
 * leaves values undecoded.
 */
#include "lark/gateway_request.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(QueryParam, ReadsRawValuesOfTheFirstMatch) {
  EXPECT_EQ(query_param("wss://h/ws?device_id=a&service_id=12", "service_id"), "12");
  EXPECT_EQ(query_param("wss://h/ws?service_id", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws?service_id=&x=1", "service_id"), "");
  EXPECT_EQ(query_param("wss://h/ws?a=1&service_id=abc", "service_id"), "abc");
  // The first of two matches wins, and its "%202" stays as written instead of becoming a space and
  // a 2.
  EXPECT_EQ(query_param("wss://h/ws?service_id=1%202&service_id=3", "service_id"), "1%202");
  EXPECT_EQ(query_param("wss://h/ws?Service_id=1", "service_id"), std::nullopt);
  EXPECT_EQ(query_param("wss://h/ws?x=1#frag&service_id=9", "service_id"), "9");
}

}  // namespace
}  // namespace lark
