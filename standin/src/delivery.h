// The long connections held by clients and the events pushed to them:
// which connection gets an event, how it is cut into frames, which frames
// were acknowledged, and which events come back because they were not.
//
// Like the platform's own client, a client acknowledges a split event once,
// on the part whose arrival completes the payload; acknowledgements of the
// other parts are kept in the record but acknowledge nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "standin/src/frames.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"
#include "standin/src/records.h"
#include "standin/src/settings.h"
#include "standin/src/stamp.h"

namespace standin {

// One open WebSocket as the model sees it; the networking layer implements
// it. Every call only queues work: nothing is sent before it returns.
class Link {
 public:
  // Told when the writer starts putting the message on the wire.
  using OnSent = std::function<void(Stamp)>;

  virtual ~Link() = default;
  // `on_sent` may be empty.
  virtual void send(std::string bytes, bool binary, OnSent on_sent) = 0;
  // `abrupt`: drop the TCP connection without a WebSocket or TLS goodbye.
  virtual void close(bool abrupt, std::uint16_t code, std::string reason) = 0;
  // Stops reading (so pings go unanswered) but keeps the socket open.
  virtual void go_silent() = 0;
};

struct PushOptions {
  std::size_t split = 1;
  // Applied to the default headers in order: a string replaces the value of
  // the header with that key (or is appended), null removes it.
  std::vector<std::pair<std::string, Json>> headers;
  std::int32_t method = 1;
  std::optional<std::vector<std::size_t>> order;  // part indexes to send, in this order
  std::optional<int> connection;
  bool redeliver = true;
  std::string frame_message_id;  // generated when empty
  // The acknowledgements of this many first deliveries are disregarded, as
  // if lost on the way back, so the event comes again to a client that has
  // already handled it.
  std::int64_t lose_acks = 0;
};

// The frame options of a push request: "split", "headers", "type", "method",
// "order", "connection", "redeliver", "frame_message_id", "lose_acks".
base::Result<PushOptions> parse_push_options(const Json& given);
inline constexpr std::array<std::string_view, 9> kPushOptionNames = {
    "split",      "headers",          "type",      "method",   "order",
    "connection", "frame_message_id", "redeliver", "lose_acks"};

class Delivery {
 public:
  using Clock = std::chrono::steady_clock;

  Delivery(const Settings& settings, Recorder& recorder, Ids& ids)
      : settings_(settings), recorder_(recorder), ids_(ids) {}

  // Called whenever an event gets a new re-delivery time, so that whoever
  // waits for `next_due` looks again.
  std::function<void()> on_due_changed;

  // A client's WebSocket is open: registers it and hands it the events that
  // were waiting for a connection. Returns the connection's id.
  int open(Link& link, std::int32_t service_id, std::string app_id, std::string target, Stamp at,
           Clock::time_point now);
  // The connection is gone; unknown ids (already forgotten by a reset) are ignored.
  void closed(int id, Stamp at);
  bool is_open(int id) const { return connections_.count(id) != 0; }
  // The app of the connection a push naming `connection` would go to now.
  std::optional<std::string> app_of_target(std::optional<int> connection) const;

  // Sends `payload` as an event, or keeps it for the next connection when
  // none is open. Answers what happened to it.
  base::Result<Json> push(std::string payload, PushOptions options, Json summary,
                          Clock::time_point now);
  // Sends bytes as one WebSocket message, outside any frame.
  base::Result<Json> push_raw(std::string bytes, bool binary, std::optional<int> connection);

  base::Result<Json> close(std::optional<int> connection, bool abrupt, std::uint16_t code,
                           std::string reason);
  base::Result<Json> silence(std::optional<int> connection);

  // A data frame from a client, recorded as frame `frame_index` of
  // connection `connection`: when it names a sent event it is kept in that
  // event's record, and it acknowledges the event when it answers code 200
  // for the part that completes the payload.
  void acknowledge(const Frame& ack, int connection, std::size_t frame_index, Stamp at);

