// The send verb against the stand-in, over real TLS, with a real store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fleet/disclosure.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using testkit::Platform;

using nlohmann::ordered_json;

// Kept as a std::string so that expected texts can be built with +. A first message to a contact
// reads as this text, a blank line, then the caller's words.
const std::string kDisclosure(fleet::kDisclosure);

class Send : public Platform {
 protected:
  // Needs at least one posted message, since back() on an empty array is undefined. Callers
  // therefore assert a zero exit code first.
  ordered_json last_message() const { return control("GET", "/messages")["messages"].back(); }
};

TEST_F(Send, AddressesEachRecipientKindAsThePlatformExpects) {
  struct Case {
    std::string to, receive_id_type;
  };
  // The prefix decides the type, with its underscore and in lower case: a bare "oc_" is still a
  // chat, while "oc" and "OU_a1" fall through to user_id.
  const Case cases[] = {
      {"ou_a1", "open_id"},  {"oc_team", "chat_id"},       {"oc_", "chat_id"},
      {"on_u1", "union_id"}, {"ann@example.com", "email"}, {"OU_a1", "user_id"},
      {"oc", "user_id"},     {"staff42", "user_id"},
  };
  for (const auto& c : cases) {
    const auto r = run({"send", c.to, "hello"});
    ASSERT_EQ(r.code, 0) << c.to << ": " << r.err;
    const auto sent = last_message();
    EXPECT_EQ(sent["receive_id_type"], c.receive_id_type) << c.to;
    EXPECT_EQ(sent["receive_id"], c.to);
    // Each recipient here is a new contact, yet the output is this one line: the note about the
    // disclosure goes to standard error.
    EXPECT_EQ(r.out, "delivered " + sent["message_id"].get<std::string>() + "\n");
  }
}

