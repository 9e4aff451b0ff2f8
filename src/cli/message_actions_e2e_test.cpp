// react, recall and edit: the real binary against the stand-in over real
// TLS, with a real store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fleet/allowlist.h"
#include "fleet/disclosure.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class MessageActions : public testkit::Platform {
 protected:
  // A message from a user, which the app can react to but not recall or edit.
  void push(const std::string& message_id) const {
    control("POST", "/push/message",
            {{"text", "question"}, {"sender", "ou_ann"}, {"message_id", message_id}});
  }
  // The id of a message the binary sent.
  std::string sent(const std::string& text = "answer") {
    // A failed send is reported here without stopping the test, so a later failure may only be its
    // consequence.
    const auto r = run({"send", "ou_ann", text});
    EXPECT_EQ(r.code, 0) << r.err;
    return control("GET", "/messages")["messages"].back()["message_id"];
  }
  ordered_json reactions() const { return control("GET", "/reactions")["reactions"]; }

  // One stored value of the app's own row.
  std::string stored(const std::string& id, const std::string& expr) {
    // The column or expression goes into the SQL as it stands. A null comes back as the text
    // "NULL", which the tests compare against.
    auto db = store();
    return query(db, "SELECT " + expr + " FROM messages WHERE platform_id = '" + id + "'");
  }
};

