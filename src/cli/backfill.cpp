// `backfill [--since DURATION|TIME] [--chat ID] [--json]`: catches up by
// hand (see catch_up.h): reads the history of every chat the store knows
// and of every group the app is in (or of one chat) and stores each
// message not stored yet, as `listen` does after a time offline. Without
// --since, each chat is read from its newest stored message less five
// minutes; with it, from that time (a span back from now, e.g. 2h, or a
// time, e.g. 2026-12-16T08:00:00Z).
//
// It may run while `listen` runs: both write the store in transactions, and
// a message is stored once whoever writes it first. It keeps no progress of
// its own: one that was stopped is simply run again.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "channel/runtime.h"
#include "cli/catch_up.h"
#include "cli/credentials.h"
#include "cli/verbs.h"
#include "lark/wire/ids.h"
#include "store/messages.h"

namespace cli {

namespace {

// "90s", "45m", "2h", "3d", or several of them, "2h30m": seconds.
std::optional<std::int64_t> parse_span(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
      ++digits;
    if (digits == 0 || digits > 9 || digits == text.size()) return std::nullopt;
    const auto number = base::parse_i64(text.substr(0, digits));
    std::int64_t unit = 0;
    switch (text[digits]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return std::nullopt;
    }
    total += *number * unit;
    text.remove_prefix(digits + 1);
  }
  return total;
}

// "2026-12-16", "2026-12-16T08:00", "2026-12-16T08:00:00Z" or with an
// offset "+01:00" (a time without a zone is UTC): seconds since the epoch.
std::optional<std::int64_t> parse_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int used = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
    return std::nullopt;
  std::string_view rest = text.substr(10);
  std::int64_t offset = 0;
  if (!rest.empty()) {
    if (rest[0] != 'T' && rest[0] != ' ') return std::nullopt;
    const std::string clock(rest.substr(1));
    int n = 0;
    if (std::sscanf(clock.c_str(), "%2d:%2d%n", &hour, &minute, &n) != 2 || n != 5)
      return std::nullopt;
    rest = rest.substr(1 + 5);
    if (rest.size() >= 3 && rest[0] == ':') {
      const std::string secs(rest.substr(1, 2));
      if (std::sscanf(secs.c_str(), "%2d", &second) != 1) return std::nullopt;
      rest = rest.substr(3);
    }
    if (rest == "Z" || rest.empty()) {
      offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
      const auto h = base::parse_i64(rest.substr(1, 2));
      const auto m = base::parse_i64(rest.substr(4, 2));
      if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
      offset = (rest[0] == '+' ? 1 : -1) * (*h * 3600 + *m * 60);
    } else {
      return std::nullopt;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = timegm(&tm);
  if (utc == static_cast<std::time_t>(-1) || tm.tm_mday != day) return std::nullopt;
  return static_cast<std::int64_t>(utc) - offset;
}

base::Result<std::optional<std::int64_t>> since_of(const Arguments& args) {
  const auto given = args.value("--since");
  if (!given) return std::optional<std::int64_t>();
  const auto now = static_cast<std::int64_t>(store::now_secs());
  if (const auto span = parse_span(*given))
    return std::optional(std::max<std::int64_t>(0, now - *span));
  if (const auto time = parse_time(*given)) {
    if (*time > now) return base::fail(fmt::format("--since {}: that is in the future", *given));
    return std::optional(*time);
  }
  return base::fail(
      fmt::format("--since {}: give a span back from now (90s, 45m, 2h, 3d, 2h30m) or a time "
                  "(2026-12-16, 2026-12-16T08:00:00Z, 2026-12-16T09:00+01:00)",
                  base::quoted_form(*given)));
}

}  // namespace

Outcome backfill_verb(const Arguments& args, const fleet::Settings& settings) {
  const bool as_json = args.has("--json");
  const auto since = since_of(args);
  if (!since) return base::fail(since.error());
  const auto chat = args.value("--chat");
  if (chat && !lark::path_safe_id(*chat)) {
    return base::fail(fmt::format(
        "--chat {}: not a chat id of the platform (letters, digits, '_' and '-', e.g. oc_…)",
        base::quoted_form(*chat)));
  }
  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  auto db = store::open_messages(*path);
  if (!db) return base::fail(db.error());
  // What `inbox` may claim must be on disk, as for `listen`.
  if (auto durable = store::make_durable(*db); !durable) return base::fail(durable.error());

  const bool terminal = !as_json && ::isatty(STDERR_FILENO) == 1;
  bool drawn = false;
  CatchUp::Progress progress = [&](const std::string& chat_id, std::size_t index, std::size_t chats,
                                   std::uint64_t stored) {
    if (!terminal) return;
    fmt::print(stderr, "\r\x1b[Kcatching up: chat {}/{} ({}), {} new", index, chats, chat_id,
               stored);
    std::fflush(stderr);
    drawn = true;
  };
  CatchUp catch_up(*channel, *db, std::move(progress));
  CatchUpRequest request;
  // Every row stored so far says how far its chat is known.
  request.offline_since = static_cast<std::int64_t>(store::now_secs());
  request.from = *since;
  request.only_chat = chat;
  const CatchUpSummary summary = runtime.block_on(catch_up.run(std::move(request)));
  if (drawn) fmt::print(stderr, "\n");
  if (as_json) {
    fmt::print(stdout, "{}\n", summary_json(summary));
  } else {
    fmt::print(stdout, "{}\n", catch_up_line(summary));
  }
  std::fflush(stdout);
  if (!summary.failed.empty()) {
    return base::fail(fmt::format(
        "{} could not be read",
        summary.failed.size() == 1 ? "1 chat" : fmt::format("{} chats", summary.failed.size())));
  }
  return std::uint8_t{0};
}

}  // namespace cli
