// The payloads of pushed events, shaped as the platform sends them: the
// version 2.0 envelope with its full header, and for a received message
// every member the platform fills in, so that a client is tested against
// the real shape rather than the few members it happens to read.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"

namespace standin {

// Whom an event is addressed to, as its header says unless the control
// request gives other values.
struct EventOrigin {
  std::string app_id;
  std::string tenant_key;
  std::string token;  // the app's verification token
};

struct MessageEvent {
  Json payload;
  Json event_id;    // as placed in the header (null when left out)
  Json message_id;  // as placed in the payload (null when left out)
  Json sender;
  Json chat_id;
  Json message_type;  // as placed in the payload (null when left out)
  Json content;       // as placed in the payload: the JSON text, unless given otherwise
};

// Builds a message-received event from a control request. Members of `given`
// (all optional, but one of text, content and message_type is needed): text,
// content, message_type, event_type, sender, sender_type, sender_union_id,
// sender_user_id, chat_type, chat_id, message_id, root_id, parent_id,
// thread_id, create_time, mentions, event_id, app_id, tenant_key, token.
//
// The content is `content` when given: a string is placed verbatim (so that
// malformed content can be sent on purpose), an object or array as the JSON
// text the platform puts there. Else `text` makes {"text": …}, and else a
// message_type of image, file, audio, media, sticker, merge_forward or post
// gets the platform's content for that kind with fresh keys (see
// default_content). message_type is "text" unless given.
//
// Ids that are not given are generated (a sender's union and user ids
// follow from its open id); root_id and parent_id are empty and thread_id
// absent unless given. Mentions are completed member by member. A member
// given as null is left out of the payload, so that incomplete events can
// be produced on purpose. `now_ms` is the default create_time.
base::Result<MessageEvent> message_event(const Json& given, const EventOrigin& origin, Ids& ids,
                                         std::int64_t now_ms);

struct OtherEvent {
  std::string payload;
  Json event_id;  // null unless the stand-in wrapped the event
};

// The payload bytes of any other event: "payload" (a JSON value, sent
// compact), "payload_text" (sent verbatim, JSON or not), or "event_type" with
// an optional "event" object, wrapped in the envelope a message event gets
// (header members event_id, create_time, app_id, tenant_key and token may
// be given).
base::Result<OtherEvent> other_event_payload(const Json& given, const EventOrigin& origin, Ids& ids,
                                             std::int64_t now_ms);

}  // namespace standin
