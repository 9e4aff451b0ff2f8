// What listen records besides messages, and ask: the real binary against the
// stand-in, each kind of event pushed at the platform's side and read back
// from `inbox --events`, and a question on a card answered by a click.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "store/events.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testkit::eventually;
using namespace std::chrono_literals;

constexpr const char* kAllow =
    R"({"senders":{"ou_own":{"role":"owner","name":"Ada"},"ou_own2":{"role":"owner"},)"
    R"("ou_tru":{"role":"trusted"},"ou_con":{"role":"contact"}}})";

// Expects one JSON value on each line; a blank line in between would make parse throw. A final
// newline adds no entry: for "{}\n" the newline is at 2, start becomes 3, which is the size, and
// the loop ends.
std::vector<ordered_json> json_lines(const std::string& text) {
  std::vector<ordered_json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(ordered_json::parse(text.substr(start, end - start)));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class ListenEvents : public testkit::Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    write_allow(kAllow);
  }
  // Runs after a failed assertion too, so no listener outlives its test. Tests that never start
  // one leave listen_ null. The wait after the kill is bounded.
  void TearDown() override {
    if (listen_) {
      listen_->signal(SIGKILL);
      listen_->wait(5s);
    }
  }

  void start_listen() {
    listen_ = testkit::start_orvex({"listen"}, env_, dir_ / "listen");
    ASSERT_TRUE(listen_->started());
    ASSERT_TRUE(wait_for("ws_connections=1")) << listen_->err();
  }

  void push_message(const std::string& sender, const std::string& id, const std::string& text) {
    control("POST", "/push/message",
            {{"text", text}, {"sender", sender}, {"message_id", id}, {"chat_id", "oc_team"}});
  }

  // Pushes an event of `type`; `extra` adds push options (lose_acks, …).
  void push_event(const std::string& id, const std::string& type, const json& event,
                  const json& extra = json::object()) {
    json body = {{"event_type", type}, {"event", event}, {"event_id", id}};
    // Options go beside the event, not inside it, and replace a key of the same name in the
    // request.
    body.update(extra);
    control("POST", "/push/event", body);
  }

  // The stand-in's record of every event pushed so far.
  json events() const {
    const auto answer = control("GET", "/events");
    // Goes through text so that the result is a plain json, whatever JSON type control() returns.
    return json::parse(answer["events"].dump());
  }

  // Counts pushed messages as well as other events, so the totals awaited by the tests include
  // both.
  int acked_events() const {
    int acked = 0;
    for (const auto& event : events())
      acked += event["acked"].get<bool>() ? 1 : 0;
    return acked;
  }

  // The lines `inbox --events` would print now, without claiming them.
  std::vector<ordered_json> peek_events() {
    // Peeking claims nothing, so a test can call this repeatedly and see the same lines.
    // `--all-roles` keeps contacts in the result.
    return json_lines(ok({"inbox", "--events", "--json", "--all-roles", "--peek"}));
  }

  std::string stored_count(const std::string& table) {
    auto db = store();
    return query(db, "SELECT count(*) FROM " + table);
  }

  std::unique_ptr<testkit::Background> listen_;
};

// The actor is the open_id inside the user_id object; the other two ids are filler that must not
// show up as the sender.
json reaction(const std::string& message, const std::string& emoji, const std::string& who) {
  return {{"message_id", message},
          {"reaction_type", {{"emoji_type", emoji}}},
          {"operator_type", "user"},
          {"user_id", {{"open_id", who}, {"union_id", "on_x"}, {"user_id", "u_x"}}},
          {"action_time", "1765780100000"}};
}

// Serves both for the bot being added and for it being removed: the payload has the same shape,
// and operator_id is the person who did it.
json member_event(const std::string& chat, const std::string& who) {
  return {{"chat_id", chat},
          {"operator_id", {{"open_id", who}, {"union_id", "on_x"}, {"user_id", "u_x"}}},
          {"external", false},
          {"operator_tenant_key", "t"},
          {"name", "Team"}};
}

