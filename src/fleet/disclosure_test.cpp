/*
 * Checks when a disclosure is due, how damaged ledgers are treated and the exact bytes that
 * recording leaves on disk. Each test works in its own temporary directory and passes the time in,
 * so results do not depend on the real clock. Ledgers are either built through record_at() or
 * written by hand to get contents that it would not produce.
 */
#include "fleet/disclosure.h"

#include <gtest/gtest.h>

#include "testkit/testing.h"

namespace fleet {
namespace {

using testkit::read_text;
using testkit::TempDir;

constexpr std::uint64_t kNow = 1'700'000'000;

// Builds the expected text without disclosure_block(), so a change to the blank line after the
// disclosure is noticed.
std::string disclosed(std::string_view text) {
  return std::string(kDisclosure) + "\n\n" + std::string(text);
}

TEST(Disclose, FirstContactIsDisclosedAndRecordedByteExact) {
  TempDir dir;
  const auto first = enforce_at(dir.path(), "lark:ou_a", "hello", kNow);
  EXPECT_TRUE(first.disclosed);
  EXPECT_EQ(first.text, disclosed("hello"));
  EXPECT_FALSE(std::filesystem::exists(dir / "disclosures.json"));  // enforce never writes

  // Recorded in the order b, a but expected in the file as a, b.
  ASSERT_TRUE(record_at(dir.path(), "lark:ou_b", kNow).ok());
  ASSERT_TRUE(record_at(dir.path(), "lark:ou_a", kNow + 5).ok());
  EXPECT_EQ(
      read_text(dir / "disclosures.json"),
      "{\n  \"last\": {\n    \"lark:ou_a\": 1700000005,\n    \"lark:ou_b\": 1700000000\n  }\n}");
}

// The window includes its last second: 86400 seconds after the send nothing is due, at 86401 it
// is. Asking does not change the ledger, so all these checks measure from the same record.
TEST(Disclose, WindowBoundaryIs86400Seconds) {
  TempDir dir;
  ASSERT_TRUE(record_at(dir.path(), "k", kNow).ok());
  EXPECT_FALSE(enforce_at(dir.path(), "k", "x", kNow + 3600).disclosed);
  EXPECT_FALSE(enforce_at(dir.path(), "k", "x", kNow + 86400).disclosed);
  EXPECT_TRUE(enforce_at(dir.path(), "k", "x", kNow + 86401).disclosed);
  EXPECT_FALSE(enforce_at(dir.path(), "k", "x", kNow - 50).disclosed);     // recorded in the future
  EXPECT_FALSE(enforce_at(dir.path(), "k", "x", std::nullopt).disclosed);  // clock before 1970
  EXPECT_TRUE(enforce_at(dir.path(), "other", "x", std::nullopt).disclosed);
  EXPECT_EQ(enforce_at(dir.path(), "k", "x", kNow).text, "x");
}

TEST(Disclose, LedgerReadingIsLenientButStrictAboutLast) {
  struct Case {
    const char* file;
    bool due;  // for key "k", recorded an hour ago when readable
  };
  // An hour is well inside the window, so "k" is not due only if its entry was really read. A due
  // result means that the ledger was refused or has no such key.
  const std::string an_hour_ago = std::to_string(kNow - 3600);
  const Case cases[] = {
      {"{\"last\": {\"k\": NOW}, \"extra\": [1, 2]}", false},
      {"{\"extra\": 1}", true},
      {"{\"last\": {\"k\": NOW}, \"last\": {\"k\": NOW}}", true},  // "last" twice: unreadable
      {"{\"last\": {\"k\": -1}}", true},
      {"{\"last\": {\"k\": 1.5}}", true},
      {"{\"last\": {\"k\": \"NOW\"}}", true},
      {"{\"last\": [1]}", true},
      {"not json", true},
      {"[]", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string text = c.file;
    // Each search starts from the beginning again; it ends because the digits put in never contain
    // NOW.
    for (auto at = text.find("NOW"); at != std::string::npos; at = text.find("NOW")) {
      text.replace(at, 3, an_hour_ago);
    }
    dir.write("disclosures.json", text);
    EXPECT_EQ(enforce_at(dir.path(), "k", "x", kNow).disclosed, c.due) << c.file;
  }
}

// A readable ledger keeps its other conversations and loses only the extra member, while a broken
// one is replaced outright. Zero is a valid time and is written like any other.
TEST(Disclose, RecordReplacesADamagedLedgerAndDropsExtraMembers) {
  TempDir dir;
  dir.write("disclosures.json", "{\"last\": {\"old\": 5}, \"note\": \"x\"}");
  ASSERT_TRUE(record_at(dir.path(), "new", 7).ok());
  EXPECT_EQ(read_text(dir / "disclosures.json"),
            "{\n  \"last\": {\n    \"new\": 7,\n    \"old\": 5\n  }\n}");

  dir.write("disclosures.json", "{broken");
  ASSERT_TRUE(record_at(dir.path(), "only", 0).ok());
  EXPECT_EQ(read_text(dir / "disclosures.json"), "{\n  \"last\": {\n    \"only\": 0\n  }\n}");
}

TEST(Disclose, RecordCreatesTheDirectoryAndReportsFailures) {
  TempDir dir;
  ASSERT_TRUE(record_at(dir / "config" / "deep", "k", 1).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "deep" / "disclosures.json"));

  dir.write("blocker", "a file where a directory should be");
  auto made = record_at(dir / "blocker" / "sub", "k", 1);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("disclosure store dir: ", 0), 0u) << made.error();

  // The directory standing at the ledger's own path cannot be read as a file, which counts as an
  // empty ledger, so recording goes on and fails only at the write.
  std::filesystem::create_directories(dir / "ro" / "disclosures.json");  // a directory: unwritable
  auto written = record_at(dir / "ro", "k", 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "disclosure store write: Is a directory");
}

}  // namespace
}  // namespace fleet
