/*
 * Holds messages chat by chat in creation order and answers paged queries over them. Events and
 * sent messages are first brought into one item shape and then go through a single insertion step,
 * which keeps the order and drops repeated ids. The page methods read that store and remember the
 * tokens they hand out, so a token lives in this object until it is cleared. The rate check stands
 * apart: the page methods do not call it, so the caller has to do so first. Nothing here locks, so
 * calls from several threads need outside synchronisation.
 */
#include "standin/src/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace standin {
namespace {

HttpAnswer history_refusal(unsigned status, std::int64_t code, std::string_view msg) {
  return HttpAnswer::json(status, {{"code", code}, {"msg", msg}});
}

HttpAnswer invalid_field(std::string_view field) {
  return history_refusal(400, 99992402, fmt::format("field validation failed: {}", field));
}

// Gives an empty string for a non-object, a missing key and a value that is not a string alike, so
// callers can read malformed payloads without exceptions.
std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference so that lookups can be chained without copying; the shared null stands for
// whatever is absent. The result points into `object`, which must outlive it, so don't pass a
// temporary.
const Json& value_at(const Json& object, const char* key) {
  static const Json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it != object.end() ? *it : null;
}

// Mentions as the history shows them: the open id as a string with its type,
// where an event carries an object of ids.
Json history_mentions(const Json& mentions) {
  // Starts as an array, so that no mentions show as [] and not as null.
  Json out = Json::array();
  if (!mentions.is_array()) return out;
  for (const auto& m : mentions) {
    if (!m.is_object()) continue;
    out.push_back({{"key", text_at(m, "key")},
                   {"id", text_at(value_at(m, "id"), "open_id")},
                   {"id_type", "open_id"},
                   {"name", text_at(m, "name")},
                   {"tenant_key", text_at(m, "tenant_key")}});
  }
  return out;
}

// Seconds given as a query parameter: decimal digits only.
std::optional<std::int64_t> seconds_param(const std::optional<std::string>& value) {
  // The digit check comes first so that signs, spaces and fractions are refused: "-1" and "1.5"
  // give nothing. A parse that fails also gives nothing.
  if (!value || value->empty() ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return base::parse_i64(*value);
}

// A page size between 1 and `most`, `fallback` when not given.
std::optional<std::size_t> page_size_param(const std::optional<std::string>& value,
                                           std::size_t fallback, std::int64_t most) {
  // Only an absent parameter gets the fallback. One that is present but empty fails the digit
  // check and is refused, as are 0 and anything above `most`.
  if (!value) return fallback;
  const auto size = seconds_param(value);
  if (!size || *size < 1 || *size > most) return std::nullopt;
  return static_cast<std::size_t>(*size);
}

}  // namespace

void History::add(const std::string& chat_id, const std::string& message_id, std::int64_t create_ms,
                  Json item) {
  // Checked before either map is touched, so a rejected message leaves no empty chat behind. An
  // empty chat would count as a known one in leave and messages_page.
  if (message_id.empty() || chat_id.empty() || by_id_.contains(message_id)) return;
  by_id_.emplace(message_id, chat_id);
  auto& list = chats_[chat_id];
  Item kept{create_ms, next_order_++, std::move(item)};
  // The new item has the highest order number, so it lands behind those with the same time: adding
  // time 5 to 5, 9 gives 5, 5, 9. The insertion can move the other items, so pointers to them do
  // not survive it.
  const auto at =
      std::upper_bound(list.begin(), list.end(), kept, [](const Item& a, const Item& b) {
        return a.create_ms != b.create_ms ? a.create_ms < b.create_ms : a.order < b.order;
      });
  list.insert(at, std::move(kept));
}

void History::add_event(const Json& payload) {
  // These references point into `payload` or to the shared null, so missing levels simply read as
  // empty fields further down.
  const Json& event = value_at(payload, "event");
  const Json& message = value_at(event, "message");
  const Json& sender = value_at(event, "sender");
  const std::string chat_id = text_at(message, "chat_id");
  const std::string message_id = text_at(message, "message_id");
  const std::string create_time = text_at(message, "create_time");
  // A create_time that is missing, not a string or not a number sorts as time 0.
  const std::int64_t create_ms = base::parse_i64(create_time).value_or(0);
  // The group is registered before the message is added, and so also when the message turns out to
  // be a repeat.
  if (text_at(message, "chat_type") == "group" &&
      std::find(groups_.begin(), groups_.end(), chat_id) == groups_.end() && !chat_id.empty())
    groups_.push_back(chat_id);
  // The history calls a bot's message an app's.
  std::string sender_type = text_at(sender, "sender_type");
  if (sender_type == "bot") sender_type = "app";
  Json item = {{"message_id", message_id},
               {"root_id", text_at(message, "root_id")},
               {"parent_id", text_at(message, "parent_id")}};
  // thread_id appears only when there is one, while root_id and parent_id are written even when
  // empty.
  if (const auto thread = text_at(message, "thread_id"); !thread.empty())
    item["thread_id"] = thread;
  item["msg_type"] = text_at(message, "message_type");
  item["create_time"] = create_time;
  item["update_time"] = create_time;
  item["deleted"] = false;
  item["updated"] = false;
  item["chat_id"] = chat_id;
  item["sender"] = {{"id", text_at(value_at(sender, "sender_id"), "open_id")},
                    {"id_type", "open_id"},
                    {"sender_type", sender_type.empty() ? "user" : sender_type},
                    {"tenant_key", text_at(sender, "tenant_key")}};
  item["body"] = {{"content", text_at(message, "content")}};
  item["mentions"] = history_mentions(value_at(message, "mentions"));
  add(chat_id, message_id, create_ms, std::move(item));
}

// Builds the same shape as add_event, but with the app as sender. It does not touch groups_, so a
// chat known only from sent messages can be read by messages_page but is not listed by chats_page.
void History::add_sent(const SentMessage& m) {
  Json item = {{"message_id", m.message_id}, {"root_id", m.root_id}, {"parent_id", m.parent_id}};
  if (!m.thread_id.empty()) item["thread_id"] = m.thread_id;
  item["msg_type"] = m.msg_type;
  item["create_time"] = std::to_string(m.create_ms);
  item["update_time"] = std::to_string(m.create_ms);
  item["deleted"] = false;
  item["updated"] = false;
  item["chat_id"] = m.chat_id;
  item["sender"] = {{"id", m.app_id},
                    {"id_type", "app_id"},
                    {"sender_type", "app"},
                    {"tenant_key", m.tenant_key}};
  item["body"] = {{"content", m.content}};
  item["mentions"] = Json::array();
  add(m.chat_id, m.message_id, m.create_ms, std::move(item));
}

void History::mark_deleted(std::string_view message_id) {
  const auto chat = by_id_.find(message_id);
  if (chat == by_id_.end()) return;
  // The chat is certain to be there, since add fills both maps together. Only the shown item
  // changes; create_ms and order stay, so the sorting and the page tokens already handed out
  // remain valid.
  for (auto& kept : chats_[chat->second]) {
    if (text_at(kept.item, "message_id") != message_id) continue;
    kept.item["deleted"] = true;
    kept.item["body"] = {{"content", R"({"text":"This message was recalled"})"}};
  }
}

void History::join(const std::string& chat_id, const std::string& name) {
  // Only this and clear take a chat out of left_, so a new event in a chat that was left does not
  // bring it back.
  left_.erase(chat_id);
  if (std::find(groups_.begin(), groups_.end(), chat_id) == groups_.end())
    groups_.push_back(chat_id);
  // Joining again without a name keeps the earlier one.
  if (!name.empty()) group_names_[chat_id] = name;
}

bool History::leave(const std::string& chat_id) {
  const bool known = chats_.contains(chat_id) ||
                     std::find(groups_.begin(), groups_.end(), chat_id) != groups_.end();
  // Leaving only sets a mark. Messages, name and place in the list are kept, so a later join
  // restores them; an unknown chat is not marked.
  if (known) left_.insert(chat_id);
  return known;
}

std::optional<HttpAnswer> History::throttle(const std::string& app_id, Stamp at) {
  constexpr std::int64_t kSecond = 1'000'000;
  constexpr std::int64_t kMinute = 60 * kSecond;
  auto& calls = calls_[app_id];
  // A call exactly one minute old no longer counts. The times are appended as they come, so `at`
  // must not run backwards, or this loop and the binary search below would miscount.
  while (!calls.empty() && calls.front() <= at.mono_us - kMinute)
    calls.pop_front();
  const auto in_last_second = static_cast<std::int64_t>(
      calls.end() - std::upper_bound(calls.begin(), calls.end(), at.mono_us - kSecond));
  std::optional<std::int64_t> free_at;  // when the window that is full lets one more in
  std::int64_t most = 0;
  if (static_cast<std::int64_t>(calls.size()) >= limit.per_minute) {
    // The call that has to expire before there is room again. With 10 calls held and a limit of 3
    // it is index 7: once that one is gone, only two remain. The minute is tested first, so its
    // limit is the one reported when both are full.
    free_at = calls[calls.size() - static_cast<std::size_t>(limit.per_minute)] + kMinute;
    most = limit.per_minute;
  } else if (in_last_second >= limit.per_second) {
    free_at = calls[calls.size() - static_cast<std::size_t>(limit.per_second)] + kSecond;
    most = limit.per_second;
  }
  // Only calls that are let through are recorded; refused ones do not prolong the wait.
  if (!free_at) {
    calls.push_back(at.mono_us);
    return std::nullopt;
  }
  // Rounded up to whole seconds: a wait of 1,200,000 µs is reported as 2, since 1 would invite a
  // retry that is still too early.
  const std::int64_t wait_s =
      std::max<std::int64_t>(1, (*free_at - at.mono_us + kSecond - 1) / kSecond);
  HttpAnswer answer = history_refusal(429, 99991400, "request trigger frequency limit");
  answer.headers.emplace_back("x-ogw-ratelimit-limit", std::to_string(most));
  answer.headers.emplace_back("x-ogw-ratelimit-reset", std::to_string(wait_s));
  return answer;
}

HttpAnswer History::messages_page(std::string_view raw_query, Ids& ids) {
  const auto type = query_param(raw_query, "container_id_type");
  if (!type || *type != "chat") return invalid_field("container_id_type");
  const auto chat_id = query_param(raw_query, "container_id");
  if (!chat_id || chat_id->empty()) return invalid_field("container_id");
  // The default end is the largest second that a 64-bit millisecond time can fall in, so it
  // excludes nothing.
  Query query{*chat_id, 0, std::numeric_limits<std::int64_t>::max() / 1000, true, 20};
  if (const auto start = query_param(raw_query, "start_time")) {
    const auto secs = seconds_param(start);
    if (!secs) return invalid_field("start_time");
    query.start_s = *secs;
  }
  if (const auto end = query_param(raw_query, "end_time")) {
    const auto secs = seconds_param(end);
    if (!secs) return invalid_field("end_time");
    query.end_s = *secs;
  }
  if (const auto sort = query_param(raw_query, "sort_type")) {
    if (*sort != "ByCreateTimeAsc" && *sort != "ByCreateTimeDesc") return invalid_field("sort_type");
    query.ascending = *sort == "ByCreateTimeAsc";
  }
  const auto size = page_size_param(query_param(raw_query, "page_size"), 20, 50);
  if (!size) return invalid_field("page_size");
  query.page_size = *size;
  std::optional<Cursor> after;
  // An empty token means the first page, the same as none.
  if (const auto token = query_param(raw_query, "page_token"); token && !token->empty()) {
    const auto found = message_tokens_.find(*token);
    // A token goes with the query that made it, whatever page size comes with it.
    if (found == message_tokens_.end() || found->second.query.chat_id != query.chat_id ||
        found->second.query.start_s != query.start_s || found->second.query.end_s != query.end_s ||
        found->second.query.ascending != query.ascending)
      return invalid_field("page_token");
    after = found->second;
  }
  // Having messages is enough, which covers chats that are not groups; a joined group without
  // messages gets an empty page. Having left overrides both.
  const auto chat = chats_.find(query.chat_id);
  const bool member = chat != chats_.end() ||
                      std::find(groups_.begin(), groups_.end(), query.chat_id) != groups_.end();
  if (!member || left_.contains(query.chat_id))
    return history_refusal(400, 230002, "The bot can not be outside the group.");

  std::vector<const Item*> window;
  if (chat != chats_.end()) {
    for (const auto& kept : chat->second) {
      // Compared in whole seconds with both ends included: a message at 1109005 ms is in second
      // 1109 and passes end_time=1109.
      const std::int64_t secs = kept.create_ms / 1000;
      if (secs < query.start_s || secs > query.end_s) continue;
      window.push_back(&kept);
    }
  }
  if (!query.ascending) std::reverse(window.begin(), window.end());
  // Continues by comparing time and order, not by position, so messages that arrive between two
  // pages neither repeat nor skip those already held.
  auto beyond = [&](const Item* kept) {
    if (!after) return true;
    const auto key = std::pair(kept->create_ms, kept->order);
    const auto last = std::pair(after->create_ms, after->order);
    return query.ascending ? key > last : key < last;
  };
  Json items = Json::array();
  const Item* last = nullptr;
  bool has_more = false;
  for (const Item* kept : window) {
    if (!beyond(kept)) continue;
    // More is reported only once a further item has been seen, so 100 messages in pages of 50 end
    // after two pages without an empty third.
    if (items.size() == query.page_size) {
      has_more = true;
      break;
    }
    items.push_back(kept->item);
    last = kept;
  }
  Json data = {{"has_more", has_more}};
  if (has_more && last != nullptr) {
    std::string token = ids.make("", 32);
    // The token is stored with the last item shown and is not used up, so the same page can be
    // fetched again.
    message_tokens_[token] = Cursor{query, last->create_ms, last->order};
    data["page_token"] = token;
  }
  data["items"] = std::move(items);
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", std::move(data)}});
}

HttpAnswer History::chats_page(std::string_view raw_query, Ids& ids) {
  const auto size = page_size_param(query_param(raw_query, "page_size"), 20, 100);
  if (!size) return invalid_field("page_size");
  std::size_t from = 0;
  if (const auto token = query_param(raw_query, "page_token"); token && !token->empty()) {
    const auto found = chat_tokens_.find(*token);
    if (found == chat_tokens_.end()) return invalid_field("page_token");
    // The token stands for a position in the list of chats not left, which is built anew on each
    // call. A position past its end gives an empty last page.
    from = found->second;
  }
  std::vector<std::string> listed;
  for (const auto& chat : groups_)
    if (!left_.contains(chat)) listed.push_back(chat);
  Json items = Json::array();
  std::size_t i = from;
  for (; i < listed.size() && items.size() < *size; ++i) {
    const auto name = group_names_.find(listed[i]);
    items.push_back({{"chat_id", listed[i]},
                     {"name", name != group_names_.end() ? name->second : listed[i]},
                     {"external", false},
                     {"chat_status", "normal"}});
  }
  const bool has_more = i < listed.size();
  Json data = {{"items", std::move(items)}, {"has_more", has_more}};
  if (has_more) {
    std::string token = ids.make("", 32);
    chat_tokens_[token] = i;
    data["page_token"] = token;
  } else {
    data["page_token"] = "";
  }
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", std::move(data)}});
}

Json History::to_json() const {
  Json chats = Json::object();
  for (const auto& [chat, list] : chats_) {
    Json ids = Json::array();
    for (const auto& kept : list)
      ids.push_back(text_at(kept.item, "message_id"));
    chats[chat] = std::move(ids);
  }
  Json groups = Json::array();
  for (const auto& chat : groups_)
    if (!left_.contains(chat)) groups.push_back(chat);
  // Chats that were left are missing from "groups", but their messages still appear under "chats".
  return {{"messages", by_id_.size()}, {"groups", std::move(groups)}, {"chats", std::move(chats)}};
}

// The tokens go with the messages, so old ones are refused afterwards. The rate limit returns to
// its defaults, while next_order_ runs on, since only the relative order matters.
void History::clear() {
  chats_.clear();
  by_id_.clear();
  groups_.clear();
  group_names_.clear();
  left_.clear();
  message_tokens_.clear();
  chat_tokens_.clear();
  calls_.clear();
  limit = RateLimit{};
}

}  // namespace standin
