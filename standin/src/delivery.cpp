#include "standin/src/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>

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
    if (!event.waiting || event.acked || (event.app_id && *event.app_id != connection.app_id))
      continue;
    event.waiting = false;
    deliver(event_id, event, id, connection, now);
  }
  return id;
}

void Delivery::closed(int id, Stamp) {
  if (connections_.erase(id) == 0) return;
  --recorder_.counters.ws_open;
  ++recorder_.counters.ws_closed;
}

std::optional<int> Delivery::target(std::optional<int> id,
                                    const std::optional<std::string>& app_id) const {
  if (id) {
    const auto found = connections_.find(*id);
    if (found == connections_.end() || found->second.closing) return std::nullopt;
    return id;
  }
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if (!it->second.silent && !it->second.closing && (!app_id || *app_id == it->second.app_id))
      return it->first;
  return std::nullopt;
}

std::optional<std::string> Delivery::app_of_target(std::optional<int> connection) const {
  const auto id = target(connection);
  if (!id) return std::nullopt;
  return connections_.at(*id).app_id;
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

namespace {

// The parts as a delivery sends them, and the position at which the client
// holds every part for the first time.
std::pair<std::vector<std::size_t>, std::optional<std::size_t>> send_order(
    const std::optional<std::vector<std::size_t>>& asked, std::size_t parts) {
  std::vector<std::size_t> order = asked.value_or(std::vector<std::size_t>{});
  if (!asked)
    for (std::size_t i = 0; i < parts; ++i)
      order.push_back(i);
  std::vector<bool> held(parts, false);
  std::size_t missing = parts;
  for (std::size_t position = 0; position < order.size(); ++position) {
    if (!held[order[position]]) {
      held[order[position]] = true;
      --missing;
    }
    if (missing == 0) return {std::move(order), position};
  }
  return {std::move(order), std::nullopt};
}

}  // namespace

void Delivery::deliver(int event_id, Event& event, int connection_id, Connection& connection,
                       Clock::time_point now) {
  const std::size_t delivery = event.sends.size();
  Send& send = event.sends.emplace_back();
  send.connection = connection_id;
  send.handed = Stamp::now();
  for (std::size_t position = 0; position < event.order.size(); ++position) {
    Frame frame = event_frame(event, event.order[position], connection);
    send.seq_ids.push_back(frame.seq_id);
    Link::OnSent on_sent;
    if (position == event.completing)
      on_sent = [this, event_id, delivery](Stamp at) { completing_sent(event_id, delivery, at); };
    connection.link->send(encode_frame(frame), true, std::move(on_sent));
    ++recorder_.counters.event_frames;
  }
  if (!event.app_id) event.app_id = connection.app_id;
  if (++event.deliveries > 1) ++recorder_.counters.redeliveries;
  if (event.expects_ack && event.options.redeliver && settings_.redeliver_after_ms > 0 &&
      !event.acked) {
    set_due(event_id, event, now + std::chrono::milliseconds(settings_.redeliver_after_ms));
    if (on_due_changed) on_due_changed();
  }
}

void Delivery::completing_sent(int event_id, std::size_t delivery, Stamp at) {
  // A reset may have forgotten the event while its frames were queued.
  const auto found = events_.find(event_id);
  if (found == events_.end() || delivery >= found->second.sends.size()) return;
  found->second.sends[delivery].completing_sent = at;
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
  // Ids only grow, so the newest event is the latest of its frame message id.
  latest_by_frame_message_id_.insert_or_assign(event.frame_message_id, id);
  event.parts = split_payload(payload, options.split);
  std::tie(event.order, event.completing) = send_order(options.order, event.parts.size());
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
    deliver(id, event, *connection, connections_.at(*connection), now);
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
  connections_.at(*chosen_connection).link->send(std::move(bytes), binary, {});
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

// The header's value when it is a whole decimal number.
std::optional<std::uint64_t> header_number(const Frame& frame, std::string_view key) {
  const auto value = frame.header(key);
  std::uint64_t out = 0;
  if (!value) return std::nullopt;
  const auto end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, out);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// Standard base64 with padding, strictly: nothing for any other text.
std::optional<std::string> from_padded_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned n = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      unsigned v = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos || padding > 0) return std::nullopt;
        v = static_cast<unsigned>(at);
      }
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

// The "data" of an acknowledgement as the platform reads it: base64 of the
// callback's answer, a JSON object.
Json Delivery::decoded_response(const Json& data) {
  if (!data.is_string()) return Json("\"data\" is not a string");
  const auto bytes = from_padded_base64(data.get<std::string>());
  if (!bytes) return Json("\"data\" is not base64");
  auto parsed = parse_json(*bytes);
  if (!parsed) return Json(*bytes);
  return std::move(*parsed);
}