// Every kind, pushed in one order between two messages, comes out of
// `inbox --events` once, in that order, labelled with its actor's tier; the
// app's own reaction and an event of another type are acknowledged and
// never shown.
TEST_F(ListenEvents, EachKindOfEventReachesInboxOnceInArrivalOrder) {
  start_listen();
  push_message("ou_own", "om_m1", "deploy it");
  push_event("ev_recall", "im.message.recalled_v1",
             {{"message_id", "om_m1"},
              {"chat_id", "oc_team"},
              {"recall_time", "1765780090000"},
              {"recall_type", "message_owner"}});
  push_event("ev_react", "im.message.reaction.created_v1",
             reaction("om_m1", "THUMBSDOWN", "ou_tru"));
  push_event("ev_unreact", "im.message.reaction.deleted_v1",
             reaction("om_m1", "THUMBSDOWN", "ou_tru"));
  push_event("ev_own_react", "im.message.reaction.created_v1",
             {{"message_id", "om_m1"},
              {"reaction_type", {{"emoji_type", "OK"}}},
              {"operator_type", "app"},
              {"app_id", kAppId},
              {"action_time", "1765780100000"}});
  push_event("ev_other", "im.chat.updated_v1", {{"chat_id", "oc_team"}});
  // Pushed between events so that the order check covers messages and events merged into one list,
  // not one kind after the other.
  push_message("ou_tru", "om_m2", "second");
  push_event("ev_added", "im.chat.member.bot.added_v1", member_event("oc_new", "ou_own"));
  push_event("ev_deleted", "im.chat.member.bot.deleted_v1", member_event("oc_new", "ou_own"));
  push_event("ev_opened", "im.chat.access_event.bot_p2p_chat_entered_v1",
             {{"chat_id", "oc_p2p"},
              {"operator_id", {{"open_id", "ou_con"}, {"union_id", "on_x"}, {"user_id", "u_x"}}},
              {"last_message_id", ""},
              {"last_message_create_time", ""}});
  // Ten pushes: two messages and eight events. The two events that are not shown must be
  // acknowledged as well, or this wait runs out.
  ASSERT_TRUE(eventually([&] { return acked_events() == 10; })) << listen_->err();

  const auto lines = json_lines(ok({"inbox", "--events", "--json", "--all-roles"}));
  struct Expected {
    std::string kind, id_or_body, from, role;
  };
  // Eight of the ten pushes. The recall payload names no person, so its expected actor, ou_own, is
  // the sender of the recalled message om_m1.
  const std::vector<Expected> expected = {
      {"message", "deploy it", "ou_own", "owner"},
      {"recall", "ev_recall", "ou_own", "owner"},
      {"reaction", "ev_react", "ou_tru", "trusted"},
      {"reaction_removed", "ev_unreact", "ou_tru", "trusted"},
      {"message", "second", "ou_tru", "trusted"},
      {"joined", "ev_added", "ou_own", "owner"},
      {"left", "ev_deleted", "ou_own", "owner"},
      {"opened", "ev_opened", "ou_con", "contact"},
  };
  ASSERT_EQ(lines.size(), expected.size()) << ok({"inbox", "--events", "--peek", "--all-roles"});
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& line = lines[i];
    const auto& want = expected[i];
    // A message line has no `event` key, which is how a reader of the JSON tells the two apart.
    if (want.kind == "message") {
      EXPECT_FALSE(line.contains("event"));
      EXPECT_EQ(line["body"], want.id_or_body);
    } else {
      EXPECT_EQ(line["event"], want.kind);
      EXPECT_EQ(line["id"], want.id_or_body);
    }
    EXPECT_EQ(line["from"], want.from);
    EXPECT_EQ(line["role"], want.role);
    // Two separate permissions: owner and trusted may inject, but just the owner may command the
    // fleet.
    EXPECT_EQ(line["may_inject"], want.role == "owner" || want.role == "trusted");
    EXPECT_EQ(line["may_command_fleet"], want.role == "owner");
  }
  EXPECT_EQ(lines[1]["message"], "om_m1");
  EXPECT_EQ(lines[1]["recall_type"], "message_owner");
  // The pushed recall_time is a string in milliseconds, 1765780090000; the output is in whole
  // seconds.
  EXPECT_EQ(lines[1]["at"], 1765780090);
  EXPECT_EQ(lines[2]["emoji"], "THUMBSDOWN");
  EXPECT_EQ(lines[2]["message"], "om_m1");
  EXPECT_EQ(lines[5]["chat"], "oc_new");
  EXPECT_EQ(lines[5]["chat_name"], "Team");
  EXPECT_EQ(lines[7]["chat"], "oc_p2p");

  // Claimed: nothing again, with or without --events.
  EXPECT_EQ(ok({"inbox", "--events", "--json", "--all-roles"}), "");
  // Without --all-roles, the contact's event is claimed but never shown.
  push_event("ev_opened2", "im.chat.access_event.bot_p2p_chat_entered_v1",
             {{"chat_id", "oc_p2p2"}, {"operator_id", {{"open_id", "ou_con"}}}});
  push_event("ev_react2", "im.message.reaction.created_v1", reaction("om_m2", "OK", "ou_own"));
  ASSERT_TRUE(eventually([&] { return acked_events() == 12; })) << listen_->err();
  EXPECT_EQ(ok({"inbox", "--events"}), "[owner] reaction ou_own on om_m2: OK\n");
  // Empty even with `--all-roles`: the previous read had claimed the contact's event although it
  // did not print it.
  EXPECT_EQ(ok({"inbox", "--events", "--all-roles"}), "");

  // The recalled message stays, marked.
  EXPECT_EQ(ok({"recent", "1", "--all"}).find("deploy it"), std::string::npos);
  // `recent 1` above reaches just the newest message, "second"; a window of five takes in the
  // recalled one.
  const auto recent = ok({"recent", "5", "--all"});
  EXPECT_NE(recent.find("deploy it (recalled)"), std::string::npos) << recent;
  // Six from the first round and two from the second. The app's own reaction and the chat update
  // left no row.
  EXPECT_EQ(stored_count("events"), "8");
}

