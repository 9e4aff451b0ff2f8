/*
 * Splits a request target into path and query, looks up headers, builds JSON answers and decodes
 * query strings. query_param searches what query_params returns, which cuts the query at "&" and
 * "=" before percent_decode sees the pieces, so an escaped separator stays inside its name or
 * value. The request accessors return views into the request, which must outlive them.
 */
#include "standin/src/http_types.h"

#include "base/text.h"

namespace standin {

std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  // Without a "?" find gives npos, and substr then takes the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::raw_query() const {
  const std::string_view t = target;
  const auto mark = t.find('?');
  return mark == std::string_view::npos ? std::string_view{} : t.substr(mark + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  const auto wanted = base::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (base::ascii_lower(key) == wanted) return value;
  return std::nullopt;
}

HttpAnswer HttpAnswer::json(unsigned status, const Json& body) {
  return {status, "application/json; charset=utf-8", dump(body)};
}

HttpAnswer HttpAnswer::error(unsigned status, std::string_view message) {
  return json(status, {{"error", message}});
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept as it stands: "%41" gives 'A' (4 * 16 + 1 = 65),
// while "%4" and "%zz" come out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_params(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    const auto piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    // "a=1&&b" gives ("a", "1") and ("b", "").
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(piece), "");
    } else {
      out.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view raw_query, std::string_view name) {
  // The first of several equal names wins. Its value can be moved out because the list belongs to
  // this call alone.
  for (auto& [key, value] : query_params(raw_query))
    if (key == name) return std::move(value);
  return std::nullopt;
}

}  // namespace standin
