/*
 * Checks the wording of rendered errors, the order in which `permits` refuses a message, and text
 * lookup in a body.
 */
#include "channel/model.h"

#include <gtest/gtest.h>

namespace channel {
namespace {

Outbound to(bool group, Body body) {
  Outbound out;
  out.body = std::move(body);
  // The id is arbitrary: `permits` looks only at the group flag and the kind of body.
  out.to = {"oc_1", std::nullopt, group};
  return out;
}

TEST(ErrorRender, EachKindHasItsFixedForm) {
  EXPECT_EQ(Error::transport("t").render(), "transport: t");
  EXPECT_EQ(Error::auth("a").render(), "auth: a");
  EXPECT_EQ(Error::unsupported("u").render(), "this channel cannot do that: u");
  EXPECT_EQ(Error::rejected("r").render(), "rejected by the platform: r");
  EXPECT_EQ(Error::other("alone").render(), "alone");
}

TEST(Permits, GroupCheckComesFirstThenBodyKind) {
  const Capabilities lark{.text = true, .media = false, .groups = true, .templates = false};
  const Capabilities no_groups{.text = true, .media = false, .groups = false, .templates = false};
  const Capabilities nothing{};

  EXPECT_TRUE(lark.permits(to(true, Text{"hi"})).ok());

  struct Case {
    Capabilities caps;
    Outbound message;
    std::string rendered;
  };
  // The first row breaks two rules, as `no_groups` lacks media too; getting the group wording
  // shows which check runs first. The last row allows groups, so the same message gets as far as
  // the media check.
  const Case cases[] = {
      {no_groups, to(true, Media{}),
       "this channel cannot do that: this channel cannot address groups"},
      {nothing, to(false, Text{"x"}), "this channel cannot do that: this channel cannot send text"},
      {lark, to(false, Template{}),
       "this channel cannot do that: this channel has no template support"},
      {lark, to(true, Media{}), "this channel cannot do that: this channel cannot send media"},
  };
  for (const auto& c : cases) {
    auto verdict = c.caps.permits(c.message);
    // Ends the test on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(verdict.ok()) << c.rendered;
    EXPECT_EQ(verdict.error().kind, Error::Kind::Unsupported);
    EXPECT_EQ(verdict.error().render(), c.rendered);
  }
}

TEST(TextOf, OnlyTextBodiesHaveText) {
  // The temporary body lasts until the whole comparison is done, so the pointer into it is still
  // good here.
  EXPECT_EQ(*text_of(Text{"a"}), "a");
  EXPECT_EQ(text_of(Media{}), nullptr);
}

}  // namespace
}  // namespace channel
