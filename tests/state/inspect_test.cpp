/*
 * Checks how Inspect judges a candidate storage folder, by the key of the localised error it gives
 * and the sizes it reports beside it. Most tests pass a stand-alone measuring function, so the
 * free space is a chosen number and not the machine's; the last test leaves it out and lets a
 * small mounted volume be measured. Together the cases pin an order: the text of the path is
 * judged first, then what is found there, then the volume is measured, and a probe file tests
 * writing after that. Errors from the measurement onwards may therefore come with sizes, earlier
 * ones do not.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "state/state.h"
#include "support/testutil.h"

namespace wendrix::state {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The returned function ignores its path and holds its own copy of the number, so it stays valid
// after this call. Total and reserved are fixed at 100 and 5 GiB for the tests to recognise.
UsageFunc fixedFree(std::uint64_t free) {
  return [free](const std::string&) -> Result<diskusage::Space> {
    return diskusage::Space{free, 100 * kGiB, 5 * kGiB};
  };
}

// Gives "" when there is no error, so an ASSERT_EQ with a real key also proves that in.error may
// be dereferenced afterwards.
std::string keyOf(const Inspection& in) {
  if (!in.error) return "";
  const auto* loc = in.error->AsLocalised();
  return loc ? loc->key : "(not localised) " + in.error->Text();
}

// A file system mounted over a folder for the length of a test; tests that need one skip when
// the machine refuses mounts (no privilege).
class ScopedMount {
 public:
  ScopedMount(const std::string& target, const char* fstype, const char* source,
              unsigned long flags, const char* data)
      : target_(target) {
    ok_ = ::mount(source, target.c_str(), fstype, flags, data) == 0;
    // Copied at once, before another call can overwrite errno; it has a meaning only when ok_ is
    // false.
    errno_ = errno;
  }
  ~ScopedMount() {
    // Only a mount that succeeded is undone. MNT_DETACH takes it out of the tree even while
    // something still uses it.
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  int err() const { return errno_; }

 private:
  std::string target_;
  bool ok_ = false;
  int errno_ = 0;
};

TEST(Inspect, RefusesBadCandidatesInOrder) {
  testing::TempDir dir;
  std::string file = dir.Write("plain.txt", "x");
  struct Case {
    std::string name, candidate, key;
  };
  // The line feed stands before "/." so that it is inside the text, where trimming the ends cannot
  // remove it. "a\nb" breaks two rules at once and so pins which one is reported.
  const Case kCases[] = {
      {"empty", "", "err.pathMissing"},
      {"blanks only", " \t ", "err.pathMissing"},
      {"line feed inside an existing folder's name", dir.path() + "\n/.", "err.pathNewline"},
      {"carriage return", "/tmp\rx", "err.pathNewline"},
      {"relative", "data/repos", "err.pathAbsolute"},
      {"relative with a line feed is a line-break error first", "a\nb", "err.pathNewline"},
      {"missing", dir.Sub("nope"), "err.pathAbsent"},
      {"below a file", file + "/sub", "err.pathAbsent"},
      {"a file where a folder is expected", file, "err.pathDir"},
  };
  for (const auto& c : kCases) {
    Inspection in = Inspect(c.candidate, fixedFree(10 * kGiB));
    EXPECT_EQ(keyOf(in), c.key) << c.name;
    EXPECT_EQ(in.space.total, 0u) << c.name << ": no sizes before the volume is measured";
  }
}

TEST(Inspect, ReturnsTheCleanedPathAndSizes) {
  testing::TempDir dir;
  // The blanks go, the doubled slashes and "." collapse, and "sub/.." cancels out, which leaves
  // the folder itself. No "sub" exists, so this has to be done on the text and not by looking the
  // path up.
  Inspection in = Inspect("  " + dir.path() + "//./sub/..//  ", fixedFree(10 * kGiB));
  ASSERT_TRUE(in.ok()) << in.error->Text();
  EXPECT_EQ(in.path, dir.path());
  EXPECT_EQ(in.space.free, 10 * kGiB);
  EXPECT_EQ(in.space.total, 100 * kGiB);
  EXPECT_EQ(in.space.reserved, 5 * kGiB);
  EXPECT_FALSE(base::Exists(dir.Sub(std::string(kProbeFile)))) << "the probe is removed";
  auto left = base::ListDir(dir.path());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

TEST(Inspect, FreeSpaceBoundaryIsOneGiB) {
  testing::TempDir dir;
  Inspection low = Inspect(dir.path(), fixedFree(kGiB - 1));
  // 1073741823 bytes is just under 1024 MiB, so the unit stays MiB and rounding prints 1024.0.
  ASSERT_EQ(keyOf(low), "err.pathSpace");
  EXPECT_EQ(low.error->AsLocalised()->args, (base::Args{"1024.0 MiB", "1.0 GiB"}));
  EXPECT_EQ(low.error->Text(), "not enough free space: 1024.0 MiB free, at least 1.0 GiB");
  EXPECT_EQ(low.path, dir.path());
  EXPECT_EQ(low.space.free, kGiB - 1) << "the figures come back beside the error";
  EXPECT_EQ(low.space.total, 100 * kGiB);

  // Exactly 1 GiB is enough: the minimum is inclusive.
  EXPECT_TRUE(Inspect(dir.path(), fixedFree(kGiB)).ok());
}

TEST(Inspect, UnmeasurableVolumeGivesTheSystemsText) {
  testing::TempDir dir;
  Inspection in = Inspect(dir.path(), [](const std::string&) -> Result<diskusage::Space> {
    return Fail(Error("statfs: input/output error"));
  });
  ASSERT_EQ(keyOf(in), "err.pathFree");
  EXPECT_EQ(in.error->AsLocalised()->args, (base::Args{"statfs: input/output error"}));
}

TEST(Inspect, LeftoverProbeMeansNotWritableAndKeepsSizes) {
  testing::TempDir dir;
  std::string probe = dir.Write(std::string(kProbeFile), "");
  Inspection in = Inspect(dir.path(), fixedFree(10 * kGiB));
  ASSERT_EQ(keyOf(in), "err.pathWrite");
  EXPECT_EQ(in.space.free, 10 * kGiB);
  EXPECT_TRUE(base::Exists(probe)) << "a file that was not ours stays";
}

TEST(Inspect, ReadOnlyFolderIsNotWritable) {
  testing::TempDir dir;
  std::string target = dir.Sub("ro");
  ASSERT_TRUE(base::MakeDirs(target, 0755).has_value());
  // Root passes every permission bit, so a read-only mount is the test there; other users get
  // a folder without write permission.
  std::optional<ScopedMount> bind, remount;
  if (::geteuid() == 0) {
    // Binding the folder onto itself makes it a mount of its own, so the remount below can turn
    // just this folder read-only and not the file system around it.
    bind.emplace(target, nullptr, target.c_str(), MS_BIND, nullptr);
    if (!bind->ok()) GTEST_SKIP() << "mounts are refused here: " << std::strerror(bind->err());
    remount.emplace(target, nullptr, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    ASSERT_TRUE(remount->ok()) << std::strerror(remount->err());
  } else {
    ASSERT_EQ(::chmod(target.c_str(), 0555), 0);
  }
  Inspection in = Inspect(target, fixedFree(10 * kGiB));
  EXPECT_EQ(keyOf(in), "err.pathWrite");
  EXPECT_EQ(in.space.total, 100 * kGiB);
  // The mounts must go before the chmod, which would fail on a read-only mount.
  remount.reset();
  bind.reset();
  ::chmod(target.c_str(), 0755);
}

TEST(Inspect, SmallVolumeHasTooLittleSpace) {
  testing::TempDir dir;
  std::string target = dir.Sub("small");
  ASSERT_TRUE(base::MakeDirs(target, 0755).has_value());
  ScopedMount tmpfs(target, "tmpfs", "tmpfs", 0, "size=4m");
  if (!tmpfs.ok()) GTEST_SKIP() << "mounts are refused here: " << std::strerror(tmpfs.err());
  Inspection in = Inspect(target);
  ASSERT_EQ(keyOf(in), "err.pathSpace");
  EXPECT_GT(in.space.total, 0u);
  EXPECT_LE(in.space.total, 4u << 20);
  // Only the minimum is compared, as the free figure depends on the real volume.
  EXPECT_EQ(in.error->AsLocalised()->args.at(1), base::Arg("1.0 GiB"));
}

}  // namespace
}  // namespace wendrix::state