void Delivery::acknowledge(const Frame& ack, int connection, std::size_t frame_index, Stamp at) {
  const auto message_id = ack.header("message_id");
  if (!message_id) return;
  // A frame message id given twice on purpose names the latest event.
  const auto named = latest_by_frame_message_id_.find(*message_id);
  if (named == latest_by_frame_message_id_.end()) return;
  const int event_id = named->second;
  Event& event = events_.at(event_id);

  AckFrame record;
  record.frame = frame_index;
  record.connection = connection;
  record.seq_id = ack.seq_id;
  record.seq = header_number(ack, "seq");
  const auto status = parse_json(ack.payload);
  record.code = status && status->is_object() ? status->value("code", Json()) : Json();
  if (status && status->is_object() && status->contains("data"))
    record.response = decoded_response((*status)["data"]);
  if (const auto biz_rt = ack.header("biz_rt")) record.biz_rt = std::string(*biz_rt);
  record.at = at;
  for (std::size_t i = 0; i < event.sends.size() && !record.delivery; ++i) {
    const auto& sent = event.sends[i];
    if (sent.connection == connection &&
        std::find(sent.seq_ids.begin(), sent.seq_ids.end(), ack.seq_id) != sent.seq_ids.end())
      record.delivery = i;
  }

  const bool success = record.code == 200;
  if (success && event.deliveries <= event.options.lose_acks) {
    record.lost = true;
    ++event.acks_lost;
    ++recorder_.counters.acks_lost;
  }
  record.counted = success && !record.lost && event.completing && record.seq &&
                   *record.seq == event.order[*event.completing];
  if (record.counted && !event.acked) {
    event.response = record.response;
    event.acked = true;
    event.acked_at = at;
    event.waiting = false;
    set_due(event_id, event, std::nullopt);
  }
  event.acks.push_back(std::move(record));
}

std::optional<Delivery::Clock::time_point> Delivery::next_due() const {
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first;
}

void Delivery::set_due(int event_id, Event& event, std::optional<Clock::time_point> due) {
  if (event.due) due_.erase({*event.due, event_id});
  event.due = due;
  if (due) due_.emplace(*due, event_id);
}

void Delivery::redeliver_due(Clock::time_point now) {
  // Only the events due now, taken out before any is re-sent (which makes it
  // due again later), and sent oldest event first as they always were.
  std::vector<int> due;
  for (auto it = due_.begin(); it != due_.end() && it->first <= now; ++it)
    due.push_back(it->second);
  std::sort(due.begin(), due.end());
  for (const int id : due)
    redeliver(id, events_.at(id), now);
}

void Delivery::redeliver(int event_id, Event& event, Clock::time_point now) {
  set_due(event_id, event, std::nullopt);
  if (event.acked) return;
  if (!may_redeliver(event)) {
    event.abandoned = true;
    return;
  }
  // Until a connection of the app opens, the event waits for it.
  if (const auto connection = target(std::nullopt, event.app_id)) {
    deliver(event_id, event, *connection, connections_.at(*connection), now);
  } else {
    event.waiting = true;
  }
}

bool Delivery::may_redeliver(const Event& event) const {
  return settings_.redeliver_limit == kUnlimited ||
         event.deliveries - 1 < settings_.redeliver_limit;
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

namespace {

Json optional_json(const auto& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

Json Delivery::event_json(int id, const Event& event) {
  Json connections = Json::array();
  Json sends = Json::array();
  for (const auto& sent : event.sends) {
    connections.push_back(sent.connection);
    sends.push_back({{"connection", sent.connection},
                     {"handed_mono_us", sent.handed.mono_us},
                     {"completing_sent_mono_us",
                      sent.completing_sent ? Json(sent.completing_sent->mono_us) : Json()}});
  }
  Json acks = Json::array();
  for (const auto& ack : event.acks) {
    acks.push_back({{"frame", ack.frame},
                    {"connection", ack.connection},
                    {"seq_id", ack.seq_id},
                    {"seq", optional_json(ack.seq)},
                    {"code", ack.code},
                    {"biz_rt", optional_json(ack.biz_rt)},
                    {"mono_us", ack.at.mono_us},
                    {"wall_us", ack.at.wall_us},
                    {"delivery", optional_json(ack.delivery)},
                    {"lost", ack.lost},
                    {"counted", ack.counted}});
    // Only an acknowledgement that carried an answer shows one.
    if (!ack.response.is_null()) acks.back()["response"] = ack.response;
  }
  Json out = {{"event", id},
              {"frame_message_id", event.frame_message_id},
              {"frames", event.parts.size()},
              {"expects_ack", event.expects_ack},
              {"deliveries", event.deliveries},
              {"acks_lost", event.acks_lost},
              {"connections", std::move(connections)},
              {"waiting", event.waiting},
              {"acked", event.acked},
              {"abandoned", event.abandoned},
              {"completing_part", event.completing ? Json(event.order[*event.completing]) : Json()},
              {"sends", std::move(sends)},
              {"ack_frames", std::move(acks)}};
  if (!event.sends.empty()) out["delivered_mono_us"] = event.sends.back().handed.mono_us;
  if (event.acked_at) out["acked_mono_us"] = event.acked_at->mono_us;
  if (!event.response.is_null()) out["response"] = event.response;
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
  latest_by_frame_message_id_.clear();
  due_.clear();
}

}  // namespace standin
