/*
 * Checks the state library's size formatting, the storage_path file, the folder size count and the
 * lookup of a disk's kind. Apart from the formatting table, the tests build what they need in a
 * temporary folder. The disk tests also hand DiskKindFrom a made-up mount table and block-device
 * folder, so their results do not depend on the disks of the machine.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/testutil.h"

namespace wendrix::state {
namespace {

TEST(Format, Table) {
  struct Case {
    std::uint64_t bytes;
    std::string want;
  };
  // Neighbours such as 1023 and 1024 sit on either side of a change of unit. The last row is 2^51
  // bytes, and 2^51 / 2^40 = 2048.
  const Case kCases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // The quotient decides the unit, the rounding only the print.
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627776, "1.0 TiB"},
      {std::uint64_t{2} << 50, "2048.0 TiB"},  // No unit above TiB.
  };
  for (const auto& c : kCases) EXPECT_EQ(Format(c.bytes), c.want) << c.bytes;
}

// The umask can only be read by setting it, so it is put back at once. It belongs to the whole
// process: a file made by another thread between the two calls would get unmasked permissions.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(StorageFile, WriteThenReadAndAbsence) {
  testing::TempDir dir;
  // Neither level exists yet: Read has to take that as absence, and Write has to create both.
  std::string state = dir.Sub("deep/state");
  auto none = Read(state);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "") << "no file, no error";

  ASSERT_TRUE(Write(state, "/srv/data").has_value());
  EXPECT_EQ(*base::ReadFile(state + "/storage_path"), "/srv/data\n");
  auto info = base::Stat(state + "/storage_path");
  // The file has exactly this mode whatever the umask, while the folder's mode is cut by it: with
  // umask 077, 0750 becomes 0700.
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_EQ(base::Stat(state)->mode & 0777, 0750u & ~currentUmask());
  EXPECT_EQ(*Read(state), "/srv/data");

  ASSERT_TRUE(Write(state, "/srv/other").has_value());
  EXPECT_EQ(*Read(state), "/srv/other");
  auto names = base::ListDir(state);
  EXPECT_EQ(*names, std::vector<std::string>{"storage_path"}) << "no temporary file is left";
}

TEST(StorageFile, ReaderTrimsAndReportsOtherFailures) {
  testing::TempDir dir;
  dir.Write("a/storage_path", "  /srv/data\r\n");
  EXPECT_EQ(*Read(dir.Sub("a")), "/srv/data");
  // Nothing but blanks reads the same as no file at all.
  dir.Write("b/storage_path", " \n");
  EXPECT_EQ(*Read(dir.Sub("b")), "");
  ASSERT_TRUE(base::MakeDirs(dir.Sub("c/storage_path"), 0755).has_value());
  EXPECT_FALSE(Read(dir.Sub("c")).has_value()) << "a folder in its place is no absence";
}

// Folder sizes differ between file systems, so the expected total asks for them here instead of
// fixing a number.
std::uint64_t lsize(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_size);
}

TEST(DirSize, CountsEverythingButLinks) {
  testing::TempDir dir;
  std::string root = dir.Sub("tree");
  dir.Write("tree/a.txt", std::string(1000, 'a'));
  dir.Write("tree/sub/b.bin", std::string(70000, 'b'));
  dir.Write("tree/sub/deeper/c", "");
  // Larger than the whole tree's file contents, so following the link would show clearly in the
  // total.
  dir.Write("outside/big", std::string(500000, 'x'));
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("tree/link").c_str()), 0);

  SizeResult got = DirSize(base::Context::Background(), root);
  ASSERT_FALSE(got.error) << got.error->Text();
  // The files give 1000 + 70000 + 0 bytes; the three folders, the root included, add their own
  // sizes.
  std::uint64_t want =
      lsize(root) + 1000 + lsize(root + "/sub") + 70000 + lsize(root + "/sub/deeper") + 0;
  EXPECT_EQ(got.total, want) << "the link and what it points at are not counted";

  SizeResult link = DirSize(base::Context::Background(), dir.Sub("tree/link"));
  EXPECT_FALSE(link.error);
  EXPECT_EQ(link.total, 0u);

  SizeResult missing = DirSize(base::Context::Background(), dir.Sub("nope"));
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->Is(base::ErrNotExist));
}

TEST(DirSize, StopsWhenTheContextEnds) {
  testing::TempDir dir;
  for (int i = 0; i < 50; ++i) dir.Write("t/f" + std::to_string(i), "12345");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the count starts, so the result does not hang on timing. The total must stay
  // below the 50 * 5 = 250 bytes of the files.
  cancel();
  SizeResult got = DirSize(ctx, dir.Sub("t"));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(base::ErrCanceled));
  EXPECT_LT(got.total, 50u * 5);
}

// A fake mount table and block-device class folder: "vdb" is a whole rotating disk with a
// partition "vdb1" that has no queue of its own; "nvme0n1" is solid-state.
class DiskKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sys/devices/vdb/queue/rotational", "1\n");
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("sys/devices/vdb/vdb1"), 0755).has_value());
    dir_.Write("sys/devices/nvme0n1/queue/rotational", "0\n");
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("sys/class/block"), 0755).has_value());
    // The link names differ from the device folders, so the flag is found only by following the
    // link: wxtest-vdb1 leads to devices/vdb/vdb1, which has no queue, and its parent vdb holds
    // the 1.
    link("../../devices/vdb/vdb1", "sys/class/block/wxtest-vdb1");
    link("../../devices/nvme0n1", "sys/class/block/wxtest-nvme0n1");
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("mnt/my disk/repos"), 0755).has_value());
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("mnt/fast"), 0755).has_value());
    // The one-word line stands before the vdb1 line, so a reader that stopped at it would miss
    // that mount. A blank in a mount point is written as \040, as in the kernel's own table.
    mounts_ =
        dir_.Write("mounts",
                   "/dev/wxtest-nvme0n1 / ext4 rw 0 0\n"
                   "proc /proc proc rw 0 0\n"
                   "short\n"
                   "/dev/wxtest-vdb1 " +
                       base::ReplaceAll(dir_.Sub("mnt/my disk"), " ", "\\040") + " ext4 rw 0 0\n");
  }
  void link(const std::string& to, const std::string& rel) {
    ASSERT_EQ(::symlink(to.c_str(), dir_.Sub(rel).c_str()), 0);
  }
  std::string kind(const std::string& path, const std::string& mounts = "") {
    return DiskKindFrom(path, mounts.empty() ? mounts_ : mounts, dir_.Sub("sys/class/block"));
  }
  testing::TempDir dir_;
  std::string mounts_;
};

TEST_F(DiskKindTest, PartitionReadsItsDisksFlagAndBlanksAreUnescaped) {
  // Both the root mount and "my disk" contain this path; the deeper one decides, hence "hdd" and
  // not the root's "ssd".
  EXPECT_EQ(kind(dir_.Sub("mnt/my disk/repos")), "hdd");
  EXPECT_EQ(kind(dir_.Sub("mnt/my disk")), "hdd");
  EXPECT_EQ(kind(dir_.Sub("mnt/fast")), "ssd") << "only the root mount holds it";
}

// Each step of the lookup can fail by itself: no table, a source that is no device, a device
// without an entry. All three give "" and not a guess.
TEST_F(DiskKindTest, UnknownIsEmpty) {
  EXPECT_EQ(kind(dir_.Sub("mnt/fast"), dir_.Sub("no-mounts")), "") << "no mount table";
  std::string virt = dir_.Write("virt-mounts", "proc / proc rw 0 0\n");
  EXPECT_EQ(kind(dir_.Sub("mnt/fast"), virt), "") << "not a /dev/ device";
  std::string gone = dir_.Write("gone-mounts", "/dev/wxtest-sdz1 / ext4 rw 0 0\n");
  EXPECT_EQ(kind(dir_.Sub("mnt/fast"), gone), "") << "no block device of that name";
}

}  // namespace
}  // namespace wendrix::state
