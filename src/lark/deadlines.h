// How long each step of a network exchange may take, and what to say when a
// step runs out of time. Every connection the adapter makes goes through
// these steps: name resolution and TCP connect, the TLS handshake, then a
// request and its answer (or a download, byte by byte).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark {

using SteadyClock = std::chrono::steady_clock;

struct Deadlines {
  using Duration = std::chrono::milliseconds;
  Duration connect{10'000};  // name resolution and the TCP connection
  Duration tls{10'000};      // the TLS handshake
  // From a request's first byte to the end of its answer; for a download,
  // to the end of its head.
  Duration answer{30'000};
  Duration stall{60'000};  // the longest a download may go without a byte
  // A health probe as a whole, every step included, so that `status`
  // always ends: connect, TLS and an answer could otherwise add up to 50 s.
  Duration probe{20'000};

  bool operator==(const Deadlines&) const = default;

  // Reads comma-separated `name=seconds` pairs, e.g. "tls=0.5,answer=2",
  // with the names above; a name not given keeps its default.
  static base::Result<Deadlines> parse(std::string_view text);
};

// A limit on a whole exchange, on top of the limit of each step.
struct Budget {
  SteadyClock::time_point end;
  Deadlines::Duration total;

  static Budget starting_now(Deadlines::Duration total) {
    return {SteadyClock::now() + total, total};
  }
};

enum class Step { connect, tls, upgrade, answer, stall };

// When one step must be over, and the error that says it was not: the
// step's own deadline, or the end of the budget when that comes first.
struct Expiry {
  SteadyClock::time_point at;
  std::string why;  // e.g. "timed out after 10 s (TLS handshake with open.feishu.cn)"
};

Expiry expiry(Step step, const Deadlines& deadlines, std::string_view host,
              const std::optional<Budget>& budget,
              SteadyClock::time_point now = SteadyClock::now());

// "10 s", "0.5 s": a deadline as the error texts show it.
std::string seconds_text(Deadlines::Duration duration);

}  // namespace lark