// An event delivered again (its acknowledgement lost on the way) is stored
// once; and no event is acknowledged before the store has it.
TEST_F(ListenEvents, EachEventOnceUnderRedeliveryAndAcknowledgedOnlyAfterItsCommit) {
  control("POST", "/settings", {{"redeliver_after_ms", 300}, {"redeliver_limit", 100}});
  start_listen();
  push_message("ou_own", "om_x", "to be recalled");
  ASSERT_TRUE(eventually([&] { return acked_events() == 1; })) << listen_->err();
  ok({"inbox"});  // the message is claimed; only events remain
  const json twice = {{"lose_acks", 1}};
  push_event("ev_1", "im.message.recalled_v1",
             {{"message_id", "om_x"}, {"chat_id", "oc_team"}, {"recall_type", "message_owner"}},
             twice);
  push_event("ev_2", "im.message.reaction.created_v1", reaction("om_x", "OK", "ou_own"), twice);
  push_event("ev_3", "im.message.reaction.deleted_v1", reaction("om_x", "OK", "ou_own"), twice);
  push_event("ev_4", "im.chat.member.bot.added_v1", member_event("oc_a", "ou_own"), twice);
  push_event("ev_5", "im.chat.member.bot.deleted_v1", member_event("oc_a", "ou_own"), twice);
  push_event("ev_6", "im.chat.access_event.bot_p2p_chat_entered_v1",
             {{"chat_id", "oc_p"}, {"operator_id", {{"open_id", "ou_own"}}}}, twice);
  // One message and six events.
  ASSERT_TRUE(eventually([&] { return acked_events() == 7; })) << listen_->err();
  for (const auto& event : events()) {
    // The check passes over the message, which was pushed without lose_acks and so has no second
    // delivery to show.
    if (event.contains("payload_text")) {
      EXPECT_EQ(event["deliveries"], 2) << event.dump();
    }
  }
  const auto once = peek_events();
  ASSERT_EQ(once.size(), 6u);
  // Redelivery must not change the order either: index 0 is ev_1 and index 5 is ev_6.
  for (std::size_t i = 0; i < once.size(); ++i)
    EXPECT_EQ(once[i]["id"], "ev_" + std::to_string(i + 1));
  EXPECT_EQ(stored_count("events"), "6");

  // A second connection holds the write lock, so listen can receive the next event but cannot
  // commit it.
  auto blocker = store();
  ASSERT_TRUE(blocker.execute("BEGIN EXCLUSIVE").ok());
  const auto redelivered = counter("redeliveries");
  push_event("ev_locked", "im.chat.member.bot.added_v1", member_event("oc_l", "ou_own"));
  ASSERT_TRUE(wait_for(fmt::format("redeliveries={}", redelivered + 3), 10000));
  EXPECT_EQ(acked_events(), 7) << "acknowledged while the store was locked";
  ASSERT_TRUE(blocker.execute("COMMIT").ok());
  // With the lock gone, a delivery can be stored and acknowledged. The several deliveries of
  // ev_locked end up as one row, which takes the count from six to seven.
  ASSERT_TRUE(eventually([&] { return acked_events() == 8; })) << listen_->err();
  EXPECT_EQ(stored_count("events"), "7");
  EXPECT_EQ(peek_events().size(), 7u);
}

