// Everything the stand-in saw, kept for tests to read back: HTTP requests,
// frames from clients, messages sent through the message API, and counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/src/frames.h"
#include "standin/src/http_types.h"
#include "standin/src/json.h"
#include "standin/src/stamp.h"

namespace standin {

// Monotonic counts (except `ws_open`), all readable by name for waits.
struct Counters {
  std::int64_t requests = 0;        // HTTP requests on the HTTPS port, upgrades included
  std::int64_t tls_handshakes = 0;  // completed
  std::int64_t tls_failures = 0;    // refused or broken off, e.g. by a client that
                                    // did not trust the certificate
  std::int64_t ws_connections = 0;  // WebSocket handshakes completed
  std::int64_t ws_open = 0;
  std::int64_t ws_closed = 0;
  std::int64_t frames = 0;  // WebSocket messages from clients, of any kind
  std::int64_t pings = 0;
  std::int64_t pongs = 0;
  std::int64_t acks = 0;          // data frames from clients
  std::int64_t acks_lost = 0;     // acknowledgements disregarded on request (lose_acks)
  std::int64_t events = 0;        // events pushed through the control interface
  std::int64_t event_frames = 0;  // data frames sent, re-deliveries included
  std::int64_t redeliveries = 0;
  std::int64_t messages = 0;   // messages accepted by the message API
  std::int64_t resources = 0;  // resource requests that found what they asked for
  std::int64_t stalls = 0;     // connections a script left silent, answers it left unfinished
  std::int64_t uploads = 0;    // images and files the upload endpoints took
  std::int64_t reactions = 0;  // reactions apps added (or found already there) through the API
  std::int64_t reactions_deleted = 0;
  std::int64_t recalls = 0;  // messages apps recalled
  std::int64_t edits = 0;    // edits apps made

  Json to_json() const;
};

class Recorder {
 public:
  Counters counters;

  void request(const HttpRequest& request, const HttpAnswer& answer, Stamp at);
  // `frame` is the decoded form, nothing when the bytes did not decode.
  // Answers the record's index.
  std::size_t frame(int connection, std::string_view bytes, bool binary,
                    const std::optional<Frame>& frame, Stamp at);
  void message(Json message);

  // Filters are optional: requests by path; frames by connection and "type" header.
  Json requests_json(const std::optional<std::string>& path) const;
  Json frames_json(std::optional<int> connection, const std::optional<std::string>& type) const;
  Json messages_json() const;

  void clear();

 private:
  std::vector<Json> requests_;
  std::vector<Json> frames_;
  std::vector<Json> messages_;
};

}  // namespace standin
