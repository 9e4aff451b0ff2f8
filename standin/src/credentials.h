// Registered apps and the tenant tokens issued to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "standin/src/ids.h"
#include "standin/src/json.h"

namespace standin {

class Credentials {
 public:
  enum class Check { ok, unknown_app, wrong_secret };

  // Registers the app, replacing the secret of an app already registered.
  void add_app(const std::string& app_id, const std::string& secret);
  Check check(std::string_view app_id, std::string_view secret) const;

  // A new token for the app, valid from `now` for `lifetime` seconds.
  std::string issue(const std::string& app_id, std::int64_t lifetime, std::int64_t now, Ids& ids);

  void set_expiry(std::string_view token, std::int64_t expires_at);

  // The app a token was issued to, while it is valid at `now` and not revoked.
  std::optional<std::string> app_of(std::string_view token, std::int64_t now) const;

  // Revokes one token, or every token when none is named; returns how many.
  std::size_t revoke(const std::optional<std::string>& token);

  Json apps_json() const;    // [{"app_id", "app_secret"}]
  Json tokens_json() const;  // [{"token", "app_id", "expires_at", "revoked"}]
  void clear();

 private:
  struct Issued {
    std::string app_id;
    std::int64_t expires_at = 0;
    bool revoked = false;
  };
  std::map<std::string, std::string, std::less<>> apps_;
  std::map<std::string, Issued, std::less<>> tokens_;
};

}  // namespace standin
