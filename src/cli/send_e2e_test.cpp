// The send verb against the stand-in, over real TLS, with a real store.
#include <gtest/gtest.h>

#include "fleet/disclosure.h"
#include "testkit/platform_fixture.h"

namespace cli {
namespace {

using testkit::Platform;

using nlohmann::ordered_json;

const std::string kDisclosure(fleet::kDisclosure);

class Send : public Platform {
 protected:
  ordered_json last_message() const { return control("GET", "/messages")["messages"].back(); }
};

TEST_F(Send, AddressesEachRecipientKindAsThePlatformExpects) {
  struct Case {
    std::string to, receive_id_type;
  };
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
    EXPECT_EQ(r.out, "delivered " + sent["message_id"].get<std::string>() + "\n");
  }
}

TEST_F(Send, PostsTheExactBodyWithOneTokenAndOneHandshake) {
  const auto r = run({"send", "ou_a1", "say \"hi\" \\ there"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(counter("tls_handshakes"), 1);

  const auto tokens = requests("/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["body"].dump(),
            R"({"app_id":"cli_e2e0a7b3c9d2f001","app_secret":"SeCrEt-e2e-7f3a9c"})");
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
  const ordered_json body{{"receive_id", "ou_a1"}, {"msg_type", "text"}, {"content", inner.dump()}};
  EXPECT_EQ(send["body"].dump(), body.dump());
  EXPECT_NE(send["body"].dump().find(R"(say \\\"hi\\\")"), std::string::npos);
}

TEST_F(Send, DisclosesOnFirstContactOnlyAndRecordsTheOwnSend) {
  const auto first = run({"send", "ou_new", "one"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "disclosure prepended (first contact in 24h)\n");
  EXPECT_EQ(last_message()["text"], kDisclosure + "\n\none");

  const auto second = run({"send", "ou_new", "two"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(last_message()["text"], "two");

  // Own sends are stored as such: hidden from recent without --all, never in inbox.
  auto db = store();
  EXPECT_EQ(
      query(db,
            "SELECT count(*) FROM messages WHERE from_me = 1 AND from_id = 'cli_e2e0a7b3c9d2f001'"),
      "2");
  EXPECT_EQ(query(db, "SELECT body FROM messages ORDER BY rowid LIMIT 1"), kDisclosure + "\n\none");
  EXPECT_EQ(run({"recent"}).out, "");
  // Text lines show line breaks as spaces.
  EXPECT_EQ(run({"recent", "--all"}).out,
            "→ cli_e2e0a7b3c9d2f001: " + kDisclosure + "  one\n→ cli_e2e0a7b3c9d2f001: two\n");
  write_allow(R"({"senders":{"ou_new":{"role":"owner"}}})");
  EXPECT_EQ(run({"inbox", "--json", "--all-roles"}).out, "");
}

TEST_F(Send, AFailedSendRecordsNothingAndDisclosesAgainNextTime) {
  control("POST", "/script", {{"endpoint", "send"}, {"times", 1}, {"code", 230013}, {"msg", "no"}});
  const auto failed = run({"send", "ou_b", "x"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err.rfind("disclosure prepended (first contact in 24h)\norvex-lark: rejected by "
                             "the platform: no (230013) — ",
                             0),
            0u)
      << failed.err;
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
  const Case cases[] = {
      {{{"code", 230020}, {"msg", "slow down"}},
       "transport: rate limited by the platform (230020): slow down"},
      {{{"code", 99991663}, {"msg", "bad token"}}, "auth: token refused (99991663): bad token"},
      {{{"code", 230027}, {"msg", "out of scope"}},
       "rejected by the platform: out of scope (230027)" + scope},
      {{{"code", 10012}, {"msg", "app gone"}}, "auth: app credentials refused (10012): app gone"},
      {{{"code", 99991662}}, "the platform refused the send (99991662): no message"},
      {{{"code", "0"}}, "the platform refused the send (-1): no message"},
      {{{"status", 502}, {"raw", "<html>bad gateway</html>"}}, "transport: send answer: "},
  };
  for (const auto& c : cases) {
    nlohmann::json script = c.script;
    script["endpoint"] = "send";
    script["times"] = 1;
    control("POST", "/script", script);
    const auto r = run({"send", "ou_a1", "x"});
    EXPECT_EQ(r.code, 1);
    const std::string prefix = "orvex-lark: " + c.error;
    const auto at = r.err.find("orvex-lark: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at, prefix.size()), prefix) << r.err;
    expect_no_secrets(r.out + r.err, "send output");
  }
  EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(Send, ReceiptWithoutIdStoresASyntheticId) {
  control("POST", "/script", {{"endpoint", "send"}, {"times", 1}, {"json", {{"code", 0}}}});
  const auto r = run({"send", "ou_c", "x"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "delivered \n");
  auto db = store();
  const std::string id = query(db, "SELECT platform_id FROM messages");
  EXPECT_EQ(id.rfind("ou_c:sent-", 0), 0u) << id;
}

TEST_F(Send, NeedsARecipientAndText) {
  const auto r = run({"send", "ou_a1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvex-lark: usage: lark send <to> \"<text>\"\n");
  EXPECT_EQ(counter("requests"), 0);
}

}  // namespace
}  // namespace cli
