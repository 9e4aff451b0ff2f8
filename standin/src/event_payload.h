// The payloads of pushed events. A message-received event carries exactly
// the members a client needs to turn it into a message, nothing more, so
// that a client relying on anything else fails against the stand-in.
#pragma once

#include <string>

#include "base/src/result.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"

namespace standin {

struct MessageEvent {
  Json payload;
  Json message_id;  // as placed in the payload (null when left out)
  Json sender;
  Json chat_id;
};

// Builds a message-received event from a control request. Members of `given`
// (all optional): text, content, message_type, event_type, sender, sender_type,
// chat_type, chat_id, message_id, create_time, mentions. Ids that are not given
// are generated; a member given as null is left out of the payload, so that
// incomplete events can be produced on purpose. `now_ms` is the default
// create_time.
base::Result<MessageEvent> message_event(const Json& given, Ids& ids, std::int64_t now_ms);

// The payload bytes of any other event: "payload" (a JSON value, sent
// compact), "payload_text" (sent verbatim, JSON or not), or "event_type" with
// an optional "event" object, wrapped the way the platform wraps events.
base::Result<std::string> other_event_payload(const Json& given);

}  // namespace standin
