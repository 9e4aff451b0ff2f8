#include "lark/frame_handler.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "lark/as_tuple.h"
#include "lark/log_target.h"
#include "lark/wire/card.h"
#include "lark/wire/event.h"

namespace lark {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::int64_t millis_since(Clock::time_point arrived) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived).count();
}

}  // namespace

// A wake-up for the writer, on the connection's thread only. It holds at
// most one ring: the writer takes everything owed when it wakes.
struct FrameHandler::Bell {
  explicit Bell(const asio::any_io_executor& executor) : slot(executor, 1) {}
  void ring() { slot.try_send(boost::system::error_code{}); }
  asio::experimental::channel<void(boost::system::error_code)> slot;
};

// The receipt of one event that carries a message: confirming it hands the
// acknowledgement of the frame that completed the event back to the
// connection's thread, with the time since that frame arrived as "biz_rt"
// (how long the event took to become safe). Only the first confirmation
// counts, and none counts once the connection has ended. It may be confirmed
// from any thread while the connection's executor lives.
class FrameHandler::Receipt final : public channel::Receipt,
                                    public std::enable_shared_from_this<Receipt> {
 public:
  Receipt(std::weak_ptr<FrameHandler> handler, asio::any_io_executor executor, Frame completing,
          Clock::time_point arrived)
      : handler_(std::move(handler)),
        executor_(std::move(executor)),
        completing_(std::move(completing)),
        arrived_(arrived) {}

  void confirm() override {
    // A connection that has ended takes no acknowledgement; its executor
    // may be gone with it.
    if (handler_.expired()) return;
    const std::int64_t biz_rt = millis_since(arrived_);
    asio::post(executor_, [self = shared_from_this(), biz_rt] { self->acknowledge(biz_rt, {}); });
  }

  // A click's answer is due within the platform's 3 s, in the
  // acknowledgement itself, as the platform's own client sends it.
  void confirm_with(const channel::ClickAnswer& answer) override {
    if (handler_.expired()) return;
    const std::int64_t biz_rt = millis_since(arrived_);
    asio::post(executor_, [self = shared_from_this(), biz_rt, response = click_response(answer)] {
      self->acknowledge(biz_rt, response);
    });
  }

 private:
  // On the connection's thread.
  void acknowledge(std::int64_t biz_rt, const std::string& answer) {
    if (acknowledged_) return;
    acknowledged_ = true;
    if (const auto handler = handler_.lock()) {
      handler->send(answer.empty() ? Frame::ack(completing_, 200, biz_rt)
                                   : Frame::ack_with(completing_, biz_rt, answer),
                    "ack");
    }
  }

  const std::weak_ptr<FrameHandler> handler_;
  const asio::any_io_executor executor_;
  const Frame completing_;
  const Clock::time_point arrived_;
  bool acknowledged_ = false;  // on the connection's thread
};

FrameHandler::FrameHandler(const asio::any_io_executor& executor, Deliver deliver, bool accepting)
    : executor_(executor),
      deliver_(std::move(deliver)),
      accepting_(accepting),
      bell_(std::make_unique<Bell>(executor)) {}

FrameHandler::~FrameHandler() = default;

std::optional<ClientConfig> FrameHandler::handle(std::string_view message) {
  auto frame = Frame::decode(message);
  if (!frame) {
    base::log::warn(kWsLogTarget, "undecodable frame ({} bytes): {}", message.size(),
                    frame.error());
    return std::nullopt;
  }
  if (frame->method == Frame::kControl) {
    // The server's pong carries the settings it wants the client to keep.
    if (frame->header("type") != "pong") return std::nullopt;
    return client_config_from_pong(frame->payload);
  }
  if (frame->method != Frame::kData) {
    base::log::warn(kWsLogTarget, "frame with unknown method {}", frame->method);
    return std::nullopt;
  }
  const auto arrived = Clock::now();
  if (frame->header("type") != "event") return std::nullopt;
  // Once a stop has begun, events are left to the platform to deliver again.
  if (!accepting_) return std::nullopt;

  const std::uint64_t sum = non_negative(frame->header_int("sum", 1));
  const std::uint64_t seq = non_negative(frame->header_int("seq", 0));
  const std::string message_id(frame->header("message_id").value_or(""));
  const auto now = static_cast<std::int64_t>(base::wall_secs());
  // Only the part that completes an event is acknowledged, and only after
  // what it completes is safe: a part that never completes leaves the whole
  // event to be delivered again.
  auto payload = combiner_.add(message_id, sum, seq, frame->payload, now);
  if (!payload) return std::nullopt;
  frame->payload.clear();  // the acknowledgement replaces it; no need to keep a copy
  take_payload(*payload, *frame, arrived);
  return std::nullopt;
}

void FrameHandler::take_payload(const std::string& payload, const Frame& completing,
                                Clock::time_point arrived) {
  const auto event = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) {
    base::log::warn(kWsLogTarget, "event payload was not JSON ({} bytes)", payload.size());
    send(Frame::ack(completing, 200, millis_since(arrived)), "ack");
    return;
  }
  auto message = parse_message_event(event);
  if (!message) message = parse_action_event(event);
  if (!message) {
    const auto header = event.find("header");
    std::string type = "an event of no known type";
    if (header != event.end() && header->is_object()) {
      const auto named = header->find("event_type");
      if (named != header->end() && named->is_string()) type = named->get<std::string>();
    }
    base::log::debug(kWsLogTarget, "acknowledged without storing: {}", type);
    send(Frame::ack(completing, 200, millis_since(arrived)), "ack");
    return;
  }
  message->receipt = std::make_shared<Receipt>(weak_from_this(), executor_, completing, arrived);
  // A message the full queue turns away gets no acknowledgement at all, so
  // the platform delivers it again.
  deliver_(std::move(*message));
}

void FrameHandler::stop_accepting() {
  accepting_ = false;
}

void FrameHandler::send(Frame frame, std::string_view what) {
  owed_.push_back({std::move(frame), what});
  bell_->ring();
}

channel::Async<std::vector<FrameHandler::Outgoing>> FrameHandler::outgoing() {
  while (owed_.empty() && !finishing_) {
    auto [stopped] = co_await bell_->slot.async_receive(kTuple);
    if (stopped) co_return std::vector<Outgoing>{};
  }
  co_return take_owed();
}

std::vector<FrameHandler::Outgoing> FrameHandler::take_owed() {
  return std::exchange(owed_, {});
}

void FrameHandler::finish() {
  finishing_ = true;
  bell_->ring();
}

}  // namespace lark
