#include "cli/listen_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/testing.h"

namespace cli {
namespace {

using testkit::TempDir;

TEST(ListenLock, OneHolderAtATimeAndItsPidIsKnown) {
  TempDir dir;
  const auto path = dir / "var/lark/listen.lock";
  EXPECT_EQ(listen_lock_holder(path), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));  // asking creates nothing
  {
    auto first = ListenLock::acquire(path);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(testkit::read_text(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(listen_lock_holder(path), ::getpid());

    // flock locks belong to the open file, so a second acquire in this very
    // process is refused just as another process's would be.
    auto second = ListenLock::acquire(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "another listen is already running for this fleet home (pid " +
                                  std::to_string(::getpid()) + " holds " + path.string() +
                                  "); stop it first, or leave it running: one is enough");
    EXPECT_EQ(listen_lock_holder(path), ::getpid());  // the refusal left the holder alone
  }
  EXPECT_EQ(listen_lock_holder(path), std::nullopt);  // released with its owner
  auto again = ListenLock::acquire(path);
  EXPECT_TRUE(again.ok());
}

TEST(ListenLock, AHolderWithoutAPidYetIsStillNamedAsSuch) {
  TempDir dir;
  const auto path = dir / "listen.lock";
  auto held = ListenLock::acquire(path);
  ASSERT_TRUE(held.ok());
  dir.write("listen.lock", "");  // as between another process's lock and its write
  EXPECT_EQ(listen_lock_holder(path), 0);
  auto refused = ListenLock::acquire(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("(another process holds "), std::string::npos) << refused.error();
}

TEST(ListenLock, AStaleFileFromAnEndedRunIsTakenOver) {
  TempDir dir;
  const auto path = dir.write("listen.lock", "999999999999\n");
  EXPECT_EQ(listen_lock_holder(path), std::nullopt);
  auto lock = ListenLock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error();
  // The longer pid of the ended run is gone whole, not only overwritten.
  EXPECT_EQ(testkit::read_text(path), std::to_string(::getpid()) + "\n");
}

TEST(ListenLock, AnUncreatableDirectoryIsReported) {
  TempDir dir;
  dir.write("var", "a file where a directory should be");
  auto lock = ListenLock::acquire(dir / "var/lark/listen.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().rfind("creating " + (dir / "var/lark").string() + ": ", 0), 0u)
      << lock.error();
}

}  // namespace
}  // namespace cli
