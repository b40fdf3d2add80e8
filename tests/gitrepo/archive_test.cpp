// Archives streamed from a real bare repository, read back with unzip and tar.
#include "gitrepo/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using wendrix::testing::KeyOf;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets a fresh bare repository with two commits. The tag v1 marks the first one, before
// later.txt existed, while main and v2 stand at the second. The presence of later.txt in a listing
// therefore tells which commit was archived.
class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("README.md", "hello\n");
    b.Write("src/main.c", "int main(void) { return 0; }\n");
    b.Commit("first", 1700000000);
    b.Tag("v1", "HEAD", "Version one", 1700000001);
    b.Write("later.txt", "later\n");
    b.Commit("second", 1700000100);
    b.Branch("v2");  // A branch named like no tag.
    dir_ = b.Bare(tmp_.Sub("repo.git"));
  }

  // Writes the archive to a file through the sink, in pieces as git makes them.
  Status toFile(const std::string& path, std::string prefix, const std::string& rev,
                const std::string& format, bool tag = false) {
    // The sink holds references to these two locals, which works because the archive call has
    // finished with the sink when it returns.
    std::string data;
    int chunks = 0;
    ByteSink sink = [&](std::string_view chunk) -> Status {
      data.append(chunk);
      ++chunks;
      return {};
    };
    // Just one branch of the condition runs, so the prefix is moved once.
    auto st = tag ? Archive(ctx_, sink, "git", dir_, std::move(prefix), rev, format)
                  : ArchiveAt(ctx_, sink, "git", dir_, std::move(prefix), rev, format);
    if (st) {
      EXPECT_GT(chunks, 0);
    }
    // Written after a failure too, with whatever arrived until then, so a test that expects an
    // error must look at the status and not at the file.
    EXPECT_TRUE(base::WriteFileAtomic(path, data));
    return st;
  }

  // The names a listing command prints, one per line.
  std::vector<std::string> list(const std::vector<std::string>& argv) {
    base::Command cmd;
    cmd.argv = argv;
    auto out = testing::RunCommand(cmd);
    EXPECT_TRUE(out.ok()) << base::Join(argv, " ") << ": " << out.err;
    std::vector<std::string> names;
    // Trimming first removes the final line feed, which would otherwise add an empty name at the
    // end.
    for (auto& line : base::Split(base::Trim(out.out), "\n")) names.push_back(line);
    return names;
  }

  // unzip -l prints a table: the name is the last column of the rows between the dashes.
  std::vector<std::string> zipNames(const std::string& path) {
    std::vector<std::string> names;
    // The second row of dashes ends the loop, which keeps the line of totals below it out of the
    // names. Taking the last field needs file names without blanks, as the fixture has.
    bool inside = false;
    for (const auto& line : list({"unzip", "-l", path})) {
      if (line.starts_with("---------")) {
        if (inside) break;
        inside = true;
        continue;
      }
      if (inside) names.push_back(base::Fields(line).back());
    }
    return names;
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  // Lies inside tmp_ and goes away with it; set by SetUp.
  std::string dir_;
};

TEST_F(Archives, ZipAndTarGzOfARevision) {
  std::string zip = tmp_.Sub("a.zip");
  // The prefix comes without a slash and gets one, so the files land in a folder. The tar archive
  // below passes repo-v2/ and must not get a second slash.
  auto st = toFile(zip, "repo-main", "main", "zip");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(zipNames(zip), ElementsAre("repo-main/", "repo-main/README.md", "repo-main/later.txt",
                                         "repo-main/src/", "repo-main/src/main.c"));

  std::string tgz = tmp_.Sub("a.tar.gz");
  st = toFile(tgz, "repo-v2/", "v2", "tar.gz");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(list({"tar", "tzf", tgz}),
              ElementsAre("repo-v2/", "repo-v2/README.md", "repo-v2/later.txt", "repo-v2/src/",
                          "repo-v2/src/main.c"));

  // An empty prefix stays empty: the files sit at the top.
  st = toFile(tgz, "", "main~1", "tar.gz");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(list({"tar", "tzf", tgz}), ElementsAre("README.md", "src/", "src/main.c"));
}