TEST_F(MessageActions, ReactAddsTheAppsReactionAndRemoveTakesBackOnlyItsOwn) {
  push("om_q");
  const auto added = run({"react", "om_q", "THUMBSUP", "--json"});
  ASSERT_EQ(added.code, 0) << added.err;
  ASSERT_EQ(reactions().size(), 1u);
  const std::string id = reactions()[0]["reaction_id"];
  EXPECT_EQ(reactions()[0]["operator_type"], "app");
  EXPECT_EQ(reactions()[0]["operator_id"], kAppId);
  // Compared as one string, so the order of the keys and the closing newline are part of what is
  // checked.
  EXPECT_EQ(added.out, R"({"message_id":"om_q","emoji":"THUMBSUP","reaction_id":")" + id +
                           R"(","removed":false})" + "\n");
  // Index 0 is the request that added the reaction, the first one made on this path.
  const auto body = requests("/open-apis/im/v1/messages/om_q/reactions")[0]["body"];
  EXPECT_EQ(body.dump(), R"({"reaction_type":{"emoji_type":"THUMBSUP"}})");

  // Sixty users' reactions of the same type before the app's: the app's own
  // is on the second page of the listing, which must be asked for with the
  // first page's token, encoded.
  for (int i = 0; i < 60; ++i)
    control("POST", "/reactions",
            {{"message_id", "om_q"}, {"emoji_type", "OK"}, {"operator", fmt::format("ou_{}", i)}});
  ASSERT_EQ(run({"react", "om_q", "OK"}).code, 0);
  // The app reacted after the sixty users, so its reaction is the last in the list.
  const std::string own_ok = reactions().back()["reaction_id"];
  const auto removed = run({"react", "--remove", "om_q", "OK"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed OK from om_q (reaction " + own_ok + ")\n");
  int live_users = 0;
  for (const auto& reaction : reactions()) {
    if (reaction["reaction_id"] == own_ok) {
      EXPECT_EQ(reaction["deleted"], true);
    }
    if (reaction["operator_type"] == "user" && reaction["deleted"] == false) ++live_users;
  }
  EXPECT_EQ(live_users, 60);  // nobody else's was touched
  const auto listings = requests("/open-apis/im/v1/messages/om_q/reactions");
  int pages = 0;
  // Adding a reaction uses the same path with another method, so the listings are picked out by
  // GET. They were fetched before the second removal below, whose own listing is therefore not
  // counted.
  for (const auto& listing : listings)
    if (listing["method"] == "GET") ++pages;
  EXPECT_EQ(pages, 2);

  // Nothing of its own left of that type: said, and nothing deleted.
  const auto again = run({"react", "--remove", "om_q", "OK"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "orvex-lark: the app has no OK reaction on om_q to remove\n");
  // Still 1 from the first removal: the failed attempt deleted nothing.
  EXPECT_EQ(counter("reactions_deleted"), 1);
  expect_no_secrets(added.out + added.err + removed.out + again.err, "react's output");
}

// Covers refusals the binary makes by itself and those it passes on from the platform, with the
// full text of each.
TEST_F(MessageActions, ReactRefusalsAreNamed) {
  push("om_q");
  push("om_gone");
  control("POST", "/recall", {{"message_id", "om_gone"}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool reached_platform;
  };
  // A near miss such as THUMBSUPP is stopped locally with a suggestion, while NOSUCHEMOJI, which
  // resembles no known name, is left to the platform to judge. An id containing a slash is refused
  // before it can become part of a request path.
  const Case cases[] = {
      {{"react", "om_q", "THUMBSUPP"},
       "orvex-lark: unknown emoji type \"THUMBSUPP\" — did you mean THUMBSUP?\n",
       false},
      {{"react", "om_q", "thumbsup"},
       "orvex-lark: unknown emoji type \"thumbsup\" — did you mean THUMBSUP?\n",
       false},
      {{"react", "om_q", "THUMBS UP"},
       "orvex-lark: an emoji type is one word of letters and digits, as the platform names it "
       "(OK, THUMBSUP, THANKS, MUSCLE, FINGERHEART, APPLAUSE, FISTBUMP, JIAYI, DONE, SMILE, "
       "BLUSH, LAUGH)\n",
       false},
      {{"react", "om_q/../x", "OK"},
       "orvex-lark: the message \"om_q/../x\": not a message id (om_ followed by letters, digits, "
       "'_' or '-')\n",
       false},
      {{"react", "om_q"},
       "orvex-lark: usage: lark react <message_id> <emoji> [--remove] [--json]\n",
       false},
      {{"react", "om_q", "NOSUCHEMOJI"},
       "orvex-lark: rejected by the platform: the platform does not know the emoji type "
       "\"NOSUCHEMOJI\" (231001): reaction type is invalid.\n",
       true},
      {{"react", "om_none", "OK"},
       "orvex-lark: rejected by the platform: om_none is not a message the app can see, or it "
       "was recalled or deleted (231003): The message is not found, maybe not exist or "
       "deleted.\n",
       true},
      {{"react", "om_gone", "OK"},
       "orvex-lark: rejected by the platform: om_gone is not a message the app can see, or it "
       "was recalled or deleted (231003): The message is not found, maybe not exist or "
       "deleted.\n",
       true},
  };
  for (const auto& c : cases) {
    const auto before = counter("requests");
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The counter must move exactly when the platform is expected to be asked; a local refusal
    // that still sent a request would fail here.
    EXPECT_EQ(counter("requests") > before, c.reached_platform) << r.err;
  }
  // None of the cases, including those that reached the platform, may have added a reaction.
  EXPECT_EQ(counter("reactions"), 0);
}

TEST_F(MessageActions, RecallTakesBackAnOwnMessageAndTheStoreMarksIt) {
  const auto mine = sent();
  const auto r = run({"recall", mine});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recalled " + mine + "\n");
  const auto recalls = control("GET", "/recalls")["recalls"];
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(recalls[0]["message_id"], mine);
  EXPECT_NE(stored(mine, "recalled_at"), "NULL");
  // The body is still shown after the recall, followed by a mark. It is read from the store
  // because a first message also carries the disclosure, so the text is more than "answer".
  EXPECT_EQ(ok({"recent", "--all"}), "→ " + std::string(kAppId) + ": " +
                                         fleet::safe_display(stored(mine, "body")) +
                                         " (recalled)\n");

  const auto json_line = json::parse(ok({"recent", "--all", "--json"}));
  EXPECT_TRUE(json_line["recalled_at"].is_number_integer());
  // A recall is not an edit, so this field stays null.
  EXPECT_EQ(json_line["edited_body"], nullptr);
}

TEST_F(MessageActions, RecallRefusalsAreNamedAndChangeNothing) {
  push("om_theirs");
  const auto mine = sent();
  // This recall must happen while the window is still open; it sets up the "was recalled" case.
  ASSERT_EQ(run({"recall", mine}).code, 0);
  const auto late = sent("late");
  // A window of zero seconds puts messages already sent past their time. The cases for om_theirs
  // and `mine` still expect their own codes, 230026 and 230011, and not the one for lateness.
  control("POST", "/settings", {{"recall_window_s", 0}});
  struct Case {
    std::string id;
    std::string err;
  };
  const Case cases[] = {
      {"om_theirs",
       "orvex-lark: rejected by the platform: om_theirs is not the app's own message; the app "
       "recalls only its own (230026): No permission to recall this message.\n"},
      {mine, "orvex-lark: rejected by the platform: " + mine +
                 " was recalled (230011): The message is recalled.\n"},
      {late, "orvex-lark: rejected by the platform: " + late +
                 " is past the time within which the tenant lets a message be recalled "
                 "(230009): Message can only be recalled within one days.\n"},
      {"om_none",
       "orvex-lark: rejected by the platform: the platform refused the request on om_none "
       "(230001): Your request contains an invalid request parameter, ext=invalid message_id. "
       "— is it a message id the app can see?\n"},
  };
  for (const auto& c : cases) {
    const auto r = run({"recall", c.id});
    EXPECT_EQ(r.code, 1) << c.id;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A refused recall must leave the row unmarked, or `recent` would show the message as recalled.
  EXPECT_EQ(stored(late, "recalled_at"), "NULL");
  // The one counted is the successful recall from the setup.
  EXPECT_EQ(counter("recalls"), 1);
}

// Edits one message twice, from an argument and from standard input, and then a second message
// that never had the disclosure.
TEST_F(MessageActions, EditChangesAnOwnMessageAndRecentShowsTheNewText) {
  const auto mine = sent("first words");
  // The first send to a new contact carried the disclosure: the edit keeps it.
  ASSERT_TRUE(stored(mine, "body").starts_with(fleet::disclosure_block()));
  const auto r = run({"edit", mine, "better words"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "edited " + mine + "\n");
  // The user types just the new words; the block in front must be put back by the edit.
  const std::string now = fleet::disclosure_block() + "better words";
  auto edits = control("GET", "/edits")["edits"];
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["text"], now);
  EXPECT_EQ(edits[0]["msg_type"], "text");
  // The new text is kept in its own column beside the sent body.
  EXPECT_EQ(stored(mine, "edited_body"), now);

  // From standard input, as markdown.
  const auto piped = testkit::run_orvex({"edit", mine, "-", "--markdown"}, env_, "**best**\n");
  ASSERT_EQ(piped.code, 0) << piped.err;
  edits = control("GET", "/edits")["edits"];
  // Index 1 is the second edit. Markdown changes the message type from text to post, and the
  // disclosure must survive that as well.
  EXPECT_EQ(edits[1]["msg_type"], "post");
  EXPECT_EQ(edits[1]["text"], fleet::disclosure_block() + "**best**");

  const auto shown = ok({"recent", "--all"});
  EXPECT_EQ(shown, "→ " + std::string(kAppId) + ": " +
                       fleet::safe_display(fleet::disclosure_block() + "**best**") + " (edited)\n");
  const auto line = json::parse(ok({"recent", "--all", "--json"}));
  // After two edits, `body` still holds the text as first sent, and `edited_body` holds the latest
  // edit, not the one in between.
  EXPECT_EQ(line["body"], fleet::disclosure_block() + "first words");
  EXPECT_EQ(line["edited_body"], fleet::disclosure_block() + "**best**");

  // A message without the disclosure gets none.
  const auto second = sent("plain");
  ASSERT_FALSE(stored(second, "body").starts_with(fleet::disclosure_block()));
  ASSERT_EQ(run({"edit", second, "plainer"}).code, 0);
  EXPECT_EQ(control("GET", "/edits")["edits"].back()["text"], "plainer");
}

// The setup prepares one message for each kind of refusal: `mine` with its edits used up, `gone`
// recalled, and `fresh` untouched.
TEST_F(MessageActions, EditRefusalsAreNamed) {
  push("om_theirs");
  const auto mine = sent();
  // Twenty edits, v0 to v19, use up the allowance, so the "one more" case is the twenty-first.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(run({"edit", mine, fmt::format("v{}", i)}).code, 0) << i;
  const auto gone = sent("gone");
  ASSERT_EQ(run({"recall", gone}).code, 0);
  const auto fresh = sent("fresh");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
    bool reached_platform;
  };
  // The oversized text has 150000 bytes, as many as the whole request may have, so anything added
  // around it goes over the limit. Input of a space and a newline counts as empty. An empty
  // argument gets a different message, which points to recall.
  const Case cases[] = {
      {{"edit", mine, "one more"},
       "",
       "orvex-lark: rejected by the platform: " + mine +
           " has been edited as often as the platform allows (20 times) (230072): The message "
           "has reached the number of times it can be edited.\n",
       true},
      {{"edit", gone, "x"},
       "",
       "orvex-lark: rejected by the platform: " + gone +
           " was recalled (230011): The message is recalled.\n",
       true},
      {{"edit", "om_theirs", "x"},
       "",
       "orvex-lark: rejected by the platform: om_theirs is not the app's own message; the app "
       "edits only its own (230026): No permission to edit this message.\n",
       true},
      {{"edit", fresh, "-"},
       std::string(150'000, 'x'),
       "orvex-lark: the new text is over the platform's limit for one text message (150000 "
       "bytes for the whole request); an edit cannot go as parts; nothing edited\n",
       false},
      {{"edit", fresh, "-"}, " \n", "orvex-lark: standard input is empty; nothing edited\n", false},
      {{"edit", fresh, ""},
       "",
       "orvex-lark: the new text is empty; nothing edited (recall removes a message)\n",
       false},
      {{"edit", "msg-1", "x"},
       "",
       "orvex-lark: the message \"msg-1\": not a message id (om_ followed by letters, digits, '_' "
       "or '-')\n",
       false},
  };
  for (const auto& c : cases) {
    const auto before = counter("requests");
    // Calls the runner directly because some cases need text on standard input.
    const auto r = testkit::run_orvex(c.args, env_, c.input);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(counter("requests") > before, c.reached_platform) << r.err;
  }
  // The refused edits of `fresh` must leave no trace in the store, although its text was read and
  // examined.
  EXPECT_EQ(stored(fresh, "edited_body"), "NULL");
  // Closed only after the table, since with a window of zero the earlier platform cases could be
  // refused for lateness instead.
  control("POST", "/settings", {{"edit_window_s", 0}});
  const auto late = run({"edit", fresh, "late"});
  EXPECT_EQ(late.err, "orvex-lark: rejected by the platform: " + fresh +
                          " is past the time within which the tenant lets a message be edited "
                          "(230031): The message can no longer be edited.\n");
}

// The rate limit is waited out as for a send, each verb alike.
TEST_F(MessageActions, EachVerbWaitsOutTheRateLimit) {
  push("om_q");
  const auto mine = sent();
  // The recall comes last because a recalled message can no longer be edited, and the edit uses
  // the same one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> verbs = {
      {"reaction", {"react", "om_q", "DONE"}},
      {"edit", {"edit", mine, "again"}},
      {"recall", {"recall", mine}},
  };
  for (const auto& [endpoint, args] : verbs) {
    // One scripted 429 is served to the named endpoint, with a reset header of 1 second; the retry
    // then meets the normal behaviour.
    control("POST", "/script",
            {{"endpoint", endpoint},
             {"times", 1},
             {"status", 429},
             {"code", 99991400},
             {"msg", "request trigger frequency limit"},
             {"headers", {{"x-ogw-ratelimit-reset", "1"}}}});
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << endpoint << ": " << r.err;
    // The wait comes from the header, so "1s" shows it was read. Comparing the whole of standard
    // error also proves there was a single retry.
    EXPECT_EQ(r.err, "rate-limited by the platform; retrying in 1s\n") << endpoint;
  }
  // One of each: the limited attempt took no effect, and the retry did not act twice.
  EXPECT_EQ(counter("reactions"), 1);
  EXPECT_EQ(counter("edits"), 1);
  EXPECT_EQ(counter("recalls"), 1);
}

}  // namespace
}  // namespace cli
