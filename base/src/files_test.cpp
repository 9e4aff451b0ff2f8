/*
 * Runs the file helpers against the real file system, because the checks concern permission bits,
 * leftover directory entries and the system's own error text. The tests work below a scratch path
 * that the fixture derives from the process id and wipes before and after each test, so two tests
 * of one process must not run at the same time.
 */
#include "base/src/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()));
    // Only clears the path and does not create it: a test makes the directory itself, or leaves
    // that to create_parent_dirs().
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, so a regular file's 0100640 compares equal to 0640.
  return st.st_mode & 0777;
}

TEST_F(FilesTest, WriteCreatesParentsThenReadsBack) {
  const auto path = dir_ / "a" / "b" / "f.txt";
  ASSERT_TRUE(create_parent_dirs(path).ok());
  ASSERT_TRUE(write_file(path, "one").ok());
  ASSERT_TRUE(write_file(path, "xy").ok());  // truncates
  EXPECT_EQ(read_file(path), "xy");
}

TEST_F(FilesTest, ReplaceKeepsModeOfExistingFileAndLeavesNoTemporary) {
  fs::create_directories(dir_);
  const auto path = dir_ / "list.json";
  ASSERT_TRUE(write_file(path, "old").ok());
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(replace_file(path, "new").ok());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0640u);
  // list.json must be the single entry, so a temporary left beside it would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReplaceGivesNewFilesUmaskedDefaultMode) {
  fs::create_directories(dir_);
  // The umask belongs to the whole process, so it is pinned for this call and then put back; 0666
  // without 022 gives the expected 0644.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(replace_file(dir_ / "new.json", "x").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "new.json"), 0644u);
}

TEST_F(FilesTest, FailuresCarryTheSystemText) {
  fs::create_directories(dir_);
  ASSERT_TRUE(write_file(dir_ / "plain", "x").ok());
  // A regular file stands where a directory is needed, which fails whatever the user's permissions
  // are.
  const auto blocked = dir_ / "plain" / "sub" / "f";
  auto made = create_parent_dirs(blocked);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("Not a directory"), std::string::npos) << made.error();
  auto written = replace_file(dir_ / "missing" / "f", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");
  EXPECT_EQ(read_utf8_file(dir_ / "nothing"), std::nullopt);
  EXPECT_EQ(read_file(dir_), std::nullopt);  // a directory is not an empty file
  ASSERT_TRUE(write_file(dir_ / "empty", "").ok());
  EXPECT_EQ(read_file(dir_ / "empty"), "");
  // The byte 0xFF occurs nowhere in valid UTF-8.
  ASSERT_TRUE(write_file(dir_ / "bad", "\xFF").ok());
  EXPECT_EQ(read_utf8_file(dir_ / "bad"), std::nullopt);
}

}  // namespace
}  // namespace base
