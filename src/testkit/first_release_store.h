// The message store's schema as the first release created it, for tests that
// upgrade such a store or read it with the statements of that release.
#pragma once

#include <string>

namespace testkit {

inline const std::string kFirstReleaseSchema = R"(PRAGMA journal_mode = WAL;
CREATE TABLE messages (
  platform_id TEXT PRIMARY KEY, from_id TEXT NOT NULL, display TEXT,
  is_group INTEGER NOT NULL DEFAULT 0, from_me INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL, at INTEGER NOT NULL, seen_at INTEGER NOT NULL);
CREATE INDEX messages_at ON messages(at DESC);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)";

}  // namespace testkit