class ListenAnswers : public ListenEvents {
 protected:
  // Asks the owner; the card's message id.
  std::string ask(const std::vector<std::string>& options = {"Approve", "Reject"}) {
    std::vector<std::string> args = {"ask", "ou_own", "**Deploy** to production?"};
    for (const auto& option : options) {
      args.push_back("--option");
      args.push_back(option);
    }
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto& out = r.out;
    EXPECT_TRUE(out.starts_with("om_") && out.ends_with("\n")) << out;
    // Drops the trailing newline. The checks above are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    return out.substr(0, out.size() - 1);
  }

  // The card the app sent as message `id`.
  json card(const std::string& id) const {
    const auto answer = control("GET", "/messages");
    for (const auto& message : answer["messages"]) {
      if (message["message_id"] == id) {
        EXPECT_EQ(message["msg_type"], "interactive");
        // The content field is itself JSON held in a string, hence the second parse.
        return json::parse(message["content"].get<std::string>());
      }
    }
    ADD_FAILURE() << "no card " << id;
    return json();
  }

  // The value of the card's button `index`.
  json button_value(const std::string& id, std::size_t index) const {
    const auto c = card(id);
    // Element 0 is the question text, so the button of option 0 is element 1.
    return c["body"]["elements"][index + 1]["behaviors"][0]["value"];
  }

  // Clicks and waits for the callback's answer, which it returns.
  json click(const std::string& who, const std::string& card_id, const json& value,
             const json& extra = json::object()) {
    json body = {{"operator", who}, {"message_id", card_id}, {"value", value}};
    body.update(extra);
    const auto pushed = control("POST", "/push/card_action", body);
    // The push answers with the number of its record, and the poll below asks for that record
    // alone, so earlier clicks cannot be mistaken for this one.
    const int event = pushed["event"].get<int>();
    json record;
    EXPECT_TRUE(eventually([&] {
      const auto answer = control("GET", fmt::format("/events?from={}&to={}", event, event));
      record = json::parse(answer["events"][0].dump());
      // When a test has the first acknowledgement discarded, this turns true after a later
      // delivery, so click() returns with the redelivery already handled.
      return record["acked"].get<bool>();
    })) << listen_->err();
    return record["response"];
  }

  std::string answer_of(const std::string& card_id) {
    auto db = store();
    // In SQL a concatenation with a NULL part is NULL as a whole, so an unanswered question reads
    // as "NULL" instead of a partly filled string.
    return query(db,
                 "SELECT answer || ' ' || answered_by || ' ' || answered_role FROM questions "
                 "WHERE message_id = '" +
                     card_id + "'");
  }
};

TEST_F(ListenAnswers, TheCardIsInteractiveJsonWithOneButtonAnOptionAndSharedUpdates) {
  const std::string first = ask({"Approve", "Reject", "Later"});
  // The first message into the conversation in a day, as with send.
  EXPECT_EQ(card(first)["body"]["elements"][0]["content"],
            "[This conversation includes an AI assistant operated by Kestrova; messages may be "
            "written or drafted by AI.]\n\n**Deploy** to production?");
  // The second card is the one examined: it follows the first contact within the day, so its text
  // carries no disclosure.
  const std::string id = ask({"Approve", "Reject", "Later"});
  const auto c = card(id);
  EXPECT_EQ(c["schema"], "2.0");
  EXPECT_EQ(c["config"]["update_multi"], true);
  const auto& elements = c["body"]["elements"];
  // One text element and three buttons.
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[0]["tag"], "markdown");
  EXPECT_EQ(elements[0]["content"], "**Deploy** to production?");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(elements[i + 1]["tag"], "button");
    EXPECT_EQ(elements[i + 1]["behaviors"][0]["type"], "callback");
  }
  EXPECT_EQ(elements[2]["text"]["content"], "Reject");
  // A question is recorded like any other own send, so `recent --all` shows it; listen is not
  // running in this test.
  const auto recent = ok({"recent", "1", "--all"});
  EXPECT_NE(recent.find("**Deploy** to production?"), std::string::npos) << recent;
}

