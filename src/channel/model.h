// The platform-neutral records that cross the Channel interface. All are
// plain values: they own their text and may move between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace channel {

// Who a message is from or to.
struct Address {
  std::string id;
  std::optional<std::string> display;
  bool is_group = false;
  bool operator==(const Address&) const = default;
};

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Template {
  std::string name;
  std::string language;
  std::vector<std::string> params;
  bool operator==(const Template&) const = default;
};
struct Media {
  std::optional<std::string> caption;
  std::string url;
  std::string mime_type;
  bool operator==(const Media&) const = default;
};
using Body = std::variant<Text, Template, Media>;

// The text of a Text body, or nothing for the other kinds.
const std::string* text_of(const Body& body);

// What a person who clicked a button is told at once: a toast, and for the
// answer that counts, the question shown answered (who chose which option,
// the buttons disabled).
struct ClickAnswer {
  struct Answered {
    std::string question;
    std::vector<std::string> options;
    std::string chosen;
    std::string by;
    bool operator==(const Answered&) const = default;
  };
  std::string toast;
  std::string toast_type = "info";  // "success", "info", "warning" or "error"
  std::optional<Answered> answered;
  bool operator==(const ClickAnswer&) const = default;
};

// What the platform is owed for a received message once the message is safe:
// confirming tells the platform not to deliver it again. A receipt that is
// never confirmed leaves the message to be delivered again, which is how a
// message that could not be stored survives a crash or a full queue.
class Receipt {
 public:
  virtual ~Receipt() = default;
  // May be called from any thread; only the first call counts.
  virtual void confirm() = 0;
  // Confirms with an answer the platform awaits in the acknowledgement
  // itself (a button click's toast and card); a channel that carries no
  // answers confirms as usual.
  virtual void confirm_with(const ClickAnswer& answer) {
    (void)answer;
    confirm();
  }
};

// A file a received message carries, fetched later by its key.
struct Attachment {
  std::string kind;  // "image", "file", "audio", "video" or "sticker"
  std::string key;
  std::optional<std::string> name;  // the file name, when the platform gave one
  bool operator==(const Attachment&) const = default;
};

// Something a person did other than writing a message: a recall, a
// reaction added or taken away, a button clicked, the app added to a chat or
// removed from it, a direct chat with the app opened.
struct Event {
  std::string id;     // the platform's event id, unique per event
  std::string kind;   // "recall", "reaction", "reaction_removed", "click", "joined",
                      // "left" or "opened"
  std::string actor;  // who did it (an open id); empty when the platform names nobody
  std::optional<std::string> message;  // the message it concerns
  std::optional<std::string> chat;
  std::optional<std::string> detail;  // the emoji, the recall's kind, the chat's name
  std::optional<std::string> value;   // a click's button value, as JSON text
  std::int64_t at = 0;                // seconds since the Unix epoch; 0 when unknown
  bool operator==(const Event&) const = default;
};

struct Inbound {
  Body body;  // for anything but plain text, its flattened or one-line form
  Address from;
  std::string platform_id;
  std::int64_t at = 0;  // seconds since the Unix epoch; 0 when unknown
  bool from_me = false;
  std::shared_ptr<Receipt> receipt;     // null when nothing is owed
  std::string type = "text";            // the platform's message type
  std::optional<std::string> reply_to;  // the message this one answers
  std::optional<std::string> thread;
  std::vector<Attachment> attachments;
  std::optional<std::string> chat;  // the platform's id of the conversation, when known
  // Set for an event that is not a message: the rest then only carries its
  // receipt (and platform_id its event id).
  std::optional<Event> event;
  bool operator==(const Inbound&) const = default;
};

struct Outbound {
  Body body;
  Address to;
  std::string idempotency_key;          // empty means none
  std::optional<std::string> reply_to;  // the message this one answers
  bool in_thread = false;               // answer in reply_to's thread
  bool markdown = false;                // the text is to be rendered as markdown
  // An uploaded image or file the message carries, by its platform key: an
  // image goes below the text in one message, a file goes alone.
  std::optional<Attachment> attachment;
};

struct Sent {
  std::string message_id;
  std::optional<std::string> thread;  // the thread it went into, when the platform says
};

// Why an operation failed; shown only through render().
struct Error {
  enum class Kind { Transport, Auth, Unsupported, Rejected, Other };
  Kind kind;
  std::string text;
  // For a refusal that only asks to wait: how many seconds, after which the
  // same request may be tried again.
  std::optional<int> retry_after_secs;
  // A request that went out but whose answer never came back: the platform
  // may have applied it, or not.
  bool delivery_unknown = false;

  static Error transport(std::string t) { return {Kind::Transport, std::move(t), std::nullopt}; }
  static Error auth(std::string t) { return {Kind::Auth, std::move(t), std::nullopt}; }
  static Error unsupported(std::string t) {
    return {Kind::Unsupported, std::move(t), std::nullopt};
  }
  static Error rejected(std::string t) { return {Kind::Rejected, std::move(t), std::nullopt}; }
  static Error other(std::string t) { return {Kind::Other, std::move(t), std::nullopt}; }

  std::string render() const;
  bool operator==(const Error&) const = default;
};

struct Health {
  enum class Kind { Healthy, Degraded, Down };
  Kind kind;
  std::string reason;  // empty for Healthy

  static Health healthy() { return {Kind::Healthy, {}}; }
  static Health degraded(std::string why) { return {Kind::Degraded, std::move(why)}; }
  static Health down(std::string why) { return {Kind::Down, std::move(why)}; }
  bool operator==(const Health&) const = default;
};

struct Platform {
  enum class Kind { Slack, Telegram, WhatsApp, Custom };
  Kind kind = Kind::Custom;
  std::string name;  // the platform's name for Custom
  bool operator==(const Platform&) const = default;
};

struct Capabilities {
  bool text = false;
  bool media = false;
  bool groups = false;
  bool templates = false;

  // Whether a channel with these capabilities can carry `message`.
  base::Result<void, Error> permits(const Outbound& message) const;
};

struct ChannelInfo {
  std::string identity;
  Platform platform;
  std::map<std::string, std::string> details;  // ordered by key, byte order
  Capabilities capabilities;
};

// What receive() hands over: the messages queued since the previous call,
// oldest first, and an optional note for the operator.
struct Batch {
  std::vector<Inbound> messages;
  std::optional<std::string> note;
};

}  // namespace channel
