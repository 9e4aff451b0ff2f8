// The logging facade. One process-wide logger (`Stderr`, installed at start)
// writes "[LEVEL target] message" lines to standard error; records below the
// global maximum level are discarded before they are formatted.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base::log {

enum class Level { off, error, warn, info, debug, trace };

// One of off, error, warn, info, debug, trace, in any ASCII case.
std::optional<Level> parse_level(std::string_view text);

// The start-up rule, given the values of ORVEX_LARK_LOG (`own`) and of the
// facade's generic SPDLOG_LEVEL: the first when it is set and valid UTF-8,
// else the second; warn when neither parses.
Level level_from(const std::optional<std::string>& own, const std::optional<std::string>& generic);

// Sets `max` as the maximum level; the process-wide logger (`Stderr`) is
// registered with it when the first record passes. Until then every record
// is discarded.
void install(Level max);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void record(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  record(Level::error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  record(Level::warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  record(Level::info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  record(Level::debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  record(Level::trace, target, f, std::forward<A>(a)...);
}

}  // namespace base::log
