// Files of a revision as streams from a real bare repository: what the head callback sees,
// what reaches the sink, directories and missing paths, and a sink that stops git.
#include "gitrepo/blobstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

class BlobStream : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("short.txt", "hi\n");
    b.Write("late.bin", kLate);
    b.Write("docs/a.txt", "a\n");
    b.Write("docs/deep/b.txt", "b\n");
    b.Commit("first", 1700000000);
    dir_ = b.Bare(tmp_.Sub("repo.git"));
  }

  // 100 KiB of text, then a zero byte: far longer than a head of 8000 and than one pipe read.
  const std::string kLate = std::string(100 << 10, 'x') + std::string(1, '\0');
  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(BlobStream, HeadThenEverythingInOrder) {
  using Stream = decltype(&StreamBlob);
  struct Case {
    const char* name;
    Stream stream;
    std::string path;
    bool ok;
    std::string body;  // What the sink got, in order.
  };
  const Case kCases[] = {
      {"a file", StreamBlob, "short.txt", true, "hi\n"},
      {"a file by show", StreamShow, "short.txt", true, "hi\n"},
      {"a long file", StreamBlob, "late.bin", true, kLate},
      {"a long file by show", StreamShow, "late.bin", true, kLate},
      {"a directory is no blob", StreamBlob, "docs", false, ""},
      {"a directory by show: git's listing", StreamShow, "docs", true,
       "tree main:docs\n\na.txt\ndeep/\n"},
      {"a missing file", StreamBlob, "nope.txt", false, ""},
      {"a missing file by show", StreamShow, "nope.txt", false, ""},
  };
  for (const Case& c : kCases) {
    int heads = 0;
    std::string head, body;
    auto begin = [&](std::string_view h) -> Status {
      ++heads;
      head = std::string(h);
      EXPECT_TRUE(body.empty()) << c.name << ": the head comes before any byte";
      return {};
    };
    auto sink = [&](std::string_view chunk) -> Status {
      body.append(chunk);
      return {};
    };
    Status st = c.stream(ctx_, "git", dir_, "main", c.path, 8000, begin, sink);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    // The head is the first 8000 bytes, or the whole output when it is shorter; a failure
    // passes nothing on.
    EXPECT_EQ(heads, c.ok ? 1 : 0) << c.name;
    EXPECT_EQ(head, c.body.substr(0, 8000)) << c.name;
  }
}

TEST_F(BlobStream, AnErrorOfTheHeadOrTheSinkStopsGit) {
  int chunks = 0;
  auto refuse = [](std::string_view) -> Status { return Fail(Error("refused")); };
  auto count = [&](std::string_view) -> Status {
    ++chunks;
    return {};
  };
  Status st = StreamShow(ctx_, "git", dir_, "main", "late.bin", 8000, refuse, count);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused");
  EXPECT_EQ(chunks, 0);

  auto ok = [](std::string_view) -> Status { return {}; };
  auto stop = [&](std::string_view) -> Status {
    ++chunks;
    return Fail(Error("gone"));
  };
  st = StreamBlob(ctx_, "git", dir_, "main", "late.bin", 8000, ok, stop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "gone");
  EXPECT_EQ(chunks, 1);
}

}  // namespace
}  // namespace wendrix::gitrepo
