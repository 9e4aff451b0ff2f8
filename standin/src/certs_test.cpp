/*
 * Shows through the CA file's bytes that a set is made once, reused while complete, and replaced
 * as a whole when one file is gone.
 */
#include "standin/src/certs.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "standin/src/settings.h"
#include "testkit/testing.h"

namespace standin {
namespace {

TEST(Certificates, AreMadeOnceAndReused) {
  testkit::TempDir dir;
  const auto made = ensure_certificates(dir / "certs");
  ASSERT_TRUE(made) << made.error();
  for (const auto mode : kTlsModes)
    EXPECT_TRUE(std::filesystem::exists(made->cert_file(mode))) << mode;
  // A failed read becomes an empty string, which the next line rejects.
  const auto ca = base::read_file(made->ca_file).value_or("");
  ASSERT_NE(ca, "");
  EXPECT_NE(ca, base::read_file(made->other_ca_file).value_or(""));

  ASSERT_TRUE(ensure_certificates(dir / "certs"));
  // A new CA would have a new random key, so equal bytes mean nothing was made again.
  EXPECT_EQ(base::read_file(made->ca_file).value_or(""), ca);  // reused

  std::filesystem::remove(made->cert_file("wrong-host"));
  ASSERT_TRUE(ensure_certificates(dir / "certs"));
  EXPECT_NE(base::read_file(made->ca_file).value_or(""), ca);  // an incomplete set is made anew
  EXPECT_TRUE(std::filesystem::exists(made->cert_file("wrong-host")));
}

}  // namespace
}  // namespace standin
