#include "standin/src/message_actions.h"

#include <algorithm>
#include <array>

namespace standin {

namespace {

constexpr std::array<std::string_view, 12> kEmojiTypes = {
    "OK",       "THUMBSUP", "THANKS", "MUSCLE", "FINGERHEART", "APPLAUSE",
    "FISTBUMP", "JIAYI",    "DONE",   "SMILE",  "BLUSH",       "LAUGH"};

Json stamp_members(Stamp at, const char* mono, const char* wall) {
  return {{mono, at.mono_us}, {wall, at.wall_us}};
}

}  // namespace

bool known_emoji_type(std::string_view emoji_type) {
  return std::find(kEmojiTypes.begin(), kEmojiTypes.end(), emoji_type) != kEmojiTypes.end();
}

Json Reaction::to_api_json() const {
  return {{"reaction_id", reaction_id},
          {"operator", {{"operator_id", operator_id}, {"operator_type", operator_type}}},
          {"action_time", std::to_string(at.wall_us / 1000)},
          {"reaction_type", {{"emoji_type", emoji_type}}}};
}

const Reaction& MessageActions::react(const std::string& message_id, const std::string& emoji_type,
                                      const std::string& operator_type,
                                      const std::string& operator_id, Ids& ids, Stamp at) {
  for (const auto& reaction : reactions_)
    if (!reaction.deleted && reaction.message_id == message_id &&
        reaction.emoji_type == emoji_type && reaction.operator_type == operator_type &&
        reaction.operator_id == operator_id)
      return reaction;
  // The platform's reaction ids are long and carry '-' and '_'.
  reactions_.push_back({ids.make("ZCa-", 24) + "_" + ids.make("", 8), message_id, emoji_type,
                        operator_type, operator_id, at, std::nullopt});
  return reactions_.back();
}

const Reaction* MessageActions::find(std::string_view reaction_id) const {
  for (const auto& reaction : reactions_)
    if (reaction.reaction_id == reaction_id) return &reaction;
  return nullptr;
}

void MessageActions::remove(std::string_view reaction_id, Stamp at) {
  for (auto& reaction : reactions_)
    if (reaction.reaction_id == reaction_id && !reaction.deleted) reaction.deleted = at;
}

std::optional<ReactionPage> MessageActions::page(const std::string& message_id,
                                                 const std::optional<std::string>& emoji_type,
                                                 const std::optional<std::string>& token,
                                                 std::size_t size, Ids& ids) {
  std::size_t start = 0;
  if (token) {
    const auto it = page_tokens_.find(*token);
    if (it == page_tokens_.end()) return std::nullopt;
    start = it->second;
  }
  std::vector<const Reaction*> live;
  for (const auto& reaction : reactions_)
    if (!reaction.deleted && reaction.message_id == message_id &&
        (!emoji_type || reaction.emoji_type == *emoji_type))
      live.push_back(&reaction);
  ReactionPage page;
  for (std::size_t i = start; i < live.size() && page.items.size() < size; ++i)
    page.items.push_back(live[i]);
  if (start + page.items.size() < live.size()) {
    // Tokens hold characters a query must encode, as the platform's
    // base64-like ones do: a client that sends them raw is refused.
    std::string next = ids.make("", 24) + "+/=";
    page_tokens_[next] = start + page.items.size();
    page.next_token = std::move(next);
  }
  return page;
}

int MessageActions::edits(std::string_view message_id) const {
  const auto it = edit_counts_.find(message_id);
  return it == edit_counts_.end() ? 0 : it->second;
}

void MessageActions::note_edit(const std::string& message_id, Json record) {
  record["edit"] = ++edit_counts_[message_id];
  record["index"] = edits_.size();
  edits_.push_back(std::move(record));
}

void MessageActions::note_recall(Json record) {
  record["index"] = recalls_.size();
  recalls_.push_back(std::move(record));
}

Json MessageActions::reactions_json() const {
  Json out = Json::array();
  for (const auto& reaction : reactions_) {
    Json record = {{"reaction_id", reaction.reaction_id},
                   {"message_id", reaction.message_id},
                   {"emoji_type", reaction.emoji_type},
                   {"operator_type", reaction.operator_type},
                   {"operator_id", reaction.operator_id}};
    record.update(stamp_members(reaction.at, "mono_us", "wall_us"));
    record["deleted"] = reaction.deleted.has_value();
    if (reaction.deleted)
      record.update(stamp_members(*reaction.deleted, "deleted_mono_us", "deleted_wall_us"));
    out.push_back(std::move(record));
  }
  return out;
}

Json MessageActions::recalls_json() const {
  return Json(recalls_);
}

Json MessageActions::edits_json() const {
  return Json(edits_);
}

void MessageActions::clear() {
  reactions_.clear();
  page_tokens_.clear();
  edit_counts_.clear();
  recalls_.clear();
  edits_.clear();
}

}  // namespace standin
