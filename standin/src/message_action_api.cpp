/*
 * Answers the HTTP calls that act on one existing message: adding, listing and deleting reactions,
 * recalling, editing, and replacing a card. The path is first split into ids, then the method
 * picks a handler, which runs inside a step that lets a script replace or reshape its answer; card
 * updates are passed on without that step here. Handlers check the app's token first, then the
 * request and the state of the message, and change the shared Platform only after every check has
 * passed. Each refusal therefore leaves messages, reactions and their counters as they were.
 */
#include "standin/src/message_action_api.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "standin/src/open_api.h"
#include "standin/src/open_api_checks.h"

namespace standin {
namespace {

// The path's segments after kMessagesPath: {message_id},
// {message_id}/reactions or {message_id}/reactions/{reaction_id}.
struct ActionPath {
  // Not validated here; the handlers check its form before looking it up.
  std::string message_id;
  bool reactions = false;
  // Set only together with `reactions`, when the path names one particular reaction.
  std::optional<std::string> reaction_id;
};

// Splits what follows the prefix at each slash: m1/reactions/r1 gives the parts m1, reactions and
// r1. No value means the path has some other shape and is not for this code.
std::optional<ActionPath> action_path(std::string_view path) {
  // The trailing slash keeps out the bare messages path, and any longer name that merely starts
  // the same way.
  const std::string prefix = std::string(kMessagesPath) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    // For the last segment `slash` is npos, so the length is huge and substr cuts it at the end of
    // the path. Empty segments are kept: m1/ gives m1 and an empty part, which is then rejected
    // below.
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // There is at least one part, and this return makes sure that parts[1] exists in the checks that
  // follow.
  if (parts.size() == 1) return ActionPath{parts[0], false, std::nullopt};
  if (parts[1] != "reactions" || parts.size() > 3) return std::nullopt;
  if (parts.size() == 2) return ActionPath{parts[0], true, std::nullopt};
  return ActionPath{parts[0], true, parts[2]};
}

// Reaction calls give this one answer for a malformed id, an unknown message and a recalled one,
// so the caller cannot tell them apart.
HttpAnswer message_not_found() {
  return platform_error(400, 231003, "The message is not found, maybe not exist or deleted.");
}

// The message a reaction call names, while it can carry reactions: one the
// platform holds and that was not recalled.
const KnownMessage* reactable(const Platform& platform, const std::string& message_id) {
  // The form of the id is checked first, so a malformed one never reaches the lookup.
  const auto* known = valid_message_id(message_id) ? platform.messages.find(message_id) : nullptr;
  return known && !known->recalled ? known : nullptr;
}

// Reads {"reaction_type": {"emoji_type": "X"}} and returns X. Each level is checked before it is
// used, so a missing body, a wrong type or an empty string gives no value instead of an exception.
std::optional<std::string> emoji_of(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto type = body->find("reaction_type");
  if (type == body->end() || !type->is_object()) return std::nullopt;
  const auto emoji = type->find("emoji_type");
  if (emoji == type->end() || !emoji->is_string() || emoji->get<std::string>().empty())
    return std::nullopt;
  return emoji->get<std::string>();
}

HttpAnswer add_reaction(Platform& platform, const HttpRequest& request, Stamp at,
                        const std::string& message_id) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  const auto emoji = emoji_of(parse_json(request.body));
  if (!emoji) return platform_error(400, 99992402, "field validation failed: reaction_type");
  // The message is checked before the emoji is looked up, so an unknown emoji on a recalled
  // message is answered with "not found".
  if (!reactable(platform, message_id)) return message_not_found();
  if (!known_emoji_type(*emoji)) return platform_error(400, 231001, "reaction type is invalid.");
  // The reaction is stored under the calling app's id with the operator type "app";
  // delete_reaction compares both to decide who may remove it.
  const auto& reaction = platform.actions.react(message_id, *emoji, "app", *app, platform.ids, at);
  ++platform.recorder.counters.reactions;
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", reaction.to_api_json()}});
}

HttpAnswer list_reactions(Platform& platform, const HttpRequest& request, Stamp at,
                          const std::string& message_id) {
  // The token must be valid, but the app's identity is not used further: listing is not limited to
  // the app's own reactions.
  if (auto app = bearer_app(platform, request, at); !app) return std::move(app.error());
  const auto query = request.raw_query();
  const auto emoji = query_param(query, "reaction_type");
  if (emoji && !known_emoji_type(*emoji))
    return platform_error(400, 231001, "reaction type is invalid.");
  std::int64_t size = kReactionsAPage;
  if (const auto given = query_param(query, "page_size")) {
    // A size that is not a number or lies outside 1 to kMostReactionsAPage is refused, not
    // clamped; a page_size of 0 gets an error.
    const auto number = base::parse_i64(*given);
    if (!number || *number < 1 || *number > kMostReactionsAPage)
      return platform_error(400, 99992402, "field validation failed: page_size");
    size = *number;
  }
  if (const auto type = query_param(query, "user_id_type");
      type && *type != "open_id" && *type != "union_id" && *type != "user_id")
    return platform_error(400, 231014, "user_id_type is invalid.");
  if (!reactable(platform, message_id)) return message_not_found();
  const auto page = platform.actions.page(message_id, emoji, query_param(query, "page_token"),
                                          static_cast<std::size_t>(size), platform.ids);
  // No page means that the page_token was not accepted. A message without matching reactions is
  // not an error here.
  if (!page) return platform_error(400, 231012, "The request has an invalid pageToken.");
  Json items = Json::array();
  for (const auto* reaction : page->items)
    items.push_back(reaction->to_api_json());
  // Both has_more and page_token come from next_token, so a token is present exactly when more
  // items follow.
  Json data = {{"items", std::move(items)}, {"has_more", page->next_token.has_value()}};
  if (page->next_token) data["page_token"] = *page->next_token;
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", std::move(data)}});
}

HttpAnswer delete_reaction(Platform& platform, const HttpRequest& request, Stamp at,
                           const std::string& message_id, const std::string& reaction_id) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  if (!reactable(platform, message_id)) return message_not_found();
  const auto* reaction = platform.actions.find(reaction_id);
  // A deleted reaction is treated like an unknown one, so deleting twice gives this error the
  // second time.
  if (!reaction || reaction->deleted)
    return platform_error(400, 231011, "The request has an invalid reaction_id.");
  if (reaction->message_id != message_id)
    return platform_error(400, 231010, "The reaction does not belong to the message.");
  if (reaction->operator_type != "app" || reaction->operator_id != *app)
    return platform_error(400, 231007, "The operator has no permission to delete this reaction.");
  // The answer describes the reaction as it was, so it is built before the removal changes the
  // entry.
  const Json data = reaction->to_api_json();
  platform.actions.remove(reaction_id, at);
  ++platform.recorder.counters.reactions_deleted;
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", data}});
}

