// Test support for the end-to-end tests of the verbs: a throw-away fleet
// home, the real binary run against it, and direct access to its message
// store and allowlist file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/src/testing.h"
#include "modules/lark/src/main/cli.h"
#include "modules/lark/src/main/store.h"

namespace front::testing {

class Fleet : public ::testing::Test {
 protected:
  base::testing::TempDir dir_;
  base::testing::Env env_ =
      base::testing::Env().set("HOME", (dir_ / "user").string()).set("ORVEX_HOME", home().string());

  std::filesystem::path home() const { return dir_ / "fleet"; }
  std::filesystem::path allow_file() const { return home() / "config/lark-allow.json"; }
  std::filesystem::path store_file() const { return home() / "var/lark/messages.db"; }

  base::ProcessResult run(const Args& args) { return base::testing::run_orvex(args, env_); }

  void write_allow(std::string_view text) const {
    dir_.write("fleet/config/lark-allow.json", text);
  }

  // The store, created when missing.
  sqlite::Connection store() const {
    auto db = open_messages(store_file());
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
  void add(sqlite::Connection& db, const Message& m) {
    channel::Inbound in{channel::Text{m.body},
                        channel::Address{m.from, m.display, m.group},
                        fmt::format("msg-{}", ++next_id_),
                        m.at,
                        m.from_me,
                        nullptr};
    const auto stored = store_message(db, in);
    ASSERT_TRUE(stored.ok() && *stored) << (stored.ok() ? "duplicate" : stored.error());
  }

  // One value from the store, as text; "NULL" when there is no row.
  std::string query(sqlite::Connection& db, std::string_view sql) const {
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

}  // namespace front::testing