TEST_F(ListenAnswers, AnOwnersClickIsTheAnswerAndAskWaitPrintsIt) {
  start_listen();
  auto waiting = testkit::start_orvex({"ask", "ou_own", "Deploy?", "--option", "Approve",
                                       "--option", "Reject", "--wait", "20", "--json"},
                                      env_, dir_ / "ask");
  std::string id;
  // `ask --wait` prints the id before it starts waiting. The loop needs a complete first line,
  // because output read too early might hold half of the JSON.
  ASSERT_TRUE(eventually([&] {
    const auto out = waiting->out();
    if (out.find('\n') == std::string::npos) return false;
    id = json::parse(out.substr(0, out.find('\n')))["id"].get<std::string>();
    return true;
  })) << waiting->err();
  const auto response = click("ou_own", id, button_value(id, 0));
  EXPECT_EQ(response["toast"]["type"], "success");
  EXPECT_EQ(response["toast"]["content"], "Answer recorded: Approve");
  ASSERT_EQ(response["card"]["type"], "raw") << response.dump();
  const auto& shown = response["card"]["data"]["body"]["elements"];
  EXPECT_EQ(shown[1]["disabled"], true);
  EXPECT_EQ(shown[2]["disabled"], true);
  // Without its callback, an answered button has nothing left to send, besides being shown as
  // disabled.
  EXPECT_FALSE(shown[1].contains("behaviors"));
  // Ada is the name given for ou_own in the allowlist; the click itself carries just the id.
  EXPECT_NE(shown.back()["content"].get<std::string>().find("Approve** — chosen by Ada"),
            std::string::npos)
      << shown.dump();

  ASSERT_EQ(waiting->wait(10s), 0) << waiting->err();
  // Two JSON lines: the id printed at once, then the answer when the click arrives.
  EXPECT_EQ(waiting->out(), "{\"id\":\"" + id + "\"}\n" +
                                R"({"answer":"Approve","by":"ou_own","role":"owner"})" + "\n");
  EXPECT_EQ(waiting->err(), "disclosure prepended (first contact in 24h)\n");
  // The waiting `ask` read the answer without claiming it, so the inbox still has it.
  const auto lines = peek_events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "answer");
  EXPECT_EQ(lines[0]["message"], id);
  EXPECT_EQ(lines[0]["answer"], "Approve");
  EXPECT_EQ(lines[0]["taken"], true);
  EXPECT_EQ(lines[0]["role"], "owner");
}

