// The message history the platform keeps: every message it holds (pushed as
// an event, pushed while no client was connected, or sent by an app), chat
// by chat in creation order, served through the history and chat list APIs
// with the platform's paging, time windows and rate limit.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "standin/src/http_types.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"
#include "standin/src/stamp.h"

namespace standin {

inline constexpr std::string_view kChatsPath = "/open-apis/im/v1/chats";

// What an app sent, as the history shows it.
struct SentMessage {
  std::string message_id;
  std::string chat_id;
  std::string app_id;
  std::string tenant_key;
  std::string msg_type;
  std::string content;
  std::string root_id;
  std::string parent_id;
  std::string thread_id;
  std::int64_t create_ms = 0;
};

// How many history and chat list calls an app may make: the platform's 50
// a second and 1,000 a minute unless a test changes them.
struct RateLimit {
  std::int64_t per_second = 50;
  std::int64_t per_minute = 1000;
};

class History {
 public:
  // A message-received event's payload: its message joins its chat's
  // history (once: a message id already held is left as it is). A group
  // chat becomes one the apps are in.
  void add_event(const Json& payload);
  void add_sent(const SentMessage& message);
  // A recalled message stays in the history, deleted, without its content.
  void mark_deleted(std::string_view message_id);
  // The apps join a group (it is listed even without messages) or leave it
  // (it is no longer listed, and its history is refused).
  void join(const std::string& chat_id, const std::string& name);
  bool leave(const std::string& chat_id);

  // Whether an app may make one more rate-limited call at `at`: nothing
  // when it may (the call is counted), else the refusal.
  std::optional<HttpAnswer> throttle(const std::string& app_id, Stamp at);

  // GET /open-apis/im/v1/messages (container_id_type=chat) and GET
  // /open-apis/im/v1/chats for an app whose token checked out.
  HttpAnswer messages_page(std::string_view raw_query, Ids& ids);
  HttpAnswer chats_page(std::string_view raw_query, Ids& ids);

  std::size_t size() const { return by_id_.size(); }
  Json to_json() const;
  void clear();

  RateLimit limit;

 private:
  struct Item {
    std::int64_t create_ms = 0;
    std::uint64_t order = 0;  // ties in creation time keep the order they came in
    Json item;
  };
  struct Query {
    std::string chat_id;
    std::int64_t start_s = 0;
    std::int64_t end_s = 0;
    bool ascending = true;
    std::size_t page_size = 20;
  };
  void add(const std::string& chat_id, const std::string& message_id, std::int64_t create_ms,
           Json item);

  std::map<std::string, std::vector<Item>, std::less<>> chats_;  // sorted by (create_ms, order)
  std::map<std::string, std::string, std::less<>> by_id_;        // message id → chat id
  std::vector<std::string> groups_;  // in the order they were first seen
  std::map<std::string, std::string, std::less<>> group_names_;
  std::set<std::string, std::less<>> left_;
  std::uint64_t next_order_ = 0;
  // Page tokens handed out: token → the query it continues, and the
  // (create_ms, order) of the last item its page held.
  struct Cursor {
    Query query;
    std::int64_t create_ms = 0;
    std::uint64_t order = 0;
  };
  std::map<std::string, Cursor, std::less<>> message_tokens_;
  std::map<std::string, std::size_t, std::less<>> chat_tokens_;
  // The times of each app's recent rate-limited calls (monotonic µs).
  std::map<std::string, std::deque<std::int64_t>, std::less<>> calls_;
};

}  // namespace standin
