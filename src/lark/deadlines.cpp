/*
 * Turns a deadlines setting into a Deadlines value and works out when a given step must end. The
 * parser starts from the defaults and overwrites a field for each name=seconds pair, giving up at
 * the first bad pair. Later, expiry() takes such a value, picks the length for one step, sets it
 * against the budget and words the error in advance, so a caller holds both the moment and its
 * text.
 */
#include "lark/deadlines.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace lark {

namespace {

// An hour: anything longer is no deadline a test or an operator needs.
constexpr Deadlines::Duration kLongest{3'600'000};

// Seconds written as digits with at most three decimals ("10", "0.5").
std::optional<Deadlines::Duration> parse_seconds(std::string_view text) {
  // With no dot, substr(0, npos) takes the whole text, so "10" needs no branch of its own.
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The digit check also refuses a sign, and seven digits at most keep the product with 1000 far
  // inside a long long; parse_i64 therefore has a value to dereference.
  if (whole.empty() || whole.size() > 7 || !digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos &&
      (fraction.empty() || fraction.size() > 3 || !digits(fraction)))
    return std::nullopt;
  long long millis = *base::parse_i64(whole) * 1000;
  // The first decimal is worth 100 ms, the next 10, the third 1: "1.25" gives 1000 + 200 + 50 =
  // 1250.
  long long scale = 100;
  for (const char c : fraction) {
    millis += (c - '0') * scale;
    scale /= 10;
  }
  return Deadlines::Duration(millis);
}

std::string_view step_words(Step step) {
  switch (step) {
    case Step::connect:
      return "connecting to";
    case Step::tls:
      return "TLS handshake with";
    case Step::upgrade:
      return "WebSocket upgrade with";
    case Step::answer:
      return "answer from";
    case Step::stall:
      return "download from";
  }
  return "exchange with";
}

// The upgrade has no field of its own and takes the answer's length.
Deadlines::Duration step_length(Step step, const Deadlines& deadlines) {
  switch (step) {
    case Step::connect:
      return deadlines.connect;
    case Step::tls:
      return deadlines.tls;
    case Step::upgrade:
    case Step::answer:
      return deadlines.answer;
    case Step::stall:
      return deadlines.stall;
  }
  return deadlines.answer;
}

}  // namespace

base::Result<Deadlines> Deadlines::parse(std::string_view text) {
  Deadlines deadlines;
  // The pointers lead into the local result, so storing through one sets the field that is
  // returned.
  const std::array<std::pair<std::string_view, Duration*>, 5> fields = {{
      {"connect", &deadlines.connect},
      {"tls", &deadlines.tls},
      {"answer", &deadlines.answer},
      {"stall", &deadlines.stall},
      {"probe", &deadlines.probe},
  }};
  // Without this, blank text would reach the loop as one empty pair and be refused.
  if (base::trim(text).empty()) return deadlines;
  // A trailing comma leaves start at the end of the text, not at npos, so one more, empty pair is
  // read and refused.
  for (std::size_t start = 0; start != std::string_view::npos;) {
    const auto comma = text.find(',', start);
    const std::string_view pair = base::trim(text.substr(start, comma - start));
    start = comma == std::string_view::npos ? comma : comma + 1;
    const auto equals = pair.find('=');
    const std::string_view name = base::trim(pair.substr(0, equals));
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const auto& known) { return known.first == name; });
    // A bare "tls" matches a field, so the missing equals sign needs its own test; it must come
    // before equals + 1, which would wrap to 0.
    if (equals == std::string_view::npos || field == fields.end()) {
      return base::fail(
          fmt::format("{} is not name=seconds with a name of connect, tls, answer, stall or probe",
                      base::quoted_form(pair)));
    }
    const auto seconds = parse_seconds(base::trim(pair.substr(equals + 1)));
    if (!seconds || seconds->count() == 0 || *seconds > kLongest) {
      return base::fail(
          fmt::format("{}: the seconds must be over 0 and at most 3600, with at most "
                      "three decimals",
                      base::quoted_form(pair)));
    }
    *field->second = *seconds;
  }
  return deadlines;
}

std::string seconds_text(Deadlines::Duration duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000);
}

Expiry expiry(Step step, const Deadlines& deadlines, std::string_view host,
              const std::optional<Budget>& budget, SteadyClock::time_point now) {
  const Deadlines::Duration length = step_length(step, deadlines);
  const SteadyClock::time_point own = now + length;
  // On a tie the step's own deadline is reported. The budget's text gives its total, not what was
  // left of it.
  if (budget && budget->end < own) {
    return {budget->end, fmt::format("timed out after {} in all ({} {})",
                                     seconds_text(budget->total), step_words(step), host)};
  }
  const std::string_view quiet = step == Step::stall ? " without data" : "";
  return {own, fmt::format("timed out after {}{} ({} {})", seconds_text(length), quiet,
                           step_words(step), host)};
}

}  // namespace lark