// Clicks that are not the answer get a toast and change nothing: a sender
// who may not command the fleet, a button value from another card, a value
// made up.
TEST_F(ListenAnswers, AClickThatMayNotAnswerIsRefusedWithAToastAndNotTaken) {
  start_listen();
  const std::string id = ask();
  // A second open question, whose button value is genuine but belongs to another card.
  const std::string other = ask();
  struct Case {
    std::string who;
    json value;
    std::string toast;
  };
  // The first three rows fail on the sender's role, the stranger having none. The last three come
  // from an owner and fail on the value: another card's question, an unknown question, and option
  // 7 where just 0 and 1 exist.
  const std::vector<Case> cases = {
      {"ou_con", button_value(id, 0), "You may not answer this"},
      {"ou_tru", button_value(id, 0), "You may not answer this"},
      {"ou_stranger", button_value(id, 1), "You may not answer this"},
      {"ou_own", button_value(other, 0), "This question cannot be answered here"},
      {"ou_own", {{"question", "made-up"}, {"option", 0}}, "This question cannot be answered here"},
      {"ou_own",
       {{"question", button_value(id, 0)["question"]}, {"option", 7}},
       "This question cannot be answered here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.value.dump());
    const auto response = click(c.who, id, c.value);
    EXPECT_EQ(response["toast"]["content"], c.toast);
    EXPECT_EQ(response["toast"]["type"], "error");
    EXPECT_FALSE(response.contains("card"));
    // Checked after each click, so the failing row is the one named in the trace.
    EXPECT_EQ(answer_of(id), "NULL");
  }
  const auto lines = peek_events();
  ASSERT_EQ(lines.size(), 5u);  // the stranger is on no list: recorded, never shown
  EXPECT_EQ(lines[0]["role"], "contact");
  EXPECT_EQ(lines[0]["answer"], "Approve");
  // The event keeps what was clicked even when it was refused; `taken` is what separates an
  // attempt from an answer.
  EXPECT_EQ(lines[0]["taken"], false);
  EXPECT_EQ(lines[1]["role"], "trusted");
  // All six refused clicks are stored, the stranger's included.
  EXPECT_EQ(stored_count("events"), "6");
  // The owner's own click still counts afterwards.
  EXPECT_EQ(click("ou_own", id, button_value(id, 1))["toast"]["content"],
            "Answer recorded: Reject");
  EXPECT_EQ(answer_of(id), "Reject ou_own owner");
}

// Only the first valid answer counts, also when the first click is
// delivered again.
TEST_F(ListenAnswers, TheFirstValidAnswerWins) {
  control("POST", "/settings", {{"redeliver_after_ms", 300}, {"redeliver_limit", 100}});
  start_listen();
  const std::string id = ask();
  // The loser of the race in this test is the named owner; the first click comes from the other
  // owner and is delivered twice.
  const auto first = click("ou_own2", id, button_value(id, 1), {{"lose_acks", 1}});
  // The repeat of the winning click is not treated as a late second answer, which would say
  // "Already answered".
  EXPECT_EQ(first["toast"]["content"], "Answer recorded: Reject");
  EXPECT_EQ(events().back()["deliveries"], 2);
  const auto second = click("ou_own", id, button_value(id, 0));
  EXPECT_EQ(second["toast"]["content"], "Already answered: Reject");
  // ou_own2 has no name in the allowlist, so the card shows the id, with its underscore escaped
  // because the text is markdown. The late clicker gets a card with the winning answer.
  EXPECT_EQ(second["card"]["data"]["body"]["elements"].back()["content"],
            "**Reject** — chosen by ou\\_own2");
  EXPECT_EQ(answer_of(id), "Reject ou_own2 owner");
  const auto lines = peek_events();
  // Two clicks, two events: the redelivered one added no third.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["from"], "ou_own2");
  EXPECT_EQ(lines[0]["taken"], true);
  EXPECT_EQ(lines[1]["from"], "ou_own");
  EXPECT_EQ(lines[1]["taken"], false);
  // A new question starts unanswered; the answer recorded above does not end its wait, which runs
  // out with status 2.
  const auto waited = run({"ask", "ou_own", "again?", "--option", "Yes", "--wait", "1"});
  EXPECT_EQ(waited.code, 2);
}

TEST_F(ListenAnswers, WaitRunsOutWithItsOwnStatusAndSaysListenIsNotRunning) {
  const auto r = run({"ask", "ou_own", "Deploy?", "--option", "Approve", "--wait", "1"});
  // Status 2 means that the question was sent but not answered in time, as opposed to 1 for a
  // failure. The card's id is still printed, so a caller can refer to it later.
  EXPECT_EQ(r.code, 2) << r.err;
  ASSERT_TRUE(r.out.starts_with("om_")) << r.out;
  EXPECT_NE(r.err.find("listen is not running: no answer can be recorded until it runs"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("no answer to " + r.out.substr(0, r.out.size() - 1) + " within 1s"),
            std::string::npos)
      << r.err;
}

TEST_F(ListenAnswers, BadArgumentsSendNothing) {
  // In order: no option, an empty option, the same option twice, a blank question, a wait of zero,
  // and a reply target that is no message id.
  const std::vector<std::vector<std::string>> cases = {
      {"ask", "ou_own", "q"},
      {"ask", "ou_own", "q", "--option", ""},
      {"ask", "ou_own", "q", "--option", "A", "--option", "A"},
      {"ask", "ou_own", " ", "--option", "A"},
      {"ask", "ou_own", "q", "--option", "A", "--wait", "0"},
      {"ask", "ou_own", "q", "--option", "A", "--reply-to", "../x"},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(control("GET", "/messages")["messages"].size(), 0u);
}

// A store the release before events made: upgraded in place on first use,
// and `inbox` without --events prints exactly what that release printed
// (captured from its binary), also once events are stored beside.
class InboxBeforeEvents : public testkit::Fleet {
 protected:
  void SetUp() override {
    dir_.write("fleet/config/lark-allow.json", testkit::read_text(testdata() / "allow.json"));
    // SQLite creates a missing database file but not the directories above it.
    std::filesystem::create_directories(store_file().parent_path());
    // Opened directly and not through store(), which would upgrade the schema; the fixture has to
    // stay at its old version until a test uses it.
    auto db = store::Connection::open(store_file());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute(testkit::read_text(testdata() / "schema3_store.sql")).ok());
  }
  static std::filesystem::path testdata() { return ORVEX_CLI_TESTDATA; }
  std::string fixture(const char* name) { return testkit::read_text(testdata() / name); }
};

TEST_F(InboxBeforeEvents, AStoreOfThePreviousReleaseIsUpgradedInPlace) {
  {
    auto db = store::Connection::open(store_file());
    ASSERT_TRUE(db.ok());
    // Confirms the starting point; without it the version check after the run would pass on a
    // store that was new all along.
    EXPECT_EQ(query(*db, "PRAGMA user_version"), "3");
  }
  // Even a read that claims nothing performs the upgrade.
  EXPECT_EQ(ok({"inbox", "--peek"}), fixture("inbox_before_events.text"));
  auto db = store::Connection::open(store_file());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(query(*db, "PRAGMA user_version"), "5");
  // The rows survive the upgrade, and the tables for events and questions appear empty beside
  // them.
  EXPECT_EQ(query(*db, "SELECT count(*) FROM messages"), "7");
  EXPECT_EQ(query(*db, "SELECT count(*) FROM events"), "0");
  EXPECT_EQ(query(*db, "SELECT count(*) FROM questions"), "0");
  EXPECT_EQ(query(*db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'chat_id'"),
            "1");
  EXPECT_EQ(query(*db, "SELECT attachments FROM messages WHERE platform_id = 'om_a3'"),
            R"([{"kind":"file","key":"file_v3_1","name":"trace.log"}])");
}

TEST_F(InboxBeforeEvents, WithoutEventsInboxIsByteForByteWhatItWas) {
  {
    auto db = store();  // upgraded, then events stored between the messages
    // The fields are given by position, so a change in their order in channel::Event has to be
    // followed here.
    channel::Event event{"ev_1",       "reaction", "ou_owner",   "om_a1",
                         std::nullopt, "OK",       std::nullopt, 1765780005};
    ASSERT_TRUE(store::store_event(db, event, std::nullopt).ok());
    // The two events differ in their id alone. Both must be kept, which is why the same line is
    // expected twice at the end.
    event.id = "ev_2";
    ASSERT_TRUE(store::store_event(db, event, std::nullopt).ok());
  }
  // The three peeks come first because they leave the messages unclaimed; the plain read after
  // them claims the messages and must still print the same bytes.
  EXPECT_EQ(ok({"inbox", "--peek"}), fixture("inbox_before_events.text"));
  EXPECT_EQ(ok({"inbox", "--peek", "--all-roles"}), fixture("inbox_before_events_all.text"));
  EXPECT_EQ(ok({"inbox", "--peek", "--json", "--all-roles"}), fixture("inbox_before_events.json"));
  EXPECT_EQ(ok({"inbox", "--json", "--all-roles"}), fixture("inbox_before_events.json"));
  // The events were left for a later --events.
  EXPECT_EQ(ok({"inbox", "--events"}),
            "[owner] reaction ou_owner on om_a1: OK\n[owner] reaction ou_owner on om_a1: OK\n");
}

}  // namespace
}  // namespace cli
