#include "standin/src/platform.h"

namespace standin {

Platform::Platform(Settings start, AppList apps)
    : start_settings(std::move(start)), start_apps(std::move(apps)), settings(start_settings) {
  for (const auto& [id, secret] : start_apps)
    credentials.add_app(id, secret);
}

// ids, next_device_id, the tenant key and the verification token are left alone, so they carry on
// across a reset.
void Platform::reset() {
  delivery.reset();
  bursts.clear();
  settings = start_settings;
  recorder.clear();
  credentials.clear();
  for (const auto& [id, secret] : start_apps)
    credentials.add_app(id, secret);
  scripts.clear(std::nullopt);
  tickets.clear();
  sent_uuids.clear();
  messages.clear();
  resources.clear();
  uploads.clear();
  actions.clear();
  cards.clear();
  history.clear();
}

// With no connection's app and none registered, the app id stays empty.
EventOrigin event_origin(const Platform& platform, std::optional<int> connection) {
  EventOrigin origin{"", platform.tenant_key, platform.verification_token};
  if (auto app = platform.delivery.app_of_target(connection)) {
    origin.app_id = std::move(*app);
  } else if (const auto apps = platform.credentials.apps_json(); !apps.empty()) {
    origin.app_id = apps.front().at("app_id").get<std::string>();
  }
  return origin;
}

std::optional<std::string> client_frame(Platform& platform, int connection, std::string_view bytes,
                                        bool binary, Stamp at) {
  // A connection dropped by a reset may still deliver a last message.
  if (!platform.delivery.is_open(connection)) return std::nullopt;
  // A text message, or bytes that do not decode, is still recorded but has no further effect.
  const auto frame = binary ? decode_frame(bytes) : std::nullopt;
  const auto index = platform.recorder.frame(connection, bytes, binary, frame, at);
  if (!frame) return std::nullopt;

  const auto type = frame->header("type");
  if (frame->method == 0 && type && *type == "ping") {
    ++platform.recorder.counters.pings;
    Frame pong;
    // The pong repeats the ping's own numbers.
    pong.seq_id = frame->seq_id;
    pong.log_id = frame->log_id;
    pong.service = frame->service;
    pong.method = 0;
    pong.headers = {{"type", "pong"}};
    // The client adopts what the pong says, so it carries the settings of now.
    pong.payload = dump(client_config_json(platform.settings));
    ++platform.recorder.counters.pongs;
    return encode_frame(pong);
  }
  if (frame->method == 1) {
    ++platform.recorder.counters.acks;
    platform.delivery.acknowledge(*frame, connection, index, at);
  }
  return std::nullopt;
}

}  // namespace standin
