#include "standin/src/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace standin {

base::Result<PushOptions> parse_push_options(const Json& given) {
  PushOptions options;
  if (const auto split = given.find("split"); split != given.end()) {
    if (!split->is_number_integer() || split->get<std::int64_t>() < 1 ||
        split->get<std::int64_t>() > 100000)
      return base::fail("\"split\" must be an integer from 1 to 100000");
    options.split = split->get<std::size_t>();
  }
  if (const auto type = given.find("type"); type != given.end()) {
    if (!type->is_string() && !type->is_null())
      return base::fail("\"type\" must be a string or null");
    options.headers.emplace_back("type", *type);
  }
  if (const auto headers = given.find("headers"); headers != given.end()) {
    if (!headers->is_object()) return base::fail("\"headers\" must be an object");
    for (const auto& [key, value] : headers->items()) {
      if (!value.is_string() && !value.is_null())
        return base::fail(fmt::format("header \"{}\" must be a string or null", key));
      options.headers.emplace_back(key, value);
    }
  }
  if (const auto method = given.find("method"); method != given.end()) {
    if (!method->is_number_integer() || method->get<std::int64_t>() < INT32_MIN ||
        method->get<std::int64_t>() > INT32_MAX)
      return base::fail("\"method\" must be a 32-bit integer");
    options.method = method->get<std::int32_t>();
  }
  if (const auto order = given.find("order"); order != given.end()) {
    if (!order->is_array()) return base::fail("\"order\" must be an array of part indexes");
    options.order.emplace();
    for (const auto& index : *order) {
      if (!index.is_number_integer() || index.get<std::int64_t>() < 0 ||
          index.get<std::size_t>() >= options.split)
        return base::fail("each index in \"order\" must be a part index below \"split\"");
      options.order->push_back(index.get<std::size_t>());
    }
  }
  if (const auto connection = given.find("connection");
      connection != given.end() && !connection->is_null()) {
    if (!connection->is_number_integer()) return base::fail("\"connection\" must be an id");
    options.connection = connection->get<int>();
  }
  if (const auto redeliver = given.find("redeliver"); redeliver != given.end()) {
    if (!redeliver->is_boolean()) return base::fail("\"redeliver\" must be true or false");
    options.redeliver = redeliver->get<bool>();
  }
  if (const auto id = given.find("frame_message_id"); id != given.end()) {
    if (!id->is_string()) return base::fail("\"frame_message_id\" must be a string");
    options.frame_message_id = id->get<std::string>();
  }
  if (const auto lose = given.find("lose_acks"); lose != given.end()) {
    if (!lose->is_number_integer() || lose->get<std::int64_t>() < 0)
      return base::fail("\"lose_acks\" must be a count of deliveries");
    options.lose_acks = lose->get<std::int64_t>();
  }
  return options;
}

int Delivery::open(Link& link, std::int32_t service_id, std::string app_id, std::string target,
                   Stamp at, Clock::time_point now) {
  const int id = next_connection_++;
  auto& connection = connections_[id];
  connection = {&link, service_id, std::move(app_id), std::move(target), 1, false, false, at};
  ++recorder_.counters.ws_connections;
  ++recorder_.counters.ws_open;
  for (auto& [event_id, event] : events_) {
    if (!event.waiting) continue;
    event.waiting = false;
    deliver(event, id, connection, now);
  }
  return id;
}

void Delivery::closed(int id, Stamp) {
  if (connections_.erase(id) == 0) return;
  --recorder_.counters.ws_open;
  ++recorder_.counters.ws_closed;
}

std::optional<int> Delivery::target(std::optional<int> id) const {
  if (id) {
    const auto found = connections_.find(*id);
    if (found == connections_.end() || found->second.closing) return std::nullopt;
    return id;
  }
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if (!it->second.silent && !it->second.closing) return it->first;
  return std::nullopt;
}

std::vector<std::pair<int, Delivery::Connection*>> Delivery::chosen(std::optional<int> id) {
  std::vector<std::pair<int, Connection*>> out;
  for (auto& [key, connection] : connections_)
    if (!id || *id == key) out.emplace_back(key, &connection);
  return out;
}

