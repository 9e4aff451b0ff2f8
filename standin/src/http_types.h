// The HTTP exchange as plain values, so that what the stand-in answers can be
// decided (and tested) without the networking library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/src/json.h"

namespace standin {

struct HttpRequest {
  std::string method;                                        // upper case, as sent
  std::string target;                                        // path and raw query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  std::string_view path() const;
  std::string_view raw_query() const;  // after the first "?", without it; empty when none
  // The first header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  // Besides the content type and length.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // How a scripted answer misbehaves: the connection is closed without any
  // answer, or after the head and only this many bytes of the body; or it
  // is held open, silent, after the head and this many bytes of the body.
  bool drop = false;
  std::optional<std::size_t> cut_after = std::nullopt;
  std::optional<std::size_t> stall_after = std::nullopt;

  static HttpAnswer json(unsigned status, const Json& body);
  static HttpAnswer error(unsigned status, std::string_view message);  // {"error": message}
};

// Query parameters in order, names and values percent-decoded ("+" is a space).
std::vector<std::pair<std::string, std::string>> query_params(std::string_view raw_query);
std::optional<std::string> query_param(std::string_view raw_query, std::string_view name);

}  // namespace standin
