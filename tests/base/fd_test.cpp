/*
 * Checks that stored files can be opened and removed only by a path below a given folder, that
 * paths are compared by whole components, and that a spool file can exist without a name. The open
 * and remove tests each build their own Disk, a real tree in a temporary folder with links, a pipe
 * and files outside, so the removals of one can't disturb the other. Failures are told apart by
 * kind: ErrOutside for a path that isn't allowed, ErrNotExist for an allowed one with nothing
 * there.
 */
#include "base/fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::base {
namespace {

// Reads on from the descriptor's current offset until read gives 0 or a negative count, so a read
// error ends the text just as the end of the file does.
std::string readAll(const Fd& fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A data folder with one stored file, and beside it, outside the folder, a secret that a
// stored path must never reach: by "..", by its absolute path, or through a link on any
// component.
struct Disk {
  // The order counts: v2 must exist before a link is put in it, and the stored file's write has to
  // make ann before up goes there. The checks are EXPECT because ASSERT returns from its function,
  // which a constructor can't do.
  Disk() {
    secret = dir.Write("secret.txt", "the secret");
    dir.Write("elsewhere/inner/secret.txt", "the other secret");
    good = dir.Write("data/releases/ann/app/v1/app.tar", "the asset");
    folder = dir.Sub("data/releases");
    EXPECT_TRUE(MakeDirs(dir.Sub("data/releases/ann/app/v2"), 0755));
    EXPECT_TRUE(MakeDirs(dir.Sub("data/releases/ann/app/v1/sub"), 0755));
    EXPECT_EQ(::symlink(secret.c_str(), dir.Sub("data/releases/ann/app/v2/file.txt").c_str()), 0);
    EXPECT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("data/releases/linked").c_str()), 0);
    // A relative link is resolved from the folder that holds it, so ann/up leads from
    // data/releases/ann to data, one level above the stored files.
    EXPECT_EQ(::symlink("../..", dir.Sub("data/releases/ann/up").c_str()), 0);
    // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so such
    // an open would hang the test rather than fail it.
    EXPECT_EQ(::mkfifo(dir.Sub("data/releases/ann/app/v1/pipe").c_str(), 0644), 0);
  }
  testing::TempDir dir;
  std::string secret, good, folder;
};

TEST(OpenStored, OpensOnlyARegularFileBelowItsFolderWithNoLinkOnTheWay) {
  Disk d;
  auto file = OpenStored(d.folder, d.good);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(readAll(*file), "the asset");
  // The folder itself may be spelt with a trailing slash, the path with doubled ones or ".".
  auto spelt = OpenStored(d.folder + "/", d.dir.Sub("data/releases//ann/./app/v1/app.tar"));
  ASSERT_TRUE(spelt) << spelt.error().Text();
  EXPECT_EQ(readAll(*spelt), "the asset");

  struct Case {
    std::string name, path;
  };
  // A refusal may not depend on what the path leads to: ann/up ends in data, which holds no
  // secret.txt, yet the answer must be ErrOutside and not ErrNotExist. The sibling releasesx/a
  // would pass a bare prefix test, as it begins with the folder's own text.
  const Case kRefused[] = {
      {"a file outside, by its absolute path", d.secret},
      {"dot-dot out of the folder", d.folder + "/../secret.txt"},
      {"dot-dot that comes back in", d.folder + "/ann/../ann/app/v1/app.tar"},
      {"a relative path", "ann/app/v1/app.tar"},
      {"the folder's sibling with the folder's name as prefix", d.folder + "x/a"},
      {"the folder itself", d.folder},
      {"a link as the file", d.folder + "/ann/app/v2/file.txt"},
      {"a linked folder on the way", d.folder + "/linked/inner/secret.txt"},
      {"a relative link on the way", d.folder + "/ann/up/secret.txt"},
      {"a folder", d.folder + "/ann/app/v1/sub"},
      {"a pipe", d.folder + "/ann/app/v1/pipe"},
  };
  for (const Case& c : kRefused) {
    auto got = OpenStored(d.folder, c.path);
    ASSERT_FALSE(got) << c.name << ": opened";
    EXPECT_TRUE(got.error().Is(ErrOutside)) << c.name << ": " << got.error().Text();
  }
  auto missing = OpenStored(d.folder, d.folder + "/ann/app/v1/none.tar");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().Text();
  EXPECT_FALSE(missing.error().Is(ErrOutside));
}