std::vector<std::pair<std::string, std::string>> Delivery::headers(const Event& event,
                                                                   std::size_t part) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"type", "event"},
      {"message_id", event.frame_message_id},
      {"sum", std::to_string(event.parts.size())},
      {"seq", std::to_string(part)},
      {"trace_id", ids_.make("", 32)}};
  for (const auto& [key, value] : event.options.headers) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const auto& header) { return header.first == key; });
    if (value.is_null()) {
      if (it != out.end()) out.erase(it);
    } else if (it != out.end()) {
      it->second = value.get<std::string>();
    } else {
      out.emplace_back(key, value.get<std::string>());
    }
  }
  return out;
}

Frame Delivery::event_frame(const Event& event, std::size_t part, Connection& connection) {
  Frame frame;
  frame.seq_id = connection.next_seq_id++;
  frame.log_id = ids_.number() >> 1;
  frame.service = connection.service_id;
  frame.method = event.options.method;
  frame.headers = headers(event, part);
  frame.payload = event.parts[part];
  return frame;
}

void Delivery::deliver(Event& event, int connection_id, Connection& connection,
                       Clock::time_point now) {
  std::vector<std::size_t> order = event.options.order.value_or(std::vector<std::size_t>{});
  if (!event.options.order)
    for (std::size_t i = 0; i < event.parts.size(); ++i)
      order.push_back(i);
  for (const auto part : order) {
    connection.link->send(encode_frame(event_frame(event, part, connection)), true);
    event.sent_seqs.insert(part);
    ++recorder_.counters.event_frames;
  }
  event.delivered_at = Stamp::now();
  if (++event.deliveries > 1) ++recorder_.counters.redeliveries;
  event.connections.push_back(connection_id);
  if (event.expects_ack && event.options.redeliver && settings_.redeliver_after_ms > 0 &&
      !event.acked) {
    event.due = now + std::chrono::milliseconds(settings_.redeliver_after_ms);
    if (on_due_changed) on_due_changed();
  }
}

base::Result<Json> Delivery::push(std::string payload, PushOptions options, Json summary,
                                  Clock::time_point now) {
  const auto connection = target(options.connection);
  if (options.connection && !connection)
    return base::fail(fmt::format("connection {} is not open", *options.connection));

  const int id = next_event_++;
  Event& event = events_[id];
  event.frame_message_id =
      options.frame_message_id.empty() ? ids_.make("", 32) : options.frame_message_id;
  event.parts = split_payload(payload, options.split);
  event.options = std::move(options);
  event.summary = std::move(summary);
  // A client acknowledges data frames of type "event", and only those.
  const auto first_headers = headers(event, 0);
  const auto type = std::find_if(first_headers.begin(), first_headers.end(),
                                 [](const auto& header) { return header.first == "type"; });
  event.expects_ack =
      event.options.method == 1 && type != first_headers.end() && type->second == "event";
  ++recorder_.counters.events;

  if (connection) {
    deliver(event, *connection, connections_.at(*connection), now);
  } else {
    event.waiting = true;
  }
  return event_json(id, event);
}

base::Result<Json> Delivery::push_raw(std::string bytes, bool binary,
                                      std::optional<int> connection) {
  const auto chosen_connection = target(connection);
  if (!chosen_connection)
    return base::fail(connection ? fmt::format("connection {} is not open", *connection)
                                 : std::string("no long connection is open"));
  const auto size = bytes.size();
  connections_.at(*chosen_connection).link->send(std::move(bytes), binary);
  return Json{{"sent", size}};
}

base::Result<Json> Delivery::close(std::optional<int> connection, bool abrupt, std::uint16_t code,
                                   std::string reason) {
  auto affected = chosen(connection);
  if (connection && affected.empty())
    return base::fail(fmt::format("connection {} is not open", *connection));
  Json ids = Json::array();
  for (auto& [id, link] : affected) {
    if (link->closing) continue;
    link->closing = true;
    link->link->close(abrupt, code, reason);
    ids.push_back(id);
  }
  return Json{{"closed", ids}};
}

