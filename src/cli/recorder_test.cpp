#include "cli/recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "store/events.h"
#include "store/messages.h"
#include "testkit/testing.h"

namespace cli {
namespace {

// Counts its confirmations, and what the store held when the first came.
class CountingReceipt final : public channel::Receipt {
 public:
  explicit CountingReceipt(std::function<std::size_t()> rows_now)
      : rows_now_(std::move(rows_now)) {}
  void confirm() override {
    if (confirmations++ == 0) rows_at_confirmation = rows_now_();
  }
  int confirmations = 0;
  std::size_t rows_at_confirmation = 0;

 private:
  std::function<std::size_t()> rows_now_;
};

channel::Inbound text_message(std::string id, std::string text) {
  channel::Inbound message;
  message.body = channel::Text{std::move(text)};
  message.from = channel::Address{"ou_sender", std::nullopt, false};
  message.platform_id = std::move(id);
  message.at = 1'700'000'000;
  return message;
}

// Triggers that make the store refuse one message, or let it in and then
// refuse the commit (a deferred foreign key checked only at COMMIT), the way
// a full disk can fail a statement and then the commit of the same batch.
constexpr std::string_view kFailures = R"(
PRAGMA foreign_keys = ON;
CREATE TABLE parent (id INTEGER PRIMARY KEY);
CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);
CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'refused'
  BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
CREATE TRIGGER break_commit AFTER INSERT ON messages WHEN NEW.body = 'breaks the commit'
  BEGIN INSERT INTO child VALUES (42); END;
)";

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_messages(dir_ / "messages.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->execute(kFailures).ok());
  }

  void heal() { ASSERT_TRUE(db_->execute("DROP TRIGGER refuse; DROP TRIGGER break_commit").ok()); }

  // "platform_id=body" of every row, in insertion order.
  std::vector<std::string> rows() {
    auto s = db_->prepare("SELECT platform_id || '=' || body FROM messages ORDER BY rowid");
    EXPECT_TRUE(s.ok());
    std::vector<std::string> out;
    while (s->step().value())
      out.push_back(s->text(0));
    return out;
  }

  testkit::TempDir dir_;
  std::optional<store::Connection> db_;
};

TEST_F(RecorderTest, KeepsARefusedMessageForTheNextTurnAndCommitsTheRest) {
  Recorder recorder(*db_, /*quiet=*/true);
  recorder.add({text_message("om_1", "one"), text_message("om_2", "refused"),
                text_message("om_3", "three")});
  recorder.write();
  EXPECT_EQ(rows(), (std::vector<std::string>{"om_1=one", "om_3=three"}));
  EXPECT_EQ(recorder.held(), 1u);

  heal();
  recorder.write();
  EXPECT_EQ(rows(), (std::vector<std::string>{"om_1=one", "om_3=three", "om_2=refused"}));
  EXPECT_EQ(recorder.held(), 0u);
}

TEST_F(RecorderTest, KeepsTheWholeBatchIntactWhenItsCommitFailsAfterAMessageWasRefused) {
  Recorder recorder(*db_, /*quiet=*/true);
  recorder.add({text_message("om_1", "one"), text_message("om_2", "refused"),
                text_message("om_3", "breaks the commit")});
  recorder.write();
  EXPECT_EQ(rows(), std::vector<std::string>{});
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(recorder.held(), 3u);

  heal();
  recorder.write();
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"om_1=one", "om_2=refused", "om_3=breaks the commit"}));
  EXPECT_EQ(recorder.held(), 0u);
}

// A receipt is confirmed once, and only when its row is committed: a refused
// message and a batch whose commit failed stay unconfirmed until they are
// written, and a duplicate the store ignores is confirmed with its batch.
TEST_F(RecorderTest, ConfirmsEachReceiptOnceAfterItsRowIsCommitted) {
  const auto committed_rows = [this] {
    auto other = store::Connection::open(dir_ / "messages.db");
    auto s = other->prepare("SELECT count(*) FROM messages");
    EXPECT_TRUE(s.ok() && s->step().ok());
    return static_cast<std::size_t>(s->integer(0));
  };
  std::vector<std::shared_ptr<CountingReceipt>> receipts;
  const auto with_receipt = [&](channel::Inbound message) {
    receipts.push_back(std::make_shared<CountingReceipt>(committed_rows));
    message.receipt = receipts.back();
    return message;
  };
  Recorder recorder(*db_, /*quiet=*/true);
  recorder.add({with_receipt(text_message("om_1", "one")),
                with_receipt(text_message("om_2", "refused")),
                with_receipt(text_message("om_1", "one again"))});
  recorder.write();
  EXPECT_EQ(receipts[0]->confirmations, 1);
  EXPECT_EQ(receipts[0]->rows_at_confirmation, 1u);  // already visible to another reader
  EXPECT_EQ(receipts[1]->confirmations, 0);
  EXPECT_EQ(receipts[2]->confirmations, 1);

  recorder.add({with_receipt(text_message("om_3", "breaks the commit"))});
  recorder.write();
  EXPECT_EQ(receipts[1]->confirmations, 0);
  EXPECT_EQ(receipts[3]->confirmations, 0);

  heal();
  recorder.write();
  for (const auto& receipt : receipts)
    EXPECT_EQ(receipt->confirmations, 1);
  EXPECT_EQ(receipts[3]->rows_at_confirmation, 3u);
}

