#include "base/log.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace base::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::off:
      return spdlog::level::off;
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
    case Level::trace:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "OFF";
  }
}

// The program's one logger. It filters nothing itself (the facade's maximum
// level does that) and writes each record as one line under the stdio lock
// of standard error, so lines from different threads never interleave.
class Stderr final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const auto line = fmt::format("[{} {}] {}\n", level_word(msg.level),
                                  std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string_view(msg.payload.data(), msg.payload.size()));
    ::flockfile(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    ::funlockfile(stderr);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// One spdlog logger per target, all sharing the Stderr sink; the registry
// keeps them, so this is the facade's own state, not the program's.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto sink = spdlog::default_logger()->sinks().front();
  auto created = std::make_shared<spdlog::logger>(name, sink);
  try {
    spdlog::initialize_logger(created);  // applies the global level
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

// Set once at start-up, before any other thread; off until then. spdlog
// itself (its registry and the program's logger) is set up by the first
// record written: most runs of a short verb write none, and they are started
// every few seconds.
Level max_level = Level::off;
std::once_flag spdlog_ready;

void ensure_spdlog() {
  std::call_once(spdlog_ready, [] {
    auto logger = std::make_shared<spdlog::logger>("orvex_lark", std::make_shared<Stderr>());
    spdlog::set_default_logger(logger);
    spdlog::set_level(to_spdlog(max_level));
  });
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  const std::string word = ascii_lower(text);
  if (word == "off") return Level::off;
  if (word == "error") return Level::error;
  if (word == "warn") return Level::warn;
  if (word == "info") return Level::info;
  if (word == "debug") return Level::debug;
  if (word == "trace") return Level::trace;
  return std::nullopt;
}

Level level_from(const std::optional<std::string>& own, const std::optional<std::string>& generic) {
  const auto& found = (own && valid_utf8(*own)) ? own : generic;
  if (!found) return Level::warn;
  return parse_level(*found).value_or(Level::warn);
}

void install(Level max) {
  max_level = max;
}

bool enabled(Level level) {
  // The levels are declared from off to trace, so a record passes when it is
  // at most as detailed as the maximum.
  return level != Level::off && level <= max_level;
}

void write(Level level, std::string_view target, std::string_view message) {
  ensure_spdlog();
  logger_for(target)->log(to_spdlog(level), "{}", message);
}

}  // namespace base::log