TEST_F(Send, PostsTheExactBodyWithOneTokenAndOneHandshake) {
  const auto r = run({"send", "ou_a1", "say \"hi\" \\ there"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The token request and the message share one connection.
  EXPECT_EQ(counter("tls_handshakes"), 1);

  const auto tokens = requests("/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["body"].dump(),
            R"({"app_id":"cli_e2e0a7b3c9d2f001","app_secret":"SeCrEt-e2e-7f3a9c"})");
  // This request fetches the token, so it has none to present yet.
  EXPECT_FALSE(tokens[0]["headers"].contains("authorization"));

  const auto sends = requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  const auto& send = sends[0];
  EXPECT_EQ(send["query"], "receive_id_type=open_id");
  EXPECT_EQ(send["headers"]["authorization"],
            "Bearer " + tokens[0]["answer"]["tenant_access_token"].get<std::string>());
  EXPECT_EQ(send["headers"]["content-type"], "application/json");
  // "content" is JSON text inside JSON: the quote reaches the wire escaped twice.
  const ordered_json inner{{"text", kDisclosure + "\n\nsay \"hi\" \\ there"}};
  // Every send carries a fresh uuid, so that a retry can never post twice.
  const std::string uuid = send["body"].value("uuid", "");
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 36u) << uuid;
  // The uuid is random, so it is copied from the request itself; every other field is pinned.
  const ordered_json body{
      {"receive_id", "ou_a1"}, {"msg_type", "text"}, {"content", inner.dump()}, {"uuid", uuid}};
  // Comparing the dumped text checks the order of the fields as well as their values.
  EXPECT_EQ(send["body"].dump(), body.dump());
  // Another text gives another key in find_unsettled, so this run cannot pick up the uuid of the
  // first.
  ASSERT_EQ(run({"send", "ou_a1", "again"}).code, 0);
  EXPECT_NE(requests("/open-apis/im/v1/messages")[1]["body"]["uuid"], uuid);
  // A quote becomes \" when the inner object is dumped and \\\" when the body around it is, which
  // is the form looked for here.
  EXPECT_NE(send["body"].dump().find(R"(say \\\"hi\\\")"), std::string::npos);
}

// The other tests name the stand-in by its IP address, which needs no
// lookup; a host name goes through the resolver.
TEST_F(Send, ReachesAPlatformNamedByHostName) {
  const std::string base = standin_->base_url();
  const std::string ip = "127.0.0.1";
  ASSERT_NE(base.find(ip), std::string::npos) << base;
  env_.set("LARK_BASE_URL", std::string(base).replace(base.find(ip), ip.size(), "localhost"));
  const auto r = run({"send", "ou_a1", "by name"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "delivered " + last_message()["message_id"].get<std::string>() + "\n");
  EXPECT_EQ(counter("tls_handshakes"), 1);
}

TEST_F(Send, DisclosesOnFirstContactOnlyAndRecordsTheOwnSend) {
  const auto first = run({"send", "ou_new", "one"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "disclosure prepended (first contact in 24h)\n");
  EXPECT_EQ(last_message()["text"], kDisclosure + "\n\none");

  const auto second = run({"send", "ou_new", "two"});
  ASSERT_EQ(second.code, 0) << second.err;
  // The first run entered the contact in the ledger once its message was delivered, so nothing is
  // due now.
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(last_message()["text"], "two");

  // Own sends are stored as such: hidden from recent without --all, never in inbox.
  auto db = store();
  // The sender of an own send is the channel's identity, here the app id, and not the recipient.
  EXPECT_EQ(
      query(db,
            "SELECT count(*) FROM messages WHERE from_me = 1 AND from_id = 'cli_e2e0a7b3c9d2f001'"),
      "2");
  // The store keeps the text as it went out, disclosure included, not as it was typed.
  EXPECT_EQ(query(db, "SELECT body FROM messages ORDER BY rowid LIMIT 1"), kDisclosure + "\n\none");
  EXPECT_EQ(run({"recent"}).out, "");
  // Text lines show line breaks as spaces.
  EXPECT_EQ(run({"recent", "--all"}).out,
            "→ cli_e2e0a7b3c9d2f001: " + kDisclosure + "  one\n→ cli_e2e0a7b3c9d2f001: two\n");
  write_allow(R"({"senders":{"ou_new":{"role":"owner"}}})");
  EXPECT_EQ(run({"inbox", "--json", "--all-roles"}).out, "");
}

TEST_F(Send, AFailedSendRecordsNothingAndDisclosesAgainNextTime) {
  // Only the next send is refused; the retry below gets the normal answer.
  control("POST", "/script", {{"endpoint", "send"}, {"times", 1}, {"code", 230013}, {"msg", "no"}});
  const auto failed = run({"send", "ou_b", "x"});
  EXPECT_EQ(failed.code, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test. The advice after
  // the dash is left open.
  EXPECT_EQ(failed.err.rfind("disclosure prepended (first contact in 24h)\norvex-lark: rejected by "
                             "the platform: no (230013) — ",
                             0),
            0u)
      << failed.err;
  // send_verb opens the store and writes the ledger only after a part is delivered, so a refusal
  // of the first part leaves neither file behind.
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_FALSE(std::filesystem::exists(home() / "config/disclosures.json"));

  const auto retried = run({"send", "ou_b", "x"});
  EXPECT_EQ(retried.code, 0) << retried.err;
  EXPECT_EQ(retried.err, "disclosure prepended (first contact in 24h)\n");
}

TEST_F(Send, RendersEachRefusalClass) {
  const std::string scope =
      " — the bot can only reach users inside its availability scope with its capabilities and "
      "scopes enabled; open the app in the developer console, enable the bot capability, grant "
      "im:message scopes, and publish a version whose scope includes this user";
  struct Case {
    nlohmann::json script;
    std::string error;
  };
  // The last three cases cover malformed answers: a missing msg reads "no message", a code that is
  // a string counts as -1 and not as the success it resembles, and a body that is not JSON is a
  // transport error.
  const Case cases[] = {
      {{{"code", 99991663}, {"msg", "bad token"}}, "auth: token refused (99991663): bad token"},
      {{{"code", 230027}, {"msg", "out of scope"}},
       "rejected by the platform: out of scope (230027)" + scope},
      {{{"code", 10012}, {"msg", "app gone"}}, "auth: app credentials refused (10012): app gone"},
      {{{"code", 99991662}}, "the platform refused the send (99991662): no message"},
      {{{"code", "0"}}, "the platform refused the send (-1): no message"},
      {{{"status", 502}, {"raw", "<html>bad gateway</html>"}}, "transport: send answer: "},
  };
  for (const auto& c : cases) {
    // The cases are const, so each script is copied before the endpoint and the count are added.
    nlohmann::json script = c.script;
    script["endpoint"] = "send";
    script["times"] = 1;
    control("POST", "/script", script);
    const auto r = run({"send", "ou_a1", "x"});
    EXPECT_EQ(r.code, 1);
    const std::string prefix = "orvex-lark: " + c.error;
    // The disclosure note comes first on standard error, because no refused send ever enters the
    // contact in the ledger. The search skips past it to the error itself.
    const auto at = r.err.find("orvex-lark: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at, prefix.size()), prefix) << r.err;
    expect_no_secrets(r.out + r.err, "send output");
  }
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(Send, ReceiptWithoutIdStoresASyntheticId) {
  // A code of 0 means success, but this answer names no message.
  control("POST", "/script", {{"endpoint", "send"}, {"times", 1}, {"json", {{"code", 0}}}});
  const auto r = run({"send", "ou_c", "x"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The empty id leaves the space after "delivered" with nothing behind it.
  EXPECT_EQ(r.out, "delivered \n");
  auto db = store();
  const std::string id = query(db, "SELECT platform_id FROM messages");
  // own_send falls back to the recipient, ":sent-" and the time in seconds. The time varies, so
  // only the front is compared.
  EXPECT_EQ(id.rfind("ou_c:sent-", 0), 0u) << id;
}

TEST_F(Send, NeedsARecipientAndText) {
  const auto r = run({"send", "ou_a1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvex-lark: usage: lark send <to> \"<text>\"\n");
  // read_request refuses before a channel is made, so not even a token is asked for.
  EXPECT_EQ(counter("requests"), 0);
}

TEST_F(Send, TakesTheTextFromStandardInputAsUtf8) {
  // Called directly because the third argument is what the child reads as standard input.
  const auto piped = testkit::run_orvex({"send", "ou_p", "-"}, env_, "line one\n\nline \"two\"\n");
  ASSERT_EQ(piped.code, 0) << piped.err;
  // The newline at the end of the input is dropped; the blank line inside it stays.
  EXPECT_EQ(last_message()["text"], kDisclosure + "\n\nline one\n\nline \"two\"");

  struct Case {
    std::string input, error;
  };
  // Input of nothing but whitespace counts as empty.
  const Case refused[] = {
      {"bad \xff\xfe bytes", "orvex-lark: standard input is not UTF-8 text; nothing sent\n"},
      {"", "orvex-lark: standard input is empty; nothing sent\n"},
      {" \n\t\n", "orvex-lark: standard input is empty; nothing sent\n"},
  };
  for (const auto& c : refused) {
    const auto r = testkit::run_orvex({"send", "ou_p", "-"}, env_, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  // The one request is the accepted send from the start of the test.
  EXPECT_EQ(requests("/open-apis/im/v1/messages").size(), 1u);
}

TEST_F(Send, AnswersAMessageAndInItsThread) {
  control("POST", "/push/message", {{"text", "question"}, {"message_id", "om_question"}});
  const auto reply = run({"send", "ou_a", "the answer", "--reply-to", "om_question"});
  ASSERT_EQ(reply.code, 0) << reply.err;
  // --thread takes no value: the words after it are still the text, and options may stand before
  // it.
  const auto threaded =
      run({"send", "ou_a", "--reply-to", "om_question", "--thread", "more in the thread"});
  ASSERT_EQ(threaded.code, 0) << threaded.err;

  // An answer goes to an address built from the message id, which is why its body names no
  // recipient and the plain endpoint stays unused.
  const auto answers = requests("/open-apis/im/v1/messages/om_question/reply");
  ASSERT_EQ(answers.size(), 2u);
  const auto& plain = answers[0]["body"];
  EXPECT_EQ(plain["content"], ordered_json({{"text", kDisclosure + "\n\nthe answer"}}).dump());
  EXPECT_EQ(plain["msg_type"], "text");
  // The field is sent as false rather than left out.
  EXPECT_EQ(plain["reply_in_thread"], false);
  EXPECT_EQ(plain["uuid"].get<std::string>().size(), 36u);
  EXPECT_FALSE(plain.contains("receive_id"));
  EXPECT_EQ(answers[1]["body"]["reply_in_thread"], true);
  EXPECT_TRUE(requests("/open-apis/im/v1/messages").empty());

  // The own sends record the message they answer and the thread they went into.
  auto db = store();
  // The inner query fixes the order in which the rows are joined. The plain answer has no thread,
  // shown as '-'; the second has the thread id from the platform's receipt.
  EXPECT_EQ(query(db,
                  "SELECT group_concat(parent_id || ' ' || ifnull(thread_id, '-'), ', ') FROM "
                  "(SELECT * FROM messages WHERE from_me = 1 ORDER BY rowid)"),
            "om_question -, om_question " + last_message()["thread_id"].get<std::string>());
}

TEST_F(Send, AnswersThatCannotBeDeliveredNameTheirTarget) {
  control("POST", "/push/message", {{"text", "q"}, {"message_id", "om_gone"}});
  control("POST", "/script",
          {{"endpoint", "reply"},
           {"times", 1},
           {"code", 230011},
           {"msg", "The message was withdrawn."}});
  const auto recalled = run({"send", "ou_a", "x", "--reply-to", "om_gone"});
  EXPECT_EQ(recalled.code, 1);
  EXPECT_NE(recalled.err.find("orvex-lark: rejected by the platform: om_gone was recalled and "
                              "cannot be answered (230011): The message was withdrawn."),
            std::string::npos)
      << recalled.err;

  const auto unknown = run({"send", "ou_a", "x", "--reply-to", "om_never_seen"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("orvex-lark: rejected by the platform: cannot answer om_never_seen: "),
            std::string::npos)
      << unknown.err;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // These are refused in read_request. The form of the id matters because it becomes part of the
  // request path, where "/../" would change the address.
  const Case refused[] = {
      {{"send", "ou_a", "x", "--thread"},
       "orvex-lark: --thread answers in the thread of a message: give it with --reply-to\n"},
      {{"send", "ou_a", "x", "--reply-to"},
       "orvex-lark: --reply-to needs the id of the message to answer (om_…)\n"},
      {{"send", "ou_a", "x", "--reply-to", "om_a/../b"},
       "orvex-lark: --reply-to om_a/../b: not a message id (om_ followed by letters, digits, '_' "
       "or '-')\n"},
  };
  for (const auto& c : refused) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.error);
  }
  auto db = store();
  // None of the five refused sends left a row of its own.
  EXPECT_EQ(query(db, "SELECT count(*) FROM messages WHERE from_me = 1"), "0");
}

TEST_F(Send, MarkdownGoesAsAPostOfOneMdElementWithTheDisclosureOnTop) {
  const std::string text = "# Report\n\n- one\n- two\n\n```sh\nmake\n```";
  const auto r = run({"send", "ou_md", text, "--markdown"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto body = requests("/open-apis/im/v1/messages")[0]["body"];
  EXPECT_EQ(body["msg_type"], "post");
  const ordered_json md = {{"tag", "md"}, {"text", kDisclosure + "\n\n" + text}};
  // The content is a list of paragraphs, each a list of elements: here one paragraph with one
  // element, [[md]].
  const ordered_json post = {{"zh_cn", {{"title", ""}, {"content", {{md}}}}}};
  EXPECT_EQ(body["content"], post.dump());
  auto db = store();
  // The stored type is the one sent on the wire, from lark::msg_type_of, although the stored body
  // is the plain markdown text.
  EXPECT_EQ(query(db, "SELECT message_type FROM messages"), "post");
}

TEST_F(Send, ARateLimitedSendIsTriedAgainWithTheSameUuidAndPostedOnce) {
  // The reset header sets the wait: its 2 appears as "retrying in 2s" below, and the test really
  // waits that long.
  control("POST", "/script",
          {{"endpoint", "send"},
           {"times", 1},
           {"status", 429},
           {"code", 99991400},
           {"msg", "request trigger frequency limit"},
           {"headers", {{"x-ogw-ratelimit-reset", "2"}}}});
  const auto r = run({"send", "ou_r", "once"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "disclosure prepended (first contact in 24h)\n"
            "rate-limited by the platform; retrying in 2s\n");
  const auto sends = requests("/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 2u);
  // send_with_retries sends the same message object again, so the uuid cannot change between
  // tries.
  EXPECT_EQ(sends[0]["body"]["uuid"], sends[1]["body"]["uuid"]);
  EXPECT_EQ(control("GET", "/messages")["messages"].size(), 1u);
  EXPECT_EQ(r.out, "delivered " + last_message()["message_id"].get<std::string>() + "\n");
}

TEST_F(Send, AStillRateLimitedSendFailsAfterThreeTries) {
  // Three limited answers use up kRateLimitTries. Without a reset header the wait is 1 second.
  control("POST", "/script",
          {{"endpoint", "send"}, {"times", 3}, {"code", 230020}, {"msg", "slow down"}});
  const auto r = run({"send", "ou_r", "x"});
  EXPECT_EQ(r.code, 1);
  // Two notes for three tries: the last failure is returned at once, without another wait.
  EXPECT_EQ(r.err,
            "disclosure prepended (first contact in 24h)\n"
            "rate-limited by the platform; retrying in 1s\n"
            "rate-limited by the platform; retrying in 1s\n"
            "orvex-lark: transport: rate limited by the platform (230020): slow down\n");
  EXPECT_EQ(requests("/open-apis/im/v1/messages").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

// A text of `lines` numbered lines of `width` characters.
std::string numbered_lines(int lines, int width) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    std::string line = std::to_string(i) + " ";
    // The width includes the number but not the newline. Odd lines are filled with quotes, which
    // grow when escaped: numbered_lines(2, 4) gives `0 xx` and `1 ""`.
    line.resize(static_cast<std::size_t>(width), i % 2 ? '"' : 'x');
    text += line + "\n";
  }
  // Drops the newline after the last line. With no lines the text would be empty and pop_back
  // undefined, so lines must be at least 1.
  text.pop_back();
  return text;
}

TEST_F(Send, ALongTextGoesAsNumberedPartsInOrderWithTheDisclosureOnTheFirst) {
  const std::string text = numbered_lines(4000, 100);  // 400 KB, half of it quotes
  // Through standard input: one argument may not exceed 128 KiB.
  const auto r = testkit::run_orvex({"send", "ou_long", "-", "--json"}, env_, text);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto messages = control("GET", "/messages")["messages"];
  const std::size_t n = messages.size();
  // By raw length, 403,999 bytes would fit three bodies of 150,000. Each quote takes four bytes on
  // the wire, which pushes the count higher.
  ASSERT_GE(n, 4u);

  std::string joined;
  std::istringstream lines(r.out);
  std::string line;
  for (std::size_t i = 0; i < n; ++i) {
    std::string part = messages[i]["text"];
    // Each part ends in a line such as "(1/7)". The marks are taken off here so that the rest can
    // be joined and compared with the input.
    const std::string mark = fmt::format("\n({}/{})", i + 1, n);
    ASSERT_TRUE(part.ends_with(mark)) << i;
    part.resize(part.size() - mark.size());
    if (i == 0) {
      ASSERT_TRUE(part.starts_with(kDisclosure + "\n\n"));
      // The 2 covers the two newlines between the disclosure and the text.
      part.erase(0, kDisclosure.size() + 2);
    } else {
      EXPECT_EQ(part.find(kDisclosure), std::string::npos);
      // The cut falls at a line end and that newline is not sent, so it is put back between parts.
      joined += "\n";
    }
    joined += part;

    ASSERT_TRUE(std::getline(lines, line));
    const ordered_json want = {{"message_id", messages[i]["message_id"]},
                               {"part", i + 1},
                               {"parts", n},
                               {"disclosed", i == 0}};
    EXPECT_EQ(line, want.dump());
  }
  // Nothing was lost, repeated or reordered by the split.
  EXPECT_EQ(joined, text);
  EXPECT_FALSE(std::getline(lines, line));
  // The limit applies to the whole encoded body, with its escapes and uuid, and not to the text
  // alone.
  for (const auto& send : requests("/open-apis/im/v1/messages"))
    EXPECT_LE(send["body"].dump().size(), 150'000u);
  auto db = store();
  EXPECT_EQ(query(db, "SELECT count(*) FROM messages WHERE from_me = 1"), std::to_string(n));
}

// A part the store refuses is already delivered: the parts after it still
// go, and the one left out of the store is named at the end.
TEST_F(Send, APartThatCannotBeRecordedStopsNoOtherPart) {
  {
    // The inner block ends this handle's life before the verb opens the same store.
    auto db = store();
    // Refuses a body whose last line is the mark of part 2, whatever the total: "(2/7)" and
    // "(2/12)" both match.
    ASSERT_TRUE(db.execute("CREATE TRIGGER full BEFORE INSERT ON messages "
                           "WHEN NEW.body GLOB '*' || char(10) || '(2/[0-9]*)' "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .ok());
  }
  const auto r = testkit::run_orvex({"send", "ou_long", "-"}, env_, numbered_lines(4000, 100));
  EXPECT_EQ(r.code, 1);
  const auto messages = control("GET", "/messages")["messages"];
  const std::size_t n = messages.size();
  ASSERT_GE(n, 3u);
  std::string delivered;
  for (std::size_t i = 0; i < n; ++i) {
    delivered += fmt::format("delivered {} (part {}/{})\n",
                             messages[i]["message_id"].get<std::string>(), i + 1, n);
  }
  // Part 2 is listed too, since the verb reports a delivery before it tries to store it.
  EXPECT_EQ(r.out, delivered);
  EXPECT_EQ(r.err, fmt::format("disclosure prepended (first contact in 24h)\n"
                               "orvex-lark: delivered, but not recorded locally: part 2 of {}, {} "
                               "(storing a message: disk full)\n",
                               n, messages[1]["message_id"].get<std::string>()));
  auto db = store();
  EXPECT_EQ(query(db, "SELECT count(*) FROM messages WHERE from_me = 1"), std::to_string(n - 1));
  // The missing row is exactly the part the trigger refused.
  EXPECT_EQ(query(db, fmt::format("SELECT count(*) FROM messages WHERE platform_id = '{}'",
                                  messages[1]["message_id"].get<std::string>())),
            "0");
}

TEST_F(Send, AMarkdownCodeFenceIsClosedAndReopenedAcrossParts) {
  // The lines alone come to 600 × 81 − 1 = 48,599 bytes: over the 30,000 of a post, yet short
  // enough to pass as an argument.
  const std::string text = "Log:\n\n```text\n" + numbered_lines(600, 80) + "\n```\nend";
  const auto r = run({"send", "ou_fence", text, "--markdown"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto sends = requests("/open-apis/im/v1/messages");
  ASSERT_GE(sends.size(), 2u);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const auto body = sends[i]["body"];
    EXPECT_LE(body.dump().size(), 30'000u);
    // The content is JSON text inside the body, so it is parsed a second time.
    const auto post = nlohmann::json::parse(body["content"].get<std::string>());
    const std::string md = post["zh_cn"]["content"][0][0]["text"];
    // Every part holds whole fences: an even number of fence lines.
    std::size_t fences = 0;
    std::istringstream lines(md);
    // Opening and closing fences both begin with three backticks, while the log lines begin with a
    // digit and never count.
    for (std::string line; std::getline(lines, line);)
      fences += line.starts_with("```");
    EXPECT_EQ(fences % 2, 0u) << "part " << i + 1 << ":\n" << md;
    // The first part opens with the disclosure instead. Later ones begin inside the code, so the
    // fence must be reopened with its language word.
    if (i > 0) {
      EXPECT_TRUE(md.starts_with("```text\n")) << md.substr(0, 40);
    }
  }
  EXPECT_EQ(r.out.substr(0, 10), "delivered ");
}

}  // namespace
}  // namespace cli
