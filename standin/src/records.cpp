#include "standin/src/records.h"

#include "base/text.h"

namespace standin {

Json Counters::to_json() const {
  return {{"requests", requests},
          {"tls_handshakes", tls_handshakes},
          {"tls_failures", tls_failures},
          {"ws_connections", ws_connections},
          {"ws_open", ws_open},
          {"ws_closed", ws_closed},
          {"frames", frames},
          {"pings", pings},
          {"pongs", pongs},
          {"acks", acks},
          {"acks_lost", acks_lost},
          {"events", events},
          {"event_frames", event_frames},
          {"redeliveries", redeliveries},
          {"messages", messages},
          {"resources", resources},
          {"stalls", stalls},
          {"uploads", uploads},

          {"reactions", reactions},
          {"reactions_deleted", reactions_deleted},
          {"recalls", recalls},
          {"edits", edits}};
}

namespace {

Json body_json(std::string_view body, const char* json_key, const char* text_key) {
  Json out = Json::object();
  if (auto parsed = parse_json(body)) {
    out[json_key] = std::move(*parsed);
  } else {
    out[json_key] = nullptr;
    if (!body.empty()) out[text_key] = base::repair_utf8(body);
  }
  return out;
}

// Answers kept whole in the log: JSON or text of a size the platform's own
// answers have. Others (resource bytes) are kept by their size alone.
bool kept_whole(const HttpAnswer& answer) {
  constexpr std::size_t kLargest = 64 * 1024;
  const std::string_view type = answer.content_type;
  return answer.body.size() <= kLargest &&
         (type.empty() || type.starts_with("application/json") || type.starts_with("text/"));
}

}  // namespace

void Recorder::request(const HttpRequest& request, const HttpAnswer& answer, Stamp at) {
  ++counters.requests;
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    auto& slot = headers[base::ascii_lower(name)];
    slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
  }
  Json record = {{"index", requests_.size()},     {"method", request.method},
                 {"path", request.path()},        {"query", request.raw_query()},
                 {"headers", std::move(headers)}, {"mono_us", at.mono_us},
                 {"wall_us", at.wall_us}};
  // An upload's form is kept by its size: its fields and bytes are in the
  // uploads list.
  if (request.header("content-type").value_or("").starts_with("multipart/")) {
    record["body"] = nullptr;
    record["body_size"] = request.body.size();
  } else {
    record.update(body_json(request.body, "body", "body_text"));
  }
  record["status"] = answer.status;
  if (kept_whole(answer)) {
    record.update(body_json(answer.body, "answer", "answer_text"));
  } else {
    record["answer"] = nullptr;
    record["answer_size"] = answer.body.size();
    record["content_type"] = answer.content_type;
  }
  if (!answer.headers.empty()) {
    Json headers = Json::object();
    for (const auto& [name, value] : answer.headers)
      headers[base::ascii_lower(name)] = value;
    record["answer_headers"] = std::move(headers);
  }
  if (answer.drop) record["dropped"] = true;
  if (answer.cut_after) record["cut_after"] = *answer.cut_after;
  if (answer.stall_after) record["stalled_after"] = *answer.stall_after;
  requests_.push_back(std::move(record));
}

std::size_t Recorder::frame(int connection, std::string_view bytes, bool binary,
                            const std::optional<Frame>& frame, Stamp at) {
  ++counters.frames;
  Json record = {{"index", frames_.size()},     {"connection", connection}, {"mono_us", at.mono_us},
                 {"wall_us", at.wall_us},       {"size", bytes.size()},     {"binary", binary},
                 {"decoded", frame.has_value()}};
  if (frame) {
    record.update(frame_json(*frame));
  } else if (binary) {
    record["hex"] = to_hex(bytes);
  } else {
    record["text"] = base::repair_utf8(bytes);
  }
  frames_.push_back(std::move(record));
  return frames_.size() - 1;
}

void Recorder::message(Json message) {
  ++counters.messages;
  message["index"] = messages_.size();
  messages_.push_back(std::move(message));
}

Json Recorder::requests_json(const std::optional<std::string>& path) const {
  Json out = Json::array();
  for (const auto& record : requests_)
    if (!path || record["path"] == *path) out.push_back(record);
  return out;
}

Json Recorder::frames_json(std::optional<int> connection,
                           const std::optional<std::string>& type) const {
  Json out = Json::array();
  for (const auto& record : frames_) {
    if (connection && record["connection"] != *connection) continue;
    if (type && (!record.contains("type") || record["type"] != *type)) continue;
    out.push_back(record);
  }
  return out;
}

Json Recorder::messages_json() const {
  return Json(messages_);
}

void Recorder::clear() {
  counters = {};
  requests_.clear();
  frames_.clear();
  messages_.clear();
}

}  // namespace standin
