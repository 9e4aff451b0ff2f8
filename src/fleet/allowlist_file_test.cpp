/*
 * Checks the open id rule and the writing of the allowlist file against real temporary
 * directories. The write tests compare the file's bytes with `to_json` plus a line feed, then look
 * at what else the directory holds, so a leftover temporary file would fail them. Error texts are
 * compared in full, system wording included.
 */
#include "fleet/allowlist_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testkit/testing.h"

namespace fleet {
namespace {

namespace fs = std::filesystem;
using fleet::Allowlist;
using fleet::Role;
using testkit::read_text;
using testkit::TempDir;

TEST(ValidOpenId, OuThenAsciiLettersAndDigits) {
  for (const char* good : {"ou_a", "ou_0", "ou_7f3aB9zZ"})
    EXPECT_TRUE(valid_open_id(good)) << good;
  // Each entry breaks one part of the rule: the prefix, its capitals, the length, or the ASCII
  // letters and digits after it.
  for (const char* bad :
       {"", "ou", "ou_", "OU_abc", "Ou_abc", "ou-abc", "ou_ab_c", "ou_ab-c", "ou_ab c", "ou_abc ",
        " ou_abc", "ou_\u00E9", "Ann Lee", "oc_abc", "on_abc"}) {
    EXPECT_FALSE(valid_open_id(bad)) << bad;
  }
}

TEST(WriteAllowlist, WritesThePrettyTextAndALineFeed) {
  TempDir dir;
  const auto path = dir / "fleet/config/lark-allow.json";
  Allowlist list;
  list.insert("ou_a", Role::trusted, "Ann");
  ASSERT_TRUE(write_allowlist(path, list).ok());
  EXPECT_EQ(read_text(path), list.to_json() + "\n");
}

// The old file is never rewritten in place: a reader that has it open, or a
// second name for it, still sees the whole old list.
TEST(WriteAllowlist, ReplacesTheFileWholeAndKeepsItsMode) {
  TempDir dir;
  const auto path = dir / "lark-allow.json";
  Allowlist old_list;
  old_list.insert("ou_old", Role::owner, std::nullopt);
  ASSERT_TRUE(write_allowlist(path, old_list).ok());
  ::chmod(path.c_str(), 0600);
  // Both names now share one file. Writing in place would change what the link shows, while a
  // rename gives only `path` the new file.
  fs::create_hard_link(path, dir / "old-link");

  Allowlist new_list;
  new_list.insert("ou_new", Role::contact, std::nullopt);
  ASSERT_TRUE(write_allowlist(path, new_list).ok());
  EXPECT_EQ(read_text(path), new_list.to_json() + "\n");
  EXPECT_EQ(read_text(dir / "old-link"), old_list.to_json() + "\n");
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The replacement is a new file, so it has this mode only if the write carried it over from the
  // old one.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lark-allow.json", "old-link"}));  // no temporary
}

TEST(WriteAllowlist, FailuresNameThePathAndLeaveNothingBehind) {
  TempDir dir;
  // A regular file stands where a directory is needed, so creating the parents fails before
  // anything is written.
  dir.write("plain", "x");
  const auto blocked = write_allowlist(dir / "plain/config/lark-allow.json", Allowlist{});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "creating " + (dir / "plain/config").string() + ": Not a directory");

  // Here the parent exists and the target itself is a directory, so the failure comes from the
  // replacing step instead.
  fs::create_directories(dir / "taken/lark-allow.json");
  const auto is_dir = write_allowlist(dir / "taken/lark-allow.json", Allowlist{});
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error(),
            "writing " + (dir / "taken/lark-allow.json").string() + ": Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "taken"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace fleet