// What the reaction receipts are handed: the rows committed as new, once
// each, in order; nothing of a refused message or of a failed commit until
// it is written, and nothing for a duplicate.
TEST_F(RecorderTest, HandsOverEachNewRowOnceItIsCommitted) {
  const auto ids = [](const std::vector<StoredRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
      out.push_back(row.platform_id + "<" + row.from);
    return out;
  };
  Recorder recorder(*db_, /*quiet=*/true);
  recorder.add({text_message("om_1", "one"), text_message("om_2", "refused"),
                text_message("om_1", "one again")});
  recorder.write();
  EXPECT_EQ(ids(recorder.take_committed()), std::vector<std::string>{"om_1<ou_sender"});
  EXPECT_TRUE(recorder.take_committed().empty());

  recorder.add({text_message("om_3", "breaks the commit")});
  recorder.write();
  EXPECT_TRUE(recorder.take_committed().empty());

  heal();
  recorder.write();
  EXPECT_EQ(ids(recorder.take_committed()),
            (std::vector<std::string>{"om_2<ou_sender", "om_3<ou_sender"}));
}

// Remembers what each confirmation carried.
class AnsweringReceipt final : public channel::Receipt {
 public:
  void confirm() override { answers.push_back(std::nullopt); }
  void confirm_with(const channel::ClickAnswer& answer) override { answers.push_back(answer); }
  std::vector<std::optional<channel::ClickAnswer>> answers;
};

// A click whose event the store refuses takes no answer either (the two are
// kept together), and is confirmed only once both are stored.
TEST_F(RecorderTest, AClickIsTakenTogetherWithItsEventOrNotAtAll) {
  testkit::TempDir home;
  home.write("fleet/config/lark-allow.json", R"({"senders":{"ou_own":{"role":"owner"}}})");
  const fleet::Settings settings({{"ORVEX_HOME", (home / "fleet").string()}});
  store::Question question;
  question.message_id = "om_card";
  question.nonce = "n1";
  question.text = "Go?";
  question.options = {"Approve", "Reject"};
  question.asked_to = "ou_own";
  ASSERT_TRUE(store::record_question(*db_, question).ok());
  ASSERT_TRUE(db_->execute("CREATE TRIGGER refuse_event BEFORE INSERT ON events "
                           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                  .ok());

  channel::Inbound click;
  click.event = channel::Event{"ev_1",
                               "click",
                               "ou_own",
                               "om_card",
                               "oc_1",
                               std::nullopt,
                               R"({"question":"n1","option":0})",
                               1'700'000'000};
  auto receipt = std::make_shared<AnsweringReceipt>();
  click.receipt = receipt;
  Recorder recorder(*db_, /*quiet=*/true, &settings);
  recorder.add({click});
  recorder.write();
  EXPECT_EQ(recorder.held(), 1u);
  EXPECT_TRUE(receipt->answers.empty());
  EXPECT_FALSE(store::question_of(*db_, "om_card").value()->answer);

  ASSERT_TRUE(db_->execute("DROP TRIGGER refuse_event").ok());
  recorder.write();
  EXPECT_EQ(recorder.held(), 0u);
  ASSERT_EQ(receipt->answers.size(), 1u);
  ASSERT_TRUE(receipt->answers[0]);
  EXPECT_EQ(receipt->answers[0]->toast, "Answer recorded: Approve");
  EXPECT_EQ(store::question_of(*db_, "om_card").value()->answer, "Approve");

  // Delivered again: told the same, stored once.
  recorder.add({click});
  recorder.write();
  ASSERT_EQ(receipt->answers.size(), 2u);
  EXPECT_EQ(receipt->answers[1]->toast, "Answer recorded: Approve");
  EXPECT_EQ(store::events_after(*db_, 0).value().size(), 1u);
}

}  // namespace
}  // namespace cli
