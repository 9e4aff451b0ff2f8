/*
 * Turns an exception into one line of text by rethrowing it.
 */
#include "base/exception_text.h"

#include <algorithm>

namespace base {

// `failure` must not be null, as rethrow_exception requires.
std::string exception_text(std::exception_ptr failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& thrown) {
    text = thrown.what();
  } catch (...) {
    text = "an exception of unknown type";
  }
  // A message "a\nb" becomes "a b".
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace base
