// `status`: are the credentials present and where from, can the app
// authenticate now, is a `listen` running and hearing the platform, and who
// may reach the fleet. Exit status 0 means ready.
#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "channel/runtime.h"
#include "cli/catch_up.h"
#include "cli/credentials.h"
#include "cli/listen_lock.h"
#include "cli/listen_state.h"
#include "cli/verbs.h"
#include "fleet/allowlist.h"
#include "fleet/allowlist_file.h"
#include "fleet/home.h"
#include "store/messages.h"

namespace cli {

namespace {

// The platform and where its requests go, once both settings are sound.
struct Deployment {
  lark::EndpointBase endpoint;
  lark::ChannelOptions options;
};

// Stops at the first setting that is wrong; its error text becomes the detail that readiness()
// reports.
base::Result<Deployment> deployment(const fleet::Settings& settings) {
  auto chosen = endpoint(settings);
  if (!chosen) return base::fail(chosen.error());
  auto options = channel_options(settings);
  if (!options) return base::fail(options.error());
  return Deployment{*chosen, std::move(*options)};
}

struct Readiness {
  bool ready = false;
  // Filled in both cases, but print_text() shows it only when not ready; the JSON has it either
  // way.
  std::string detail;
};

// Asks the platform for a token: the one network exchange of this verb.
Readiness probe(const Deployment& where, const Found& app_id, const Found& secret) {
  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = lark::LarkChannel::create(runtime.executor(), where.endpoint, app_id.value,
                                           secret.value, where.options);
  const channel::Health health = runtime.block_on(channel.health());
  // Any kind other than Healthy counts as not ready, and the channel's own reason becomes the
  // detail.
  if (health.kind == channel::Health::Kind::Healthy) {
    return {true, fmt::format("app {} can authenticate", app_id.value)};
  }
  return {false, health.reason};
}

Readiness readiness(const base::Result<Deployment>& where, const std::optional<Found>& app_id,
                    const std::optional<Found>& secret) {
  // Checked in this order so that the platform is asked only when settings and credentials are all
  // there. One problem is reported at a time: with both credentials missing, only the app id is
  // named.
  if (!where) return {false, where.error()};
  if (!app_id) return {false, "no app id ($LARK_APP_ID or secrets `lark-app-id`)"};
  if (!secret) return {false, "no app secret ($LARK_APP_SECRET or secrets `lark-app-secret`)"};
  return probe(*where, *app_id, *secret);
}

// The record of the running listen, if any. A store or lock that cannot be
// read counts as no listen: status reports, it does not fail.
ListenReport listen_report(const fleet::Settings& settings, const std::filesystem::path& store,
                           std::uint64_t now) {
  const auto lock = listen_lock_path(settings);
  // A lock path that cannot be worked out is treated like a lock that nobody holds.
  const auto holder = lock ? listen_lock_holder(*lock) : std::nullopt;
  std::optional<ListenState> recorded;
  // The record is read only while someone holds the lock, because a record in the store does not
  // by itself show that its writer is still running. A store is opened only if it already exists.
  if (holder && store::store_present(store)) {
    if (auto db = store::open_messages(store)) {
      auto read = read_listen_state(*db);
      if (read) recorded = std::move(*read);
    }
  }
  // With a holder but no readable record, assess_listen still gets the holder and judges from
  // that.
  return assess_listen(recorded, holder, now);
}

// The last catch-up the store records, if any. A store that cannot be read
// counts as none: status reports, it does not fail.
std::optional<CatchUpSummary> last_catch_up(const std::filesystem::path& store) {
  if (!store::store_present(store)) return std::nullopt;
  auto db = store::open_messages(store);
  if (!db) return std::nullopt;
  return read_last_catch_up(*db);
}

// "2026-12-16 15:02:11 UTC"
std::string utc_text(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field; the bare number of seconds is shown then.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(secs);
  // With a four-digit year the text takes 23 characters and a terminating null, so 32 leaves room
  // for longer years.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The text after "catch-up ", empty when none is recorded.
std::string describe_catch_up(const std::optional<CatchUpSummary>& summary) {
  // Reads, for example, "2026-12-16 15:02:11 UTC: 3 new in 2 of 5 chats", with the time offline
  // added only when it is recorded.
  if (!summary) return "";
  std::string out = fmt::format("{}: {} new in {} of {} chats", utc_text(summary->at),
                                summary->stored, summary->chats_with_new, summary->chats_read);
  if (summary->offline_for)
    out += fmt::format(", after {} offline", span_text(*summary->offline_for));
  for (const auto& failed : summary->failed) {
    // Each failed chat gets its own line, indented nine spaces to stand under the text after
    // "catch-up ". Id and reason go through safe_display so that a line break in them cannot forge
    // a line of the report.
    out += fmt::format("\n         FAILED {}: {}", fleet::safe_display(failed.chat_id),
                       fleet::safe_display(failed.reason));
  }
  return out;
}

nlohmann::ordered_json catch_up_json(const std::optional<CatchUpSummary>& summary) {
  if (!summary) return nullptr;
  // Goes through the text of summary_json() rather than listing the fields again here. Exceptions
  // are turned off in the parser, so text that does not parse gives a discarded value, which
  // becomes null.
  auto doc = nlohmann::ordered_json::parse(summary_json(*summary), nullptr, false);
  return doc.is_discarded() ? nlohmann::ordered_json(nullptr) : doc;
}

nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value) {
  // An absent value becomes null, while a recorded 0 stays 0, so a reader can tell them apart.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The keys are the same whether or not a record was found; those taken from the record are null
// without one. `running` and `stale` come from the report itself and are always booleans.
nlohmann::ordered_json listen_json(const ListenReport& report) {
  nlohmann::ordered_json out{{"running", report.running}};
  // Points into `report`, so it is valid only as long as the report is.
  const ListenState* state = report.state ? &*report.state : nullptr;
  out["pid"] = state ? nlohmann::ordered_json(state->pid) : nullptr;
  out["started_at"] = state ? nlohmann::ordered_json(state->started_at) : nullptr;
  out["link"] = state ? nlohmann::ordered_json(link_name(state->link)) : nullptr;
  // Given only while reconnecting, so that a reason left in the record is not shown for another
  // link state. It goes in as recorded; the JSON dump escapes line breaks.
  out["reason"] = state && state->link == ListenLink::Reconnecting
                      ? nlohmann::ordered_json(state->reason)
                      : nullptr;
  out["link_since"] = state ? nlohmann::ordered_json(state->link_since) : nullptr;
  out["last_frame_at"] = state ? optional_json(state->last_frame_at) : nullptr;
  out["last_event_at"] = state ? optional_json(state->last_event_at) : nullptr;
  out["events_stored"] = state ? nlohmann::ordered_json(state->events_stored) : nullptr;
  out["stale"] = report.stale;
  return out;
}

std::string credential_line(std::string_view label, const std::optional<Found>& found) {
  if (!found) return fmt::format("{}NOT SET\n", label);
  // Only the source and the length are printed, never the value, since this line also serves the
  // secret.
  return fmt::format("{}present (from {}, {} chars)\n", label, found->source,
                     base::char_count(found->value));
}

void print_text(const base::Result<Deployment>& where, const std::optional<Found>& app_id,
                const std::optional<Found>& secret, const Readiness& state,
                const std::string& listen, const std::filesystem::path& home,
                const fleet::Allowlist& allowed, const std::string& catch_up) {
  std::string out;
  // With unsound settings there is no endpoint to show; the error appears as the detail under
  // "gateway" instead.
  if (where) {
    out += fmt::format("endpoint {} ({})\n", where->endpoint.name(),
                       effective_base(where->endpoint, where->options));
  }
  out += credential_line("app id   ", app_id);
  out += credential_line("secret   ", secret);
  out += fmt::format("gateway  {}\n", state.ready ? "reachable" : "NOT READY");
  if (!state.ready) out += fmt::format("         {}\n", state.detail);
  out += fmt::format("listen   {}\n", listen);
  // The line is left out when no catch-up is recorded, whereas the JSON says null.
  if (!catch_up.empty()) out += fmt::format("catch-up {}\n", catch_up);
  out += fmt::format("home     {}\n", home.string());
  if (allowed.empty()) out += "allow    (empty — nobody may reach the fleet over Lark)\n";
  for (const auto& [id, entry] : allowed.entries()) {
    // Role and id are padded to 9 and 36 so that the columns line up; an entry without a name
    // shows a dash.
    out += fmt::format("allow    {} {} {}\n", base::pad_right(entry.role.name(), 9),
                       base::pad_right(id, 36), entry.name.value_or("—"));
  }
  // Written in one call with an explicit length, so the text is never taken for a format string.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

nlohmann::ordered_json credential_json(std::string_view key, const std::optional<Found>& found) {
  return {{"name", key},
          {"source", found ? found->source : "missing"},
          {"length", found ? found->value.size() : 0}};
}

void print_json(const base::Result<Deployment>& where, const std::optional<Found>& app_id,
                const std::optional<Found>& secret, const Readiness& state,
                const fleet::Allowlist& allowed, const std::filesystem::path& home,
                const std::filesystem::path& store, const ListenReport& listen,
                const std::optional<CatchUpSummary>& catch_up) {
  nlohmann::ordered_json doc;
  doc["ready"] = state.ready;
  doc["detail"] = state.detail;
  doc["endpoint"] = where ? where->endpoint.name() : "?";
  // Each credential is listed under the first key of its list, whichever source the value was
  // found in.
  doc["credentials"] = {credential_json(kAppIdKeys[0], app_id),
                        credential_json(kAppSecretKeys[0], secret)};
  doc["allowed"] = nlohmann::ordered_json::array();
  for (const auto& [id, entry] : allowed.entries()) {
    // `name` starts as null, so the key is there for entries without a name too.
    nlohmann::ordered_json item{{"id", id}, {"role", entry.role.name()}, {"name", nullptr}};
    if (entry.name) item["name"] = *entry.name;
    doc["allowed"].push_back(std::move(item));
  }
  doc["store"] = store.string();
  doc["listen"] = listen_json(listen);
  doc["catch_up"] = catch_up_json(catch_up);
  doc["home"] = home.string();
  // An indent of -1 keeps the document on one line. `replace` puts a substitute character for
  // invalid UTF-8, where the default would throw and lose the whole report.
  fmt::print(stdout, "{}\n",
             doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

Outcome status(const Arguments& args, const fleet::Settings& settings) {
  const bool json = args.has("--json");
  const auto where = deployment(settings);
  const auto app_id = lookup(settings, "LARK_APP_ID", kAppIdKeys);
  const auto secret = lookup(settings, "LARK_APP_SECRET", kAppSecretKeys);
  // The probe runs before the home and store paths are checked. If either of those fails, the verb
  // returns that error and prints no report, even when the platform answered.
  const Readiness state = readiness(where, app_id, secret);
  const fleet::Allowlist allowed = fleet::allowlist(settings);
  const auto home = fleet::fleet_home(settings);
  if (!home) return base::fail(home.error());
  const auto store = store::messages_path(settings);
  if (!store) return base::fail(store.error());

  // Taken once, after the probe, so that judging the listen and describing it use the same moment.
  const std::uint64_t now = store::now_secs();
  const ListenReport listen = listen_report(settings, *store, now);
  const auto catch_up = last_catch_up(*store);

  if (json) {
    print_json(where, app_id, secret, state, allowed, *home, *store, listen, catch_up);
  } else {
    print_text(where, app_id, secret, state, describe_listen(listen, now), *home, allowed,
               describe_catch_up(catch_up));
  }
  // Readiness alone decides the exit status: with no listen running or an empty allowlist it is
  // still 0.
  return static_cast<std::uint8_t>(state.ready ? 0 : 1);
}

}  // namespace cli
