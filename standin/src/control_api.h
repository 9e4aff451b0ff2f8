// The control interface: how tests and people script the stand-in and read
// back what it saw. Plain HTTP with JSON bodies on its own loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "standin/src/http_types.h"
#include "standin/src/platform.h"

namespace standin {

// Answers every control request except GET /wait, POST /push/burst and
// POST /shutdown, which the listener serves because they involve the event
// loop.
HttpAnswer serve_control(Platform& platform, const HttpRequest& request,
                         std::chrono::steady_clock::time_point now);

// POST /push/burst: registers the burst and answers its record; the listener
// then paces its messages. No id when the request was refused.
struct BurstStart {
  HttpAnswer answer;
  std::optional<int> id;
};
BurstStart start_burst(Platform& platform, const HttpRequest& request);

// GET /wait?<counter>=<n>&…&timeout_ms=<ms>: until every named counter is at
// least n, or the time is up (default 5000 ms).
struct WaitFor {
  std::vector<std::pair<std::string, std::int64_t>> at_least;
  std::int64_t timeout_ms = 5000;
};
base::Result<WaitFor> parse_wait(const Platform& platform, std::string_view raw_query);
bool wait_met(const Platform& platform, const WaitFor& wanted);
// 200 with {"met": true, "counters": …} when met, else 408 with "met" false.
HttpAnswer wait_answer(const Platform& platform, bool met);

}  // namespace standin