base::Result<Json> Delivery::silence(std::optional<int> connection) {
  auto affected = chosen(connection);
  if (connection && affected.empty())
    return base::fail(fmt::format("connection {} is not open", *connection));
  Json ids = Json::array();
  for (auto& [id, link] : affected) {
    if (link->silent) continue;
    link->silent = true;
    link->link->go_silent();
    ids.push_back(id);
  }
  return Json{{"silent", ids}};
}

namespace {

std::uint64_t header_number(const Frame& frame, std::string_view key) {
  const auto value = frame.header(key);
  std::uint64_t out = 0;
  if (!value ||
      std::from_chars(value->data(), value->data() + value->size(), out).ec != std::errc{})
    return 0;
  return out;
}

}  // namespace

void Delivery::acknowledge(const Frame& ack, Stamp at) {
  const auto message_id = ack.header("message_id");
  if (!message_id) return;
  const auto status = parse_json(ack.payload);
  if (!status || !status->is_object() || status->value("code", Json()) != 200) return;
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    Event& event = it->second;
    if (event.frame_message_id != *message_id) continue;
    if (event.deliveries <= event.options.lose_acks) {
      ++event.acks_lost;
      ++recorder_.counters.acks_lost;
      return;
    }
    event.acked_seqs.insert(header_number(ack, "seq"));
    if (!event.acked && !event.sent_seqs.empty() &&
        std::includes(event.acked_seqs.begin(), event.acked_seqs.end(), event.sent_seqs.begin(),
                      event.sent_seqs.end())) {
      event.acked = true;
      event.acked_at = at;
      event.due.reset();
    }
    return;
  }
}

std::optional<Delivery::Clock::time_point> Delivery::next_due() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [id, event] : events_)
    if (event.due && (!earliest || *event.due < *earliest)) earliest = event.due;
  return earliest;
}

void Delivery::redeliver_due(Clock::time_point now) {
  for (auto& [id, event] : events_) {
    if (!event.due || *event.due > now) continue;
    event.due.reset();
    if (event.acked) continue;
    if (event.deliveries - 1 >= settings_.redeliver_limit) {
      event.abandoned = true;
      continue;
    }
    if (const auto connection = target(std::nullopt)) {
      deliver(event, *connection, connections_.at(*connection), now);
    } else {
      event.waiting = true;
    }
  }
}

Json Delivery::connections_json() const {
  Json out = Json::array();
  for (const auto& [id, c] : connections_)
    out.push_back({{"id", id},
                   {"app_id", c.app_id},
                   {"service_id", c.service_id},
                   {"target", c.target},
                   {"silent", c.silent},
                   {"closing", c.closing},
                   {"opened_mono_us", c.opened.mono_us},
                   {"opened_wall_us", c.opened.wall_us}});
  return out;
}

Json Delivery::event_json(int id, const Event& event) {
  Json out = {{"event", id},
              {"frame_message_id", event.frame_message_id},
              {"frames", event.parts.size()},
              {"expects_ack", event.expects_ack},
              {"deliveries", event.deliveries},
              {"acks_lost", event.acks_lost},
              {"connections", event.connections},
              {"waiting", event.waiting},
              {"acked", event.acked},
              {"abandoned", event.abandoned}};
  if (event.delivered_at) out["delivered_mono_us"] = event.delivered_at->mono_us;
  if (event.acked_at) out["acked_mono_us"] = event.acked_at->mono_us;
  out.update(event.summary);
  return out;
}

Json Delivery::events_json(std::optional<int> from, std::optional<int> to) const {
  Json out = Json::array();
  auto it = from ? events_.lower_bound(*from) : events_.begin();
  for (; it != events_.end() && (!to || it->first <= *to); ++it)
    out.push_back(event_json(it->first, it->second));
  return out;
}

void Delivery::reset() {
  for (auto& [id, connection] : connections_)
    if (!connection.closing) connection.link->close(false, 1000, "reset");
  connections_.clear();
  events_.clear();
}

}  // namespace standin