// Recall and edit answer both malformed and unknown ids with this, and unlike the reaction calls
// report a recalled message separately.
HttpAnswer invalid_message_id() {
  return platform_error(
      400, 230001, "Your request contains an invalid request parameter, ext=invalid message_id.");
}

// Whether `message` was sent longer than `window_s` seconds before `at`.
bool past(const KnownMessage& message, std::int64_t window_s, Stamp at) {
  // The limit itself already counts as past: with a window of 60 seconds, a message sent
  // 59,999,999 microseconds ago is still inside, and one sent 60,000,000 ago is not.
  return at.wall_us - message.sent_wall_us >= window_s * 1'000'000;
}

HttpAnswer recall(Platform& platform, const HttpRequest& request, Stamp at,
                  const std::string& message_id) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  const auto* known = valid_message_id(message_id) ? platform.messages.find(message_id) : nullptr;
  if (!known) return invalid_message_id();
  if (known->recalled) return platform_error(400, 230011, "The message is recalled.");
  // Only the app that sent the message may recall it. This comes before the time limit, so another
  // app gets the permission error even for an old message.
  if (known->app_id != *app)
    return platform_error(400, 230026, "No permission to recall this message.");
  if (past(*known, platform.settings.recall_window_s, at))
    return platform_error(400, 230009, "Message can only be recalled within one days.");
  // A recall has to reach the message store, the history and the log of actions. The recalled flag
  // checked above also makes a second recall fail.
  platform.messages.recall(message_id);
  platform.history.mark_deleted(message_id);
  platform.actions.note_recall({{"message_id", message_id},
                                {"app_id", *app},
                                {"mono_us", at.mono_us},
                                {"wall_us", at.wall_us}});
  ++platform.recorder.counters.recalls;
  return HttpAnswer::json(200, {{"code", 0}, {"msg", "success"}, {"data", Json::object()}});
}

