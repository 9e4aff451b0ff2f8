/*
 * Passes acknowledgements from the threads that confirm events to the writer of one connection:
 * confirm() posts a frame, post() queues it and wakes the writer, and take() empties the queue.
 * finish() leaves queued frames to be written, while close() discards them.
 */
#include "lark/acknowledgements.h"

namespace lark {

void AckSink::post(Frame ack) {
  {
    std::lock_guard held(mutex_);
    if (closed_) return;
    pending_.push_back(std::move(ack));
  }
  wake_();
}

std::vector<Frame> AckSink::take() {
  std::lock_guard held(mutex_);
  return std::exchange(pending_, {});
}

void AckSink::finish() {
  {
    std::lock_guard held(mutex_);
    finishing_ = true;
  }
  wake_();
}

bool AckSink::finishing() const {
  std::lock_guard held(mutex_);
  return finishing_;
}

void AckSink::close() {
  std::lock_guard held(mutex_);
  closed_ = true;
  pending_.clear();
}

void AckReceipt::confirm() {
  // The first call wins, so repeated or concurrent confirms send one acknowledgement at most.
  if (confirmed_.exchange(true)) return;
  const auto sink = sink_.lock();
  if (!sink) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - arrived_);
  sink->post(Frame::ack(completing_, 200, elapsed.count()));
}

}  // namespace lark
