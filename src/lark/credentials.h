// What the app needs to ask the platform for anything: where, and as whom.
#pragma once

#include <string>

namespace lark {

struct Credentials {
  std::string base;  // the platform's origin every request path is appended to
  std::string app_id;
  std::string app_secret;  // never logged or shown
};

}  // namespace lark
