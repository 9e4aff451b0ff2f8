// multipart/form-data request bodies (RFC 7578), read as strictly as a
// server that follows the RFC: the boundary from the Content-Type, CRLF line
// ends, every part with a form-data Content-Disposition naming it, and the
// closing delimiter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace standin {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;     // a file part's filename parameter
  std::optional<std::string> content_type;  // the part's own Content-Type
  std::string_view body;                    // into the request body
};

// The boundary parameter of a multipart/form-data Content-Type.
base::Result<std::string> form_boundary(std::string_view content_type);

// The parts of `body`, in order; their bodies point into `body`.
base::Result<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary);

}  // namespace standin
