// The one line that names an exception nobody expected, for the places that
// catch whatever is left: the entry point, and the threads of listen.
#pragma once

#include <exception>
#include <string>

namespace base {

// The exception's what() on one line (line breaks become spaces), or a
// note that it was of an unknown type.
std::string exception_text(std::exception_ptr failure);

}  // namespace base
