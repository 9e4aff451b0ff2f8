#include <chrono>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "lark/acknowledgements.h"
#include "lark/inbound_queue.h"
#include "lark/session.h"
#include "lark/wire/combiner.h"
#include "lark/wire/event.h"

namespace lark {

namespace {

constexpr std::string_view kTarget = "lark::ws";

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

using Clock = std::chrono::steady_clock;

Frame ack_now(const Frame& completing, Clock::time_point arrived) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived);
  return Frame::ack(completing, 200, elapsed.count());
}

// The event a complete payload carries. A message is queued with the receipt
// that acknowledges it once stored; anything else is acknowledged at once.
// A message the full queue turns away gets no acknowledgement at all, so the
// platform delivers it again.
channel::Async<std::optional<Frame>> take_payload(const std::string& payload,
                                                  const Frame& completing,
                                                  Clock::time_point arrived, Shared& shared,
                                                  const std::shared_ptr<AckSink>& sink) {
  const auto event = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) {
    base::log::warn(kTarget, "event payload was not JSON ({} bytes)", payload.size());
    co_return ack_now(completing, arrived);
  }
  auto message = parse_message_event(event);
  if (!message) co_return ack_now(completing, arrived);
  message->receipt = std::make_shared<AckReceipt>(sink, completing, arrived);
  co_await shared.push(std::move(*message));
  co_return std::nullopt;
}

}  // namespace

channel::Async<FrameOutcome> handle_frame(std::string_view message, Combiner& combiner,
                                          Shared& shared, const std::shared_ptr<AckSink>& sink) {
  auto frame = Frame::decode(message);
  if (!frame) {
    base::log::warn(kTarget, "undecodable frame ({} bytes): {}", message.size(), frame.error());
    co_return FrameOutcome{};
  }
  if (frame->method == Frame::kControl) {
    // The server's pong carries the settings it wants the client to keep.
    if (frame->header("type") != "pong") co_return FrameOutcome{};
    co_return FrameOutcome{std::nullopt, client_config_from_pong(frame->payload)};
  }
  if (frame->method != Frame::kData) {
    base::log::warn(kTarget, "frame with unknown method {}", frame->method);
    co_return FrameOutcome{};
  }
  const auto arrived = Clock::now();
  if (frame->header("type") != "event") co_return FrameOutcome{};
  // Once a stop has begun, events are left to the platform to deliver again.
  if (!shared.accepting()) co_return FrameOutcome{};

  const std::uint64_t sum = non_negative(frame->header_int("sum", 1));
  const std::uint64_t seq = non_negative(frame->header_int("seq", 0));
  const std::string message_id(frame->header("message_id").value_or(""));
  const auto now = static_cast<std::int64_t>(base::wall_secs());
  // Only the part that completes an event is acknowledged, and only after
  // what it completes is safe: a part that never completes leaves the whole
  // event to be delivered again.
  auto payload = combiner.add(message_id, sum, seq, frame->payload, now);
  if (!payload) co_return FrameOutcome{};
  frame->payload.clear();  // the acknowledgement replaces it; no need to keep a copy
  // Awaited on its own line: g++ 12 miscompiles a co_await inside a braced
  // initialiser.
  auto reply = co_await take_payload(*payload, *frame, arrived, shared, sink);
  co_return FrameOutcome{std::move(reply), std::nullopt};
}

}  // namespace lark