TEST_F(Archives, TagArchive) {
  std::string zip = tmp_.Sub("v1.zip");
  // The last argument selects Archive, which takes tag names alone; without it, ArchiveAt takes
  // any revision, as with the branch v2 above.
  auto st = toFile(zip, "repo-v1", "v1", "zip", true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(zipNames(zip),
              ElementsAre("repo-v1/", "repo-v1/README.md", "repo-v1/src/", "repo-v1/src/main.c"));

  auto missing = toFile(zip, "x", "v2", "zip", true);  // v2 is a branch, not a tag.
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.tagMissing");
  // A colon cannot occur in a ref name, so this is refused as an unusable tag name, with another
  // key than a well-formed name that does not exist.
  auto unusable = toFile(zip, "x", "v1:x", "zip", true);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(KeyOf(unusable.error()), "err.tag");
}

TEST_F(Archives, RefusedBeforeGitRuns) {
  // Formats must match exactly, including case. Among the revisions are a range, an empty one, one
  // with a blank, one with a backslash, and one that git would read as an option because of its
  // leading dashes.
  const struct {
    std::string rev, format;
  } kCases[] = {
      {"main", "tgz"}, {"main", "tar"},       {"main", "ZIP"},      {"main~1..main", "zip"},
      {"", "zip"},     {"--output=x", "zip"}, {"main main", "zip"}, {"a\\b", "tar.gz"},
  };
  for (const auto& c : kCases) {
    bool wrote = false;
    ByteSink sink = [&](std::string_view) -> Status {
      wrote = true;
      return {};
    };
    // A git that does not exist shows that nothing was started.
    auto st = ArchiveAt(ctx_, sink, "/nonexistent/git", dir_, "p", c.rev, c.format);
    ASSERT_FALSE(st) << c.rev << " " << c.format;
    EXPECT_EQ(KeyOf(st.error()), "err.notFound") << c.rev << " " << c.format;
    EXPECT_FALSE(wrote);
  }
}

TEST_F(Archives, FailuresCarryGitsText) {
  ByteSink sink = [](std::string_view) -> Status { return {}; };
  auto st = ArchiveAt(ctx_, sink, "git", dir_, "p", "no-such-rev", "zip");
  ASSERT_FALSE(st);
  // The name is well formed, so git itself has to reject it. Its message comes back as plain text
  // without a translation key.
  EXPECT_EQ(st.error().AsLocalised(), nullptr);
  EXPECT_THAT(st.error().Text(), HasSubstr("no-such-rev"));
}

TEST_F(Archives, ASinkFailureStopsGit) {
  const Error gone("client gone");
  int calls = 0;
  ByteSink sink = [&](std::string_view) -> Status {
    ++calls;
    return Fail(gone);
  };
  auto st = ArchiveAt(ctx_, sink, "git", dir_, "p", "main", "tar.gz");
  ASSERT_FALSE(st);
  // The sink's own error must come back, not one about git being cut short, so that the caller can
  // tell a lost client from a broken archive.
  EXPECT_TRUE(st.error().Is(gone));
  EXPECT_EQ(calls, 1);
}

// A large archive reaches the sink in many pieces while git writes it, never as one buffer.
TEST(ArchiveStream, ComesInPieces) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  // One MiB of bytes that gzip cannot shrink; a compressible file would give an archive too small
  // to need many pieces.
  std::string noise(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) {
    // Unsigned arithmetic wraps at 32 bits, so the bytes are the same in each run. The top byte is
    // used because the low bits of such a generator repeat after short cycles.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  b.Write("noise.bin", noise);
  b.Commit("noise", 1700000000);
  std::string dir = b.Bare(tmp.Sub("repo.git"));
  std::size_t total = 0, largest = 0, chunks = 0;
  ByteSink sink = [&](std::string_view chunk) -> Status {
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    ++chunks;
    return {};
  };
  auto st = ArchiveAt(base::Context::Background(), sink, "git", dir, "r", "main", "tar.gz");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_GT(total, noise.size());
  EXPECT_GT(chunks, 4u);
  // Pieces of at most 65536 bytes for more than 1048576 in total make at least 17 of them, well
  // above the 4 asked for.
  EXPECT_LE(largest, 64u << 10);
}

}  // namespace
}  // namespace wendrix::gitrepo
