/*
 * Validates burst requests, keeps the bursts in a table by id and pushes their messages one per
 * step() call. parse_burst() turns a JSON body into a request and start() registers it; the caller
 * then waits for the time due() gives and calls step(), until that returns false. Nothing here
 * sleeps or keeps a timer: the sent count, advanced by step(), is what due() computes from.
 * Finished bursts stay in the table for to_json() until clear() empties it.
 */
#include "standin/src/burst.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "standin/src/event_payload.h"
#include "standin/src/platform.h"
#include "standin/src/stamp.h"

namespace standin {
namespace {

constexpr std::int64_t kMostEvents = 10'000'000;
constexpr double kHighestRate = 1'000'000;

}  // namespace

base::Result<BurstRequest> parse_burst(const Json& body) {
  static constexpr std::array<std::string_view, 5> kKnown = {"count", "rate", "sender",
                                                             "text_prefix", "connection"};
  // Unknown members are refused, so a misspelled optional one gives an error instead of being
  // silently ignored.
  for (const auto& [key, value] : body.items())
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
      return base::fail(fmt::format("unknown member \"{}\"", key));

  BurstRequest request;
  const auto count = body.find("count");
  // The order of the tests matters: the value is read only once the member is known to exist and
  // to be an integer.
  if (count == body.end() || !count->is_number_integer() || count->get<std::int64_t>() < 1 ||
      count->get<std::int64_t>() > kMostEvents)
    return base::fail(fmt::format("\"count\" must be an integer from 1 to {}", kMostEvents));
  request.count = count->get<std::int64_t>();
  const auto rate = body.find("rate");
  // Fractions are allowed, so 0.5 means one event every two seconds. Zero is refused because due()
  // divides by the rate.
  if (rate == body.end() || !rate->is_number() || !(rate->get<double>() > 0) ||
      rate->get<double>() > kHighestRate)
    return base::fail(
        fmt::format("\"rate\" must be a number of events per second above 0 and at "
                    "most {}",
                    kHighestRate));
  request.rate = rate->get<double>();
  // Both members are optional and stay empty when absent, but an explicit null is an error because
  // it is not a string.
  for (auto [name, out] :
       {std::pair{"sender", &request.sender}, std::pair{"text_prefix", &request.text_prefix}}) {
    const auto member = body.find(name);
    if (member == body.end()) continue;
    if (!member->is_string()) return base::fail(fmt::format("\"{}\" must be a string", name));
    *out = member->get<std::string>();
  }
  // Here null counts as absent and leaves the connection unset.
  if (const auto connection = body.find("connection");
      connection != body.end() && !connection->is_null()) {
    if (!connection->is_number_integer()) return base::fail("\"connection\" must be an id");
    request.connection = connection->get<int>();
  }
  return request;
}

int Bursts::start(BurstRequest request, Ids& ids, Stamp at) {
  // The sender is chosen once, at registration, so all messages of the burst share it.
  if (request.sender.empty()) request.sender = ids.make("ou_");
  // clear() does not reset the counter, so an id from before it finds nothing rather than a newer
  // burst.
  const int id = next_id_++;
  Burst& burst = bursts_[id];
  burst.request = std::move(request);
  burst.started = at;
  return id;
}

std::optional<std::chrono::steady_clock::duration> Bursts::due(int id) const {
  const auto found = bursts_.find(id);
  if (found == bursts_.end() || found->second.finished) return std::nullopt;
  const Burst& burst = found->second;
  // The offset comes from the total sent, not from adding up intervals, so a late step does not
  // delay the ones after it. At a rate of 50 with 100 sent, the next message is due 2 s after the
  // start.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(burst.sent) / burst.request.rate));
}

bool Bursts::step(Platform& platform, int id, std::chrono::steady_clock::time_point now) {
  const auto found = bursts_.find(id);
  if (found == bursts_.end() || found->second.finished) return false;
  Burst& burst = found->second;

  // sent is still the index of this message, so the prefix "m" gives m0, then m1.
  const Json given = {{"text", burst.request.text_prefix + std::to_string(burst.sent)},
                      {"sender", burst.request.sender}};
  auto event = message_event(given, event_origin(platform, burst.request.connection), platform.ids,
                             Stamp::wall_ms());
  PushOptions options;
  options.connection = burst.request.connection;
  auto pushed = event ? platform.delivery.push(dump(event->payload), std::move(options),
                                               {{"event_id", event->event_id},
                                                {"message_id", event->message_id},
                                                {"sender", event->sender},
                                                {"chat_id", event->chat_id},
                                                {"payload", event->payload}},
                                               now)
                      : base::fail(event.error());
  // Failing to build the event and failing to push it both end here. The burst is over, its sent
  // count excludes the failed message, and due() returns nothing from now on.
  if (!pushed) {
    burst.error = pushed.error();
    burst.finished = Stamp::now();
    return false;
  }
  const int event_id = pushed->at("event").get<int>();
  if (!burst.first_event) burst.first_event = event_id;
  burst.last_event = event_id;
  // With a count of 3, the third call pushes its message, marks the burst finished and returns
  // false; false therefore does not mean that nothing was sent.
  if (++burst.sent == burst.request.count) burst.finished = Stamp::now();
  return !burst.finished;
}

Json Bursts::to_json(int id) const {
  // at() throws for an unknown id, unlike due() and step(), so callers must pass one that is still
  // in the table.
  const Burst& burst = bursts_.at(id);
  Json out = {{"burst", id},
              {"count", burst.request.count},
              {"rate", burst.request.rate},
              {"sender", burst.request.sender},
              {"text_prefix", burst.request.text_prefix},
              {"sent", burst.sent},
              {"first_event", burst.first_event ? Json(*burst.first_event) : Json()},
              {"last_event", burst.last_event ? Json(*burst.last_event) : Json()},
              {"started_mono_us", burst.started.mono_us},
              {"done", burst.finished.has_value()}};
  if (burst.finished) out["finished_mono_us"] = burst.finished->mono_us;
  if (!burst.error.empty()) out["error"] = burst.error;
  return out;
}

Json Bursts::to_json() const {
  Json out = Json::array();
  // The map is ordered by key, so bursts are listed by ascending id, which is the order they were
  // started in.
  for (const auto& [id, burst] : bursts_)
    out.push_back(to_json(id));
  return out;
}

}  // namespace standin