HttpAnswer edit(Platform& platform, const HttpRequest& request, Stamp at,
                const std::string& message_id) {
  auto app = bearer_app(platform, request, at);
  if (!app) return std::move(app.error());
  const auto body = parse_json(request.body);
  // Has to come first, because the lines below dereference the body and read msg_type as a string.
  if (auto refusal = field_refusal(body, {"msg_type", "content"})) return std::move(*refusal);
  const auto msg_type = (*body)["msg_type"].get<std::string>();
  if (msg_type != "text" && msg_type != "post")
    return platform_error(400, 230001,
                          "Your request contains an invalid request parameter, ext=msg_type.");
  const auto* known = valid_message_id(message_id) ? platform.messages.find(message_id) : nullptr;
  if (!known) return invalid_message_id();
  if (known->recalled) return platform_error(400, 230011, "The message is recalled.");
  if (known->app_id != *app)
    return platform_error(400, 230026, "No permission to edit this message.");
  // The earlier check covered the type asked for; this one covers the type the message was sent
  // with. Both must be text or post, but they need not be equal.
  if (known->msg_type != "text" && known->msg_type != "post")
    return platform_error(400, 230054, "This operation is not supported for this message type.");
  if (past(*known, platform.settings.edit_window_s, at))
    return platform_error(400, 230031, "The message can no longer be edited.");
  // Once the count reaches kMostEdits, the next edit is refused.
  if (platform.actions.edits(message_id) >= kMostEdits)
    return platform_error(400, 230072,
                          "The message has reached the number of times it can be edited.");
  // Two layers: the outer one carries a refusal, the inner one is empty when the content yields no
  // text. In that case the record has no "text" field.
  auto text = content_text(request, *body);
  if (!text) return std::move(text.error());
  Json record = {{"message_id", message_id},
                 {"app_id", *app},
                 {"msg_type", msg_type},
                 {"content", (*body)["content"]}};
  if (*text) record["text"] = **text;
  record["mono_us"] = at.mono_us;
  record["wall_us"] = at.wall_us;
  platform.actions.note_edit(message_id, std::move(record));
  ++platform.recorder.counters.edits;
  // The update_time is in milliseconds and sent as a string: a wall_us of 1700000000123456 becomes
  // "1700000000123".
  return HttpAnswer::json(200, {{"code", 0},
                                {"msg", "success"},
                                {"data",
                                 {{"message_id", message_id},
                                  {"msg_type", msg_type},
                                  {"update_time", std::to_string(at.wall_us / 1000)},
                                  {"chat_id", known->chat_id}}}});
}

HttpAnswer method_not_allowed() {
  return platform_error(405, 405, "method not allowed");
}

HttpAnswer reaction_call(Platform& platform, const HttpRequest& request, Stamp at,
                         const ActionPath& path) {
  // A path that names a reaction allows only DELETE; one without an id allows only POST and GET.
  if (path.reaction_id) {
    if (request.method != "DELETE") return method_not_allowed();
    return delete_reaction(platform, request, at, path.message_id, *path.reaction_id);
  }
  if (request.method == "POST") return add_reaction(platform, request, at, path.message_id);
  if (request.method == "GET") return list_reactions(platform, request, at, path.message_id);
  return method_not_allowed();
}

// The answer for `endpoint`, as its script (if any) shapes or replaces it.
template <class Serve>
HttpAnswer with_script(Platform& platform, Endpoint endpoint, Serve serve) {
  // The script is taken before the handler runs. If it replaces the answer, the handler is never
  // called, so a scripted failure changes no message or reaction. Otherwise the handler does its
  // work in full and only its answer is reshaped.
  const auto script = platform.scripts.take(endpoint);
  if (script && script->replaces_answer()) return script->fixed_answer();
  return scripted(script, serve());
}

}  // namespace

// No value means the path is not one of these, so the caller can try something else. A known path
// with an unsupported method does get an answer, a 405.
std::optional<HttpAnswer> serve_message_action(Platform& platform, const HttpRequest& request,
                                               Stamp at) {
  const auto path = action_path(request.path());
  if (!path) return std::nullopt;
  // The method is checked inside the scripted step, so a script for reactions also applies to
  // calls that would end in a 405.
  if (path->reactions)
    return with_script(platform, Endpoint::reaction,
                       [&] { return reaction_call(platform, request, at, *path); });
  if (request.method == "DELETE")
    return with_script(platform, Endpoint::recall,
                       [&] { return recall(platform, request, at, path->message_id); });
  if (request.method == "PUT")
    return with_script(platform, Endpoint::edit,
                       [&] { return edit(platform, request, at, path->message_id); });
  if (request.method == "PATCH") return update_card(platform, request, at, path->message_id);
  return method_not_allowed();
}

}  // namespace standin
