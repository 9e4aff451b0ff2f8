// `edit <message_id> {text|-} [--markdown]`: makes one of the app's own text
// or rich-text messages say something else (the platform allows 20 edits a
// message), and notes the new text on its row in the store so that `recent`
// shows it. A message that opened with the first-contact disclosure keeps
// it: an edit never takes back the notice that AI agents write here.
#include <fmt/format.h>

#include <cstdio>

#include "channel/runtime.h"
#include "cli/credentials.h"
#include "cli/message_calls.h"
#include "cli/verbs.h"
#include "fleet/disclosure.h"
#include "lark/wire/outbound.h"
#include "store/messages.h"

namespace cli {

namespace {

constexpr std::string_view kEditUsage = "usage: lark edit <message_id> \"<text>\" [--markdown]";

struct EditRequest {
  std::string message_id;
  std::string text;
  bool markdown = false;
};

base::Result<EditRequest> read_edit_arguments(const Arguments& args) {
  const auto& words = args.positionals();
  if (words.size() != 2) return base::fail(std::string(kEditUsage));
  EditRequest edit{words[0], words[1], args.has("--markdown")};
  if (auto checked = check_message_id("the message", edit.message_id); !checked) {
    return base::fail(checked.error());
  }
  if (edit.text == "-") {
    auto text = read_new_text_from_stdin();
    if (!text) return base::fail(text.error() + "; nothing edited");
    edit.text = std::move(*text);
  } else if (edit.text.empty()) {
    return base::fail("the new text is empty; nothing edited (recall removes a message)");
  }
  return edit;
}

// The store, when it exists: an edit never makes one.
base::Result<std::optional<store::Connection>> existing_store_for_edit(
    const fleet::Settings& settings) {
  const auto path = store::messages_path(settings);
  if (!path) return base::fail(path.error());
  if (!store::store_present(*path)) return std::optional<store::Connection>();
  auto db = store::open_messages(*path);
  if (!db) return base::fail(db.error());
  return std::optional<store::Connection>(std::move(*db));
}

// The disclosure, when the message says it now and the new text does not.
std::string keeping_disclosure(const std::optional<store::StoredMessage>& own,
                               const std::string& text) {
  if (!own) return text;
  const std::string block = fleet::disclosure_block();
  const std::string& now = own->edited_body ? *own->edited_body : own->body;
  if (!now.starts_with(block) || text.starts_with(block)) return text;
  return block + text;
}

}  // namespace

Outcome edit_verb(const Arguments& args, const fleet::Settings& settings) {
  auto edit = read_edit_arguments(args);
  if (!edit) return base::fail(edit.error());
  auto db = existing_store_for_edit(settings);
  if (!db) return base::fail(db.error());
  std::optional<store::StoredMessage> own;
  if (*db) {
    auto found = store::own_message(**db, edit->message_id);
    if (!found) return base::fail(fmt::format("reading the store: {}", found.error()));
    own = std::move(*found);
  }
  edit->text = keeping_disclosure(own, edit->text);
  if (!lark::edit_fits(edit->markdown, edit->text)) {
    return base::fail(fmt::format(
        "the new text is over the platform's limit for one {} message ({} bytes for the whole "
        "request); an edit cannot go as parts; nothing edited",
        edit->markdown ? "rich-text" : "text",
        edit->markdown ? lark::kPostBodyLimit : lark::kTextBodyLimit));
  }

  channel::CurrentThreadRuntime runtime;  // outlives the channel and its connection
  auto channel = cli::channel(settings, runtime.executor());
  if (!channel) return base::fail(channel.error());
  const lark::LarkChannel& door = *channel;
  const std::function<channel::Async<base::Result<void, channel::Error>>()> call = [&] {
    return door.edit(edit->message_id, edit->text, edit->markdown);
  };
  const auto done = retrying_on_rate_limit(runtime, call);
  if (!done) return base::fail(done.error().render());
  fmt::print(stdout, "edited {}\n", edit->message_id);
  std::fflush(stdout);
  if (*db) {
    const auto marked = store::mark_edited(**db, edit->message_id, edit->text,
                                           static_cast<std::int64_t>(store::now_secs()));
    if (!marked) return base::fail("edited, but not recorded locally: " + marked.error());
  }
  return std::uint8_t{0};
}

}  // namespace cli
