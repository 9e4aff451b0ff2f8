/*
 * Reads a multipart/form-data body in two steps that the caller joins: form_boundary takes the
 * boundary out of the Content-Type, and parse_form cuts the body at it. For each part, parse_form
 * hands the header text to read_part_headers for the name, file name and type, and keeps the
 * content as a view. The first thing out of form ends the parse with an error, so a caller gets
 * the whole form or none of it.
 */
#include "standin/src/multipart.h"

#include <fmt/format.h>

#include "base/text.h"

namespace standin {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// A header parameter's value: quoted (with \-escapes) or a bare token.
struct Parameter {
  std::string name;
  std::string value;
};

// Expects `rest` to begin at the ';' before the first parameter and consumes one parameter a
// round. A trailing ';' is refused, because no '=' follows it. Names are lower-cased for
// find_parameter; values keep their case.
base::Result<std::vector<Parameter>> parameters(std::string_view rest) {
  std::vector<Parameter> out;
  while (!rest.empty()) {
    rest = base::trim_start(rest);
    if (!rest.starts_with(';')) return base::fail("parameters must be separated by ';'");
    rest = base::trim_start(rest.substr(1));
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::fail("a parameter without a value");
    Parameter parameter{base::ascii_lower(base::trim(rest.substr(0, eq))), ""};
    rest = base::trim_start(rest.substr(eq + 1));
    if (rest.starts_with('"')) {
      std::size_t at = 1;
      for (; at < rest.size() && rest[at] != '"'; ++at) {
        // The backslash is dropped and the character after it kept, so "a\"b" reads as a"b and the
        // escaped quote does not end the value.
        if (rest[at] == '\\' && at + 1 < rest.size()) ++at;
        parameter.value.push_back(rest[at]);
      }
      if (at >= rest.size()) return base::fail("an unterminated quoted parameter");
      rest = rest.substr(at + 1);
    } else {
      const auto end = rest.find(';');
      parameter.value = std::string(base::trim(rest.substr(0, end)));
      // The ';' stays at the front of `rest`, since the next round starts by asking for it.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    out.push_back(std::move(parameter));
  }
  return out;
}

// The first of several equal names wins. The pointer goes into `list`, so it must not outlive it.
const std::string* find_parameter(const std::vector<Parameter>& list, std::string_view name) {
  for (const auto& parameter : list)
    if (parameter.name == name) return &parameter.value;
  return nullptr;
}

// The part's headers (the text before its blank line) into `part`.
base::Status read_part_headers(std::string_view headers, FormPart& part) {
  bool disposed = false;
  while (!headers.empty()) {
    // The text arrives without the CRLF of its last line, so a missing line end marks the last
    // header, not an error.
    const auto end = headers.find(kCrlf);
    const auto line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail("a part header without ':'");
    const auto name = base::ascii_lower(base::trim(line.substr(0, colon)));
    const auto value = base::trim(line.substr(colon + 1));
    if (name == "content-type") {
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      const auto semicolon = value.find(';');
      if (base::ascii_lower(base::trim(value.substr(0, semicolon))) != "form-data")
        return base::fail("a part's Content-Disposition must be form-data");
      auto list = parameters(semicolon == std::string_view::npos ? std::string_view()
                                                                 : value.substr(semicolon));
      if (!list) return base::fail(list.error());
      const auto* field = find_parameter(*list, "name");
      if (!field || field->empty()) return base::fail("a part without a name");
      part.name = *field;
      if (const auto* file = find_parameter(*list, "filename")) part.file_name = *file;
      disposed = true;
    }
  }
  if (!disposed) return base::fail("a part without a Content-Disposition");
  return {};
}

}  // namespace

base::Result<std::string> form_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (base::ascii_lower(base::trim(content_type.substr(0, semicolon))) != "multipart/form-data")
    return base::fail("the body must be multipart/form-data");
  if (semicolon == std::string_view::npos) return base::fail("no boundary");
  auto list = parameters(content_type.substr(semicolon));
  if (!list) return base::fail(list.error());
  const auto* boundary = find_parameter(*list, "boundary");
  // RFC 2046: 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return base::fail("no boundary");
  return *boundary;
}

base::Result<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary) {
  const std::string delimiter = fmt::format("--{}", boundary);
  const std::string separator = fmt::format("\r\n--{}", boundary);
  if (!body.starts_with(delimiter)) return base::fail("the body does not start with the boundary");
  // At the top of each round `at` is just past a boundary. For boundary "B" the first is the 3
  // bytes "--B", and later ones are 5 bytes, CRLF included, so the line end before a boundary is
  // not content.
  std::size_t at = delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    const auto rest = body.substr(at);
    if (rest.starts_with("--")) {
      // The close delimiter: only a line end (or nothing) may follow.
      const auto after = rest.substr(2);
      if (!after.empty() && after != kCrlf) return base::fail("bytes after the closing boundary");
      break;
    }
    if (!rest.starts_with(kCrlf)) return base::fail("a boundary not followed by a line end");
    at += 2;
    // Every part needs its Content-Disposition, so none starts with the
    // blank line.
    if (body.substr(at).starts_with(kCrlf)) return base::fail("a part without headers");
    const auto blank = body.find("\r\n\r\n", at);
    if (blank == std::string_view::npos) return base::fail("a part without a blank line");
    FormPart part;
    if (auto read = read_part_headers(body.substr(at, blank - at), part); !read)
      return base::fail(read.error());
    const std::size_t content_at = blank + 4;
    // Empty content still needs its own CRLF: the separator then matches right at content_at and
    // the body is an empty view.
    const auto next = body.find(separator, content_at);
    if (next == std::string_view::npos) return base::fail("no closing boundary");
    part.body = body.substr(content_at, next - content_at);
    parts.push_back(std::move(part));
    at = next + separator.size();
  }
  return parts;
}

}  // namespace standin
