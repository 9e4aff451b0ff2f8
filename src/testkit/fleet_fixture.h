// Test support for the end-to-end tests of the verbs: a throw-away fleet
// home, the real binary run against it, and direct access to its message
// store and allowlist file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/messages.h"
#include "testkit/testing.h"

namespace testkit {

class Fleet : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  testkit::Env env_ =
      testkit::Env().set("HOME", (dir_ / "user").string()).set("ORVEX_HOME", home().string());

  std::filesystem::path home() const { return dir_ / "fleet"; }
  std::filesystem::path allow_file() const { return home() / "config/lark-allow.json"; }
  std::filesystem::path store_file() const { return home() / "var/lark/messages.db"; }

  base::ProcessResult run(const std::vector<std::string>& args) {
    return testkit::run_orvex(args, env_);
  }

  // Runs a verb that must succeed quietly and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  void write_allow(std::string_view text) const {
    dir_.write("fleet/config/lark-allow.json", text);
  }

  // The store, created when missing.
  store::Connection store() const {
    auto db = store::open_messages(store_file());
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
    return std::move(db).value();
  }

  struct Message {
    std::string from;
    std::string body;
    std::optional<std::string> display = std::nullopt;
    std::int64_t at = 1'700'000'000;
    bool from_me = false;
    bool group = false;
  };

  // Stores a message under a fresh platform id.
  void add(store::Connection& db, const Message& m) {
    channel::Inbound in;
    in.body = channel::Text{m.body};
    in.from = channel::Address{m.from, m.display, m.group};
    in.platform_id = fmt::format("msg-{}", ++next_id_);
    in.at = m.at;
    in.from_me = m.from_me;
    const auto stored = store::store_message(db, in);
    ASSERT_TRUE(stored.ok() && *stored) << (stored.ok() ? "duplicate" : stored.error());
  }

  // The dispatch cursor `inbox` keeps; "NULL" before the first claim.
  std::string cursor() {
    auto db = store();
    return query(db, "SELECT value FROM meta WHERE key = 'dispatch_cursor'");
  }

  // One value from the store, as text; "NULL" when there is no row.
  std::string query(store::Connection& db, std::string_view sql) const {
    auto s = db.prepare(sql);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    if (!s.ok()) return "NULL";
    const auto row = s->step();
    if (!row.ok() || !*row) return "NULL";
    return s->optional_text(0).value_or("NULL");
  }

 private:
  int next_id_ = 0;
};

}  // namespace testkit