  std::optional<Clock::time_point> next_due() const;
  // Re-sends every event whose acknowledgement is overdue.
  void redeliver_due(Clock::time_point now);

  Json connections_json() const;
  // Every event, or those whose id lies within [from, to].
  Json events_json(std::optional<int> from = std::nullopt,
                   std::optional<int> to = std::nullopt) const;

  // Closes every connection and forgets every connection and event.
  void reset();

 private:
  struct Connection {
    Link* link = nullptr;
    std::int32_t service_id = 0;
    std::string app_id;
    std::string target;
    std::uint64_t next_seq_id = 1;
    bool silent = false;
    bool closing = false;
    Stamp opened;
  };
  // One delivery of an event: its frames in the order they were queued.
  struct Send {
    int connection = 0;
    Stamp handed;  // queued for the connection's writer
    std::vector<std::uint64_t> seq_ids;
    std::optional<Stamp> completing_sent;  // the writer began sending the completing part
  };
  // A data frame a client sent back naming the event.
  struct AckFrame {
    std::size_t frame = 0;  // index among the recorded client frames
    int connection = 0;
    std::uint64_t seq_id = 0;
    std::optional<std::uint64_t> seq;  // the part it names
    Json code;                         // of its payload; null when it has none
    std::optional<std::string> biz_rt;
    Stamp at;
    std::optional<std::size_t> delivery;  // the delivery whose frame it echoes (from 0)
    bool lost = false;                    // disregarded on request (lose_acks)
    bool counted = false;                 // code 200 for the completing part, not lost
    // What the payload's "data" carried (a callback's answer), decoded from
    // base64 and read as JSON (as a string when it is not JSON); null when
    // it carried none, and the text of the fault when it was not base64.
    Json response;
  };
  struct Event {
    std::string frame_message_id;
    std::vector<std::string> parts;
    PushOptions options;
    Json summary;
    bool expects_ack = false;  // a data frame of type "event"
    // The parts in the order each delivery sends them, and the position in
    // it of the part that completes the payload (none when some part is
    // never sent).
    std::vector<std::size_t> order;
    std::optional<std::size_t> completing;
    std::optional<std::string> app_id;  // of the first connection it went to
    int deliveries = 0;
    std::int64_t acks_lost = 0;
    std::vector<Send> sends;
    std::vector<AckFrame> acks;
    bool acked = false, waiting = false, abandoned = false;
    std::optional<Stamp> acked_at;
    std::optional<Clock::time_point> due;
    Json response;  // of the acknowledgement that counted
  };

  // The given connection unless it is closing, else the newest one that is
  // neither silent nor closing (of the app, when one is named).
  std::optional<int> target(std::optional<int> id,
                            const std::optional<std::string>& app_id = std::nullopt) const;
  std::vector<std::pair<int, Connection*>> chosen(std::optional<int> id);
  std::vector<std::pair<std::string, std::string>> headers(const Event& event, std::size_t part);
  Frame event_frame(const Event& event, std::size_t part, Connection& connection);
  void deliver(int event_id, Event& event, int connection_id, Connection& connection,
               Clock::time_point now);
  void completing_sent(int event_id, std::size_t delivery, Stamp at);
  void set_due(int event_id, Event& event, std::optional<Clock::time_point> due);
  void redeliver(int event_id, Event& event, Clock::time_point now);
  bool may_redeliver(const Event& event) const;
  static Json event_json(int id, const Event& event);
  static Json decoded_response(const Json& data);

  // Lets the index below be searched with the string_view a frame header is.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  const Settings& settings_;
  Recorder& recorder_;
  Ids& ids_;
  int next_connection_ = 1;
  int next_event_ = 1;
  std::map<int, Connection> connections_;
  std::map<int, Event> events_;
  // Acknowledgements and re-deliveries come at the event rate, so neither
  // may walk every event: the latest event of each frame message id, and
  // every event's re-delivery time with its id, kept in step with events_.
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> latest_by_frame_message_id_;
  std::set<std::pair<Clock::time_point, int>> due_;
};

}  // namespace standin
