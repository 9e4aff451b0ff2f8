/*
 * Checks what a Recorder commits and what it holds back when the store refuses part of a batch.
 * Each test opens a fresh database, adds the failing triggers, writes three messages, then drops
 * the triggers and writes again. Held messages must land on that second write, and held() must
 * then be 0.
 */
#include "modules/lark/src/main/recorder.h"

#include <gtest/gtest.h>

#include "base/src/testing.h"
#include "modules/lark/src/main/store.h"

namespace front {
namespace {

// Only the id and the text vary, so a test picks its failure through the body alone.
channel::Inbound text_message(std::string id, std::string text) {
  return channel::Inbound{channel::Text{std::move(text)},
                          channel::Address{"ou_sender", std::nullopt, false}, std::move(id),
                          1'700'000'000, false};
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
  // open_messages must come first, because the triggers attach to the `messages` table it creates.
  void SetUp() override {
    auto opened = open_messages(dir_ / "messages.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->execute(kFailures).ok());
  }

  // The parent and child tables stay, but nothing inserts into child once the triggers are gone,
  // so later commits pass.
  void heal() { ASSERT_TRUE(db_->execute("DROP TRIGGER refuse; DROP TRIGGER break_commit").ok()); }

  // "platform_id=body" of every row, in insertion order.
  std::vector<std::string> rows() {
    // platform_id is a TEXT key and no alias of rowid, so rowid still tells the order in which
    // rows were added.
    auto s = db_->prepare("SELECT platform_id || '=' || body FROM messages ORDER BY rowid");
    EXPECT_TRUE(s.ok());
    std::vector<std::string> out;
    while (s->step().value())
      out.push_back(s->text(0));
    return out;
  }

  // Declared before db_ and so destroyed after it: the connection closes while its directory
  // object still exists.
  base::testing::TempDir dir_;
  std::optional<sqlite::Connection> db_;
};

TEST_F(RecorderTest, KeepsARefusedMessageForTheNextTurnAndCommitsTheRest) {
  Recorder recorder(*db_, /*quiet=*/true);
  recorder.add({text_message("om_1", "one"), text_message("om_2", "refused"),
                text_message("om_3", "three")});
  recorder.write();
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so om_3 can
  // still be committed.
  EXPECT_EQ(rows(), (std::vector<std::string>{"om_1=one", "om_3=three"}));
  EXPECT_EQ(recorder.held(), 1u);

  heal();
  recorder.write();
  // om_2 comes last because the other two were committed by the first write.
  EXPECT_EQ(rows(), (std::vector<std::string>{"om_1=one", "om_3=three", "om_2=refused"}));
  EXPECT_EQ(recorder.held(), 0u);
}

TEST_F(RecorderTest, KeepsTheWholeBatchIntactWhenItsCommitFailsAfterAMessageWasRefused) {
  Recorder recorder(*db_, /*quiet=*/true);
  recorder.add({text_message("om_1", "one"), text_message("om_2", "refused"),
                text_message("om_3", "breaks the commit")});
  recorder.write();
  // om_3's trigger adds a child row for parent 42, which does not exist. The check is deferred, so
  // the insert passes and the COMMIT fails, taking om_1 down with it.
  EXPECT_EQ(rows(), std::vector<std::string>{});
  // SQLite keeps a transaction open when a deferred foreign key fails its COMMIT, so this holds
  // only after a rollback.
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(recorder.held(), 3u);

  heal();
  recorder.write();
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"om_1=one", "om_2=refused", "om_3=breaks the commit"}));
  EXPECT_EQ(recorder.held(), 0u);
}

}  // namespace
}  // namespace front
