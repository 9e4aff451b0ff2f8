// The stand-in's whole model of the platform: apps and tokens, scripted
// answers, the long connections with their events, the messages replies can
// name and their resources, and the records of what clients did. One
// thread owns it; the networking layer calls into it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/src/burst.h"
#include "standin/src/cards.h"
#include "standin/src/credentials.h"
#include "standin/src/delivery.h"
#include "standin/src/event_payload.h"
#include "standin/src/history.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"
#include "standin/src/known_messages.h"
#include "standin/src/message_actions.h"
#include "standin/src/records.h"
#include "standin/src/resources.h"
#include "standin/src/scripts.h"
#include "standin/src/settings.h"
#include "standin/src/stamp.h"
#include "standin/src/uploads.h"

namespace standin {

using AppList = std::vector<std::pair<std::string, std::string>>;  // app id, secret

struct Platform {
  Platform(Settings start_settings, AppList start_apps);
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Back to the state of the start: the apps and settings given on the
  // command line, no tokens, scripts, records or connections.
  void reset();

  const Settings start_settings;
  const AppList start_apps;
  Settings settings;
  Ids ids;
  // The one tenant every app belongs to, and the verification token event
  // headers carry; both live as long as the process.
  const std::string tenant_key = ids.make("", 16);
  const std::string verification_token = ids.make("", 32);
  Recorder recorder;
  Credentials credentials;
  Scripts scripts;
  Delivery delivery{settings, recorder, ids};
  Bursts bursts;
  Resources resources;
  KnownMessages messages;
  Uploads uploads;
  MessageActions actions;  // reactions, recalls and edits
  Cards cards;             // shared cards and their updates
  History history;         // every message it holds, chat by chat

  std::uint16_t https_port = 0;
  Json info = Json::object();  // what the start line said

  // Connection URLs handed out by the gateway: ticket → app id.
  std::map<std::string, std::string, std::less<>> tickets;
  std::int64_t next_device_id = 1;
  // Message API idempotency: (app id, uuid) → the message id first answered.
  std::map<std::pair<std::string, std::string>, std::string> sent_uuids;
};

// Whom an event pushed now to `connection` (or to the connection the
// delivery would choose) is addressed to: that connection's app, else the
// first registered app.
EventOrigin event_origin(const Platform& platform, std::optional<int> connection);

// A WebSocket message from a client on connection `connection`: records it,
// notes acknowledgements, and returns the pong to send for a ping.
std::optional<std::string> client_frame(Platform& platform, int connection, std::string_view bytes,
                                        bool binary, Stamp at);

}  // namespace standin
