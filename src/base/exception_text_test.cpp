/*
 * Checks the single line of text made from a captured exception, for standard exceptions and for a
 * thrown int.
 */
#include "base/exception_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace base {
namespace {

TEST(ExceptionText, NamesAnyExceptionOnOneLine) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk on fire"))),
            "disk on fire");
  // Each line-break character becomes its own space, so the final \r\n leaves two.
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::logic_error("two\nlines\r\n"))),
            "two lines  ");
  EXPECT_EQ(exception_text(std::make_exception_ptr(
                std::system_error(std::make_error_code(std::errc::broken_pipe), "writing"))),
            "writing: Broken pipe");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "an exception of unknown type");
}

}  // namespace
}  // namespace base
