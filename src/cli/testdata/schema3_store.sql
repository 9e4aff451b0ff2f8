-- A store as the release before events made it (user_version 3), with
-- messages of every shape inbox prints, for the byte-for-byte check of
-- inbox without --events and for the upgrade in place.
PRAGMA journal_mode = WAL;
CREATE TABLE messages (
  platform_id TEXT PRIMARY KEY,
  from_id TEXT NOT NULL,
  display TEXT,
  is_group INTEGER NOT NULL DEFAULT 0,
  from_me INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL,
  message_type TEXT,
  parent_id TEXT,
  thread_id TEXT,
  attachments TEXT,
  recalled_at INTEGER,
  edited_at INTEGER,
  edited_body TEXT
);
CREATE INDEX messages_at ON messages(at DESC);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO messages VALUES ('om_a1', 'ou_owner', 'Ada', 0, 0, 'deploy the fix', 1765780000, 1765780001, 'text', NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO messages VALUES ('om_a2', 'oc_team:ou_trusted', NULL, 1, 0, '@bot rerun "the report" ✓', 1765780010, 1765780011, 'text', 'om_a1', 'omt_1', NULL, NULL, NULL, NULL);
INSERT INTO messages VALUES ('om_a3', 'ou_contact', 'Cy', 0, 0, 'a file', 1765780020, 1765780021, 'file', NULL, NULL, '[{"kind":"file","key":"file_v3_1","name":"trace.log"}]', NULL, NULL, NULL);
INSERT INTO messages VALUES ('om_a4', 'ou_external', NULL, 0, 0, 'line one
line two	tab', 1765780030, 1765780031, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO messages VALUES ('ou_owner:sent-1765780040', 'ou_owner', NULL, 0, 1, 'an own send', 1765780040, 1765780040, 'text', NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO messages VALUES ('om_a5', 'ou_stranger', NULL, 0, 0, 'who is this', 1765780050, 1765780051, 'text', NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO messages VALUES ('om_a6', 'ou_owner', 'Ada', 0, 0, 'an image [image img_v3_9]', 1765780060, 1765780061, 'image', NULL, NULL, '[{"kind":"image","key":"img_v3_9","name":null}]', NULL, NULL, NULL);
PRAGMA user_version = 3;