// The answer is what remains below the folder once both sides are tidied: //s//releases/./a
// becomes /s/releases/a, which leaves a. By the same tidying /s/releases/a/../../x comes to /s/x,
// so it has no answer.
TEST(PathBelow, ComparesWholeComponents) {
  struct Case {
    std::string folder, path, want;  // want "-": none.
  };
  const Case kCases[] = {
      {"/s/releases", "/s/releases/a/b", "a/b"},
      {"/s/releases/", "//s//releases/./a", "a"},
      {"/s/releases", "/s/releasesx/a", "-"},
      {"/s/releases", "/s/releases", "-"},
      {"/s/releases", "/s/releases/a/../../x", "-"},
      {"/s/releases", "s/releases/a", "-"},
      {"/s/releases", "/s/repos/a", "-"},
      {"/s/releases", "", "-"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PathBelow(c.folder, c.path).value_or("-"), c.want) << c.folder << " " << c.path;
}

TEST(RemoveStored, RemovesOnlyBelowItsFolderAndNeverThroughALink) {
  Disk d;
  const std::string other = d.dir.Sub("elsewhere/inner/secret.txt");
  struct Case {
    std::string name, path;
  };
  const Case kRefused[] = {
      {"a file outside", d.secret},
      {"dot-dot out of the folder", d.folder + "/../secret.txt"},
      {"a linked folder on the way", d.folder + "/linked/inner/secret.txt"},
      {"a relative link on the way", d.folder + "/ann/up/secret.txt"},
  };
  for (const Case& c : kRefused) {
    auto gone = RemoveStored(d.folder, c.path);
    ASSERT_FALSE(gone) << c.name;
    EXPECT_TRUE(gone.error().Is(ErrOutside)) << c.name << ": " << gone.error().Text();
  }
  // A link as the file is removed itself; what it points to stays.
  ASSERT_TRUE(RemoveStored(d.folder, d.folder + "/ann/app/v2/file.txt"));
  EXPECT_EQ(ReadFile(d.secret).value_or(""), "the secret");
  EXPECT_EQ(ReadFile(other).value_or(""), "the other secret");
  EXPECT_FALSE(Exists(d.folder + "/ann/app/v2")) << "the emptied folder goes";

  // With app.tar gone, v1 still holds sub and the pipe, while the link was the only entry of v2;
  // hence one folder stays and the other went.
  ASSERT_TRUE(RemoveStored(d.folder, d.good));
  EXPECT_FALSE(Exists(d.good));
  EXPECT_TRUE(IsDir(d.folder + "/ann/app/v1")) << "a folder that still holds something stays";
  EXPECT_TRUE(RemoveStored(d.folder, d.good)) << "a missing file is no error";
  EXPECT_TRUE(RemoveStored(d.folder, d.folder + "/gone/folder/x")) << "nor a missing folder";
  ASSERT_TRUE(RemoveStored(d.folder, d.folder + "/ann/app/v1/pipe"));
  EXPECT_TRUE(IsDir(d.folder)) << "the folder itself always stays";
}

// A spool file: written and read back at any offset, while the folder holds no name for it; a
// folder that is missing is an error that names it.
TEST(OpenUnnamed, WritesAndReadsAFileNoNameLeadsTo) {
  testing::TempDir dir;
  auto fd = OpenUnnamed(dir.path());
  ASSERT_TRUE(fd) << fd.error().Text();
  const std::string text(100000, 'x');
  ASSERT_TRUE(WriteAll(fd->get(), text));
  ASSERT_TRUE(WriteAll(fd->get(), "end"));
  auto names = ListDir(dir.path());
  ASSERT_TRUE(names);
  // The message is built only when the check fails, so [0] is not evaluated on an empty list.
  EXPECT_TRUE(names->empty()) << (*names)[0];
  char buf[8];
  // The two writes follow each other, which makes 100000 + 3 bytes. Eight bytes asked for at 99999
  // therefore give the four that are left, and a read at 100003, the very end, gives 0 bytes and
  // no error.
  auto n = ReadAt(fd->get(), buf, sizeof buf, 99999);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "xend");
  auto end = ReadAt(fd->get(), buf, sizeof buf, 100003);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  auto missing = OpenUnnamed(dir.Sub("gone"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(dir.Sub("gone")), std::string::npos)
      << missing.error().Text();
}

}  // namespace
}  // namespace wendrix::base
