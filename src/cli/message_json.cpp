#include "cli/message_json.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

Json optional(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

void append_message_members(Json& line, const store::StoredMessage& row) {
  Json attachments = Json::array();
  for (const auto& a : row.attachments) {
    attachments.push_back({{"kind", a.kind}, {"key", a.key}, {"name", optional(a.name)}});
  }
  line["id"] = optional(row.message_id());
  line["type"] = row.type;
  line["reply_to"] = optional(row.reply_to);
  line["thread"] = optional(row.thread);
  line["attachments"] = std::move(attachments);
}

}  // namespace cli
