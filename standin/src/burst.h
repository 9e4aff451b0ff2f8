// Bursts: many text messages generated at a steady rate on the live
// connection by the stand-in itself, for load that one control request per
// event could not produce. The model decides what each event is; the control
// listener paces them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"
#include "standin/src/stamp.h"

namespace standin {

struct Platform;

struct BurstRequest {
  std::int64_t count = 0;
  double rate = 0;          // events per second
  std::string sender;       // open id of every message; generated when empty
  std::string text_prefix;  // each text is the prefix and the event's index from 0
  std::optional<int> connection;
};

// The body of POST /push/burst: "count", "rate", "sender", "text_prefix",
// "connection".
base::Result<BurstRequest> parse_burst(const Json& body);

struct Burst {
  BurstRequest request;
  std::int64_t sent = 0;
  std::optional<int> first_event, last_event;
  Stamp started;
  std::optional<Stamp> finished;
  std::string error;  // why it stopped early; empty otherwise
};

class Bursts {
 public:
  // Registers a burst and answers its id; a sender is chosen when none was
  // given.
  int start(BurstRequest request, Ids& ids, Stamp at);

  // Pushes the burst's next message through the platform's delivery. False
  // when the burst is over: every message sent, stopped by an error, or
  // forgotten by a reset.
  bool step(Platform& platform, int id, std::chrono::steady_clock::time_point now);

  // When the message with this index is due, counted from the start.
  std::optional<std::chrono::steady_clock::duration> due(int id) const;

  Json to_json(int id) const;
  Json to_json() const;
  void clear() { bursts_.clear(); }

 private:
  int next_id_ = 1;
  std::map<int, Burst> bursts_;
};

}  // namespace standin
