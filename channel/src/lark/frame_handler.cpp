/*
 * Takes one binary message from the long connection through decoding, filtering, reassembly and
 * queueing, and returns the frame to send back, if there is one. Parts of a split event wait in
 * the caller's Combiner between calls, so the same one must be passed for successive frames. A
 * payload the Combiner hands back is parsed and its message pushed to Shared.
 */
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/src/clock.h"
#include "base/src/log.h"
#include "channel/src/lark/combiner.h"
#include "channel/src/lark/event.h"
#include "channel/src/lark/session.h"
#include "channel/src/lark/shared.h"

namespace lark {

namespace {

constexpr std::string_view kTarget = "lark::ws";

// A plain cast would turn -1 into 18446744073709551615, so negative header values become 0.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Queues the message a complete event payload carries, if it is one.
channel::Async<void> take_payload(const std::string& payload, Shared& shared) {
  const auto event = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure shows up only as a discarded value. The log gets the
  // size, not the content.
  if (event.is_discarded()) {
    base::log::warn(kTarget, "event payload was not JSON ({} bytes)", payload.size());
    co_return;
  }
  if (auto message = parse_message_event(event)) co_await shared.push(std::move(*message));
}

}  // namespace

channel::Async<std::optional<Frame>> handle_frame(std::string_view message, Combiner& combiner,
                                                  Shared& shared) {
  auto frame = Frame::decode(message);
  if (!frame) {
    base::log::warn(kTarget, "undecodable frame ({} bytes): {}", message.size(), frame.error());
    co_return std::nullopt;
  }
  if (frame->method == Frame::kControl) co_return std::nullopt;
  if (frame->method != Frame::kData) {
    base::log::warn(kTarget, "frame with unknown method {}", frame->method);
    co_return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  if (frame->header("type") != "event") co_return std::nullopt;

  // The defaults describe part 0 of 1, so an event without these headers counts as whole.
  const std::uint64_t sum = non_negative(frame->header_int("sum", 1));
  const std::uint64_t seq = non_negative(frame->header_int("seq", 0));
  const std::string message_id(frame->header("message_id").value_or(""));
  const auto now = static_cast<std::int64_t>(base::wall_secs());
  // The push is awaited inside this branch, so the elapsed time below includes any wait for the
  // queue lock.
  if (auto payload = combiner.add(message_id, sum, seq, frame->payload, now)) {
    co_await take_payload(*payload, shared);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  co_return Frame::ack(*frame, 200, elapsed.count());
}

}  // namespace lark
