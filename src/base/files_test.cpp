/*
 * Exercises the file functions against a real directory, comparing contents, permission bits,
 * error texts and directory listings. The fixture names a scratch directory and clears it before
 * and after a test, but leaves creating it to the test body. Reads go through value_or("?"), so a
 * failed read shows up as a mismatch with the expected content. The later tests follow a staged
 * file through write, move, commit and drop, and look for leftover temporaries.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be examined yields mode 0, which matches none of the
  // expected modes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FilesTest, WriteCreatesParentsThenReadsBack) {
  // Two missing levels below a directory that does not exist yet either, so the whole chain has to
  // be created.
  const auto path = dir_ / "a" / "b" / "f.txt";
  ASSERT_TRUE(create_parent_dirs(path).ok());
  ASSERT_TRUE(write_file(path, "one").ok());
  ASSERT_TRUE(write_file(path, "xy").ok());  // truncates
  EXPECT_EQ(read_file(path).value_or("?"), "xy");
}

TEST_F(FilesTest, ReplaceKeepsModeOfExistingFileAndLeavesNoTemporary) {
  fs::create_directories(dir_);
  const auto path = dir_ / "list.json";
  // The second round replaces the file the first one left, so both flush choices start from the
  // same content and mode.
  for (const Flush flush : {Flush::kToDisk, Flush::kNo}) {
    ASSERT_TRUE(write_file(path, "old").ok());
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(replace_file(path, "new", flush).ok());
    EXPECT_EQ(read_file(path).value_or("?"), "new");
    EXPECT_EQ(mode_of(path), 0640u);
    // The one entry is list.json itself; a leftover temporary would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(FilesTest, ReplaceGivesNewFilesUmaskedDefaultMode) {
  fs::create_directories(dir_);
  // The umask belongs to the whole process, so it is pinned for a known result, 0666 & ~022 =
  // 0644, and then put back.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(replace_file(dir_ / "new.json", "x").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "new.json"), 0644u);
}

TEST_F(FilesTest, FailuresCarryTheSystemText) {
  fs::create_directories(dir_);
  ASSERT_TRUE(write_file(dir_ / "plain", "x").ok());
  // "plain" is a regular file, so no directory can be made beneath it.
  const auto blocked = dir_ / "plain" / "sub" / "f";
  auto made = create_parent_dirs(blocked);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("Not a directory"), std::string::npos) << made.error();
  auto written = replace_file(dir_ / "missing" / "f", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");

  struct Case {
    fs::path path;
    std::string text;
    bool missing;
  };
  ASSERT_TRUE(write_file(dir_ / "bad", "\xFF").ok());
  // The directory opens without error and fails only at the read, so it does not count as missing;
  // a path through a plain file does.
  const Case failures[] = {
      {dir_ / "nothing", "No such file or directory", true},
      {dir_, "Is a directory", false},  // a directory is not an empty file
      {dir_ / "plain" / "x", "Not a directory", true},
      {dir_ / "bad", "not UTF-8", false},
  };
  for (const auto& c : failures) {
    const auto read = read_utf8_file(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().text, c.text) << c.path;
    EXPECT_EQ(read.error().missing, c.missing) << c.path;
  }
  EXPECT_EQ(read_file(dir_ / "bad").value_or("?"), "\xFF");  // bytes are bytes
  ASSERT_TRUE(write_file(dir_ / "empty", "").ok());
  EXPECT_EQ(read_file(dir_ / "empty").value_or("?"), "");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, AStagedFileShowsOnlyOnceCommitted) {
  fs::create_directories(dir_);
  const auto old = dir_ / "old.bin";
  ASSERT_TRUE(write_file(old, "previous").ok());
  ::chmod(old.c_str(), 0640);

  auto staged = StagedFile::create(dir_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->path().parent_path(), dir_);
  EXPECT_EQ(staged->path().filename().string().front(), '.');
  // The explicit length keeps the embedded NUL, which would otherwise end the string after "one".
  const std::string bytes("one\0two\xFF", 8);
  ASSERT_TRUE(staged->write(bytes.substr(0, 3)).ok());
  ASSERT_TRUE(staged->write(bytes.substr(3)).ok());
  // The bytes written so far are in the temporary only, so the destination still reads as before.
  EXPECT_EQ(read_file(old).value_or("?"), "previous");

  ASSERT_TRUE(staged->commit(old).ok());
  EXPECT_EQ(read_file(old).value_or("?"), bytes);
  EXPECT_EQ(mode_of(old), 0640u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"old.bin"});
  // The commit gave up the descriptor, so a later write is refused.
  EXPECT_FALSE(staged->write("late").ok());

  // With this mask a new file gets 0666 & ~027 = 0640, where the temporary itself began as 0600.
  const mode_t mask = ::umask(027);
  auto fresh = StagedFile::create(dir_);
  ASSERT_TRUE(fresh.ok() && fresh->commit(dir_ / "new.bin").ok());
  ::umask(mask);
  EXPECT_EQ(mode_of(dir_ / "new.bin"), 0640u);
}

TEST_F(FilesTest, AStagedFileThatFailsOrIsDroppedLeavesNothing) {
  fs::create_directories(dir_ / "taken");
  ASSERT_TRUE(write_file(dir_ / "kept", "kept").ok());
  {
    auto dropped = StagedFile::create(dir_);
    ASSERT_TRUE(dropped.ok() && dropped->write("partial").ok());
    StagedFile moved = std::move(*dropped);  // the temporary goes with the move
    // "kept", "taken" and one temporary: the moved-from object no longer owns it, and leaving the
    // block removes it once, through `moved`.
    EXPECT_EQ(names_in(dir_).size(), 3u);
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"kept", "taken"}));

  auto blocked = StagedFile::create(dir_);
  ASSERT_TRUE(blocked.ok() && blocked->write("x").ok());
  // A file cannot be renamed over a directory, so the commit fails at its last step and must clean
  // up after itself.
  const auto committed = blocked->commit(dir_ / "taken");
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), "Is a directory");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"kept", "taken"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
  EXPECT_EQ(read_file(dir_ / "kept").value_or("?"), "kept");

  const auto missing = StagedFile::create(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace base
