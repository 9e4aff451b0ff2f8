#include "standin/src/credentials.h"

namespace standin {

void Credentials::add_app(const std::string& app_id, const std::string& secret) {
  apps_[app_id] = secret;
}

Credentials::Check Credentials::check(std::string_view app_id, std::string_view secret) const {
  const auto app = apps_.find(app_id);
  if (app == apps_.end()) return Check::unknown_app;
  return app->second == secret ? Check::ok : Check::wrong_secret;
}

std::string Credentials::issue(const std::string& app_id, std::int64_t lifetime, std::int64_t now,
                               Ids& ids) {
  auto token = ids.make("t-", 40);
  tokens_[token] = {app_id, now + lifetime, false};
  return token;
}

void Credentials::set_expiry(std::string_view token, std::int64_t expires_at) {
  if (const auto issued = tokens_.find(token); issued != tokens_.end())
    issued->second.expires_at = expires_at;
}

std::optional<std::string> Credentials::app_of(std::string_view token, std::int64_t now) const {
  const auto issued = tokens_.find(token);
  if (issued == tokens_.end() || issued->second.revoked || issued->second.expires_at <= now)
    return std::nullopt;
  return issued->second.app_id;
}

std::size_t Credentials::revoke(const std::optional<std::string>& token) {
  std::size_t count = 0;
  for (auto& [value, issued] : tokens_) {
    if (token && value != *token) continue;
    if (!issued.revoked) ++count;
    issued.revoked = true;
  }
  return count;
}

Json Credentials::apps_json() const {
  Json out = Json::array();
  for (const auto& [id, secret] : apps_)
    out.push_back({{"app_id", id}, {"app_secret", secret}});
  return out;
}

Json Credentials::tokens_json() const {
  Json out = Json::array();
  for (const auto& [token, issued] : tokens_)
    out.push_back({{"token", token},
                   {"app_id", issued.app_id},
                   {"expires_at", issued.expires_at},
                   {"revoked", issued.revoked}});
  return out;
}

void Credentials::clear() {
  apps_.clear();
  tokens_.clear();
}

}  // namespace standin
