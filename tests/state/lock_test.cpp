#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "state/state.h"
#include "support/testutil.h"

namespace wendrix::state {
namespace {

using ::testing::HasSubstr;

const std::string kEnv(kLockFdEnv);

TEST(DirLock, OneHolderAtATime) {
  testing::TempDir dir;
  {
    auto held = DirLock::Take(dir.path());
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    EXPECT_EQ(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no child inherits it";
    EXPECT_EQ(base::Trim(base::ReadFile(dir.Sub(std::string(kLockFile))).value_or("")),
              std::to_string(::getpid()));

    // Another open description of the file conflicts, as another process's would.
    auto second = DirLock::Take(dir.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(second.error().Text(), HasSubstr(dir.path()));
    EXPECT_THAT(second.error().Text(), HasSubstr("(proces " + std::to_string(::getpid()) + ")"));
  }
  EXPECT_TRUE(DirLock::Take(dir.path()).has_value()) << "free again once the holder is gone";
}

// What a restart in place hands over: the descriptor that holds the lock, named in the
// environment. The fresh copy keeps the lock on it; nobody else could take it meanwhile.
TEST(DirLock, TakesOverAHandedOverLock) {
  testing::TempDir dir;
  const std::string file = dir.Sub(std::string(kLockFile));
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);  // Not close-on-exec: crossed an exec.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::setenv(kEnv.c_str(), std::to_string(fd).c_str(), 1);
  {
    auto taken = DirLock::Take(dir.path());
    ASSERT_TRUE(taken.has_value()) << taken.error().Text();
    EXPECT_EQ(taken->fd(), fd);
    EXPECT_EQ(std::getenv(kEnv.c_str()), nullptr) << "children never see the variable";
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_FALSE(DirLock::Take(dir.path()).has_value()) << "still held";
    EXPECT_THAT(taken->HandOver(), ::testing::Eq(kEnv + "=" + std::to_string(fd)));
  }
  EXPECT_TRUE(DirLock::Take(dir.path()).has_value());
}

TEST(DirLock, IgnoresAHandOverThatIsNotThisFoldersLock) {
  testing::TempDir dir;
  // The lock of another folder (the configuration changed before the restart) is let go.
  int other = ::open(dir.Sub("other.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::setenv(kEnv.c_str(), std::to_string(other).c_str(), 1);
  {
    auto taken = DirLock::Take(dir.path());
    ASSERT_TRUE(taken.has_value()) << taken.error().Text();
    int probe = ::open(dir.Sub("other.lock").c_str(), O_RDWR);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "closed, and so released";
    ::close(probe);
  }

  // A value that names no descriptor above standard error is no hand-over, and nothing is
  // closed for it.
  for (const char* bad : {"", "x", "1", "-5", "99999"}) {
    ::setenv(kEnv.c_str(), bad, 1);
    auto again = DirLock::Take(dir.path());
    EXPECT_TRUE(again.has_value()) << bad;
    EXPECT_EQ(std::getenv(kEnv.c_str()), nullptr) << bad;
  }
  EXPECT_NE(::fcntl(1, F_GETFD), -1);
}

// A copy of a state folder brings the installation id along: while one serve holds the id,
// a start with the same id in another folder stops, naming that folder and its id file; other
// ids and the restart's hand-over are not hindered.
TEST(IDClaim, OneHolderOfAnIdAtATime) {
  testing::TempDir original, copy;
  const std::string id = "0123456789abcdef" + std::to_string(::getpid());
  {
    auto held = IDClaim::Take(original.path(), id);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    EXPECT_EQ(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    auto copied = IDClaim::Take(copy.path(), id);
    ASSERT_FALSE(copied.has_value());
    EXPECT_THAT(copied.error().Text(), HasSubstr("de state-map " + copy.path() + " "));
    EXPECT_THAT(copied.error().Text(), HasSubstr("verwijder " + copy.path() + "/instance_id"));
    EXPECT_TRUE(IDClaim::Take(copy.path(), id + "0").has_value()) << "another id is free";
  }
  {
    // The restart in place hands the descriptor over (here a duplicate, as the exec leaves it):
    // the fresh copy keeps the claim on it, nobody could take it meanwhile.
    auto held = IDClaim::Take(original.path(), id);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    const int crossed = ::dup(held->fd());
    ASSERT_GE(crossed, 3);
    *held = std::move(*IDClaim::Take(copy.path(), id + "1"));  // The first descriptor closes.
    EXPECT_FALSE(IDClaim::Take(copy.path(), id).has_value()) << "still held by the duplicate";
    const std::string env(kClaimFdEnv);
    ::setenv(env.c_str(), std::to_string(crossed).c_str(), 1);
    auto again = IDClaim::Take(original.path(), id);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->fd(), crossed);
    EXPECT_EQ(std::getenv(env.c_str()), nullptr) << "children never see the variable";
    EXPECT_EQ(again->HandOver(), env + "=" + std::to_string(crossed));
  }
  EXPECT_TRUE(IDClaim::Take(copy.path(), id).has_value()) << "free once the holder is gone";
}

}  // namespace
}  // namespace wendrix::state
