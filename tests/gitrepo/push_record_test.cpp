// The record of one push's updates: the hook's file, what the transport reads back, and which
// of the updates count as applied against a real bare repository.
#include "gitrepo/push_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

const std::string kRecordZero(40, '0');

// The record's file, as the hook finds it in its environment.
std::string recordFile(const PushRecord& r) {
  base::Env env;
  r.AddTo(env);
  return env.Get(std::string(kPushRecordVar)).value_or("");
}

TEST(PushRecord, WhatTheHookWritesComesBackAndTheFolderGoesWithTheRecord) {
  std::string folder;
  {
    auto record = PushRecord::Make();
    ASSERT_TRUE(record) << record.error().Text();
    const std::string file = recordFile(*record);
    ASSERT_FALSE(file.empty());
    folder = base::DirName(file);
    auto info = base::Stat(folder);
    ASSERT_TRUE(info && info->is_dir);
    EXPECT_EQ(info->mode & 0777, 0700u) << "no other user reads or writes the record";

    auto none = record->Updates();
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_THAT(*none, IsEmpty()) << "no file: the hook accepted nothing";

    const std::vector<access::RefUpdate> updates = {
        {kRecordZero, std::string(40, 'a'), "refs/heads/topic"},
        {std::string(40, 'b'), kRecordZero, "refs/tags/v1"},
    };
    ASSERT_TRUE(WriteRecord(file, updates));
    auto back = record->Updates();
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].ref, "refs/heads/topic");
    EXPECT_EQ((*back)[0].new_id, std::string(40, 'a'));
    EXPECT_EQ((*back)[1].old_id, std::string(40, 'b'));

    // The hook runs once per push: a file already there is never written through.
    auto again = WriteRecord(file, updates);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().Text(), HasSubstr(file));
  }
  EXPECT_FALSE(base::Exists(folder)) << "the record's folder is removed with it";
}

TEST(PushRecord, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  testing::TempDir dir;
  const std::string target = dir.Write("target", "kept\n");
  const std::string link = dir.Sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteRecord(link, {{kRecordZero, std::string(40, 'a'), "refs/heads/x"}}));
  EXPECT_EQ(base::ReadFile(target).value_or(""), "kept\n");
}

TEST(PushRecord, OnlyTheUpdatesGitAppliedCount) {
  testing::TempDir dir;
  testing::RepoBuilder b(dir.Sub("work"));
  const std::string one = b.Commit("one", 1'700'000'000);
  const std::string two = b.Commit("two", 1'700'000'100);
  b.Branch("kept", one);
  b.Branch("moved", two);
  b.Branch("gone", one);
  b.Tag("v1", one);
  const std::string bare = b.Bare(dir.Sub("site.git"));
  // What the repository holds now: main and moved at two, kept at one, no "gone", v1 at one.
  testing::Git({"-C", bare, "branch", "-D", "gone"});

  struct Case {
    access::RefUpdate update;
    bool applied;
    std::string why;
  };
  const Case kCases[] = {
      {{one, two, "refs/heads/main"}, true, "the ref holds the new id"},
      {{kRecordZero, one, "refs/heads/kept"}, true, "a created ref that holds the new id"},
      {{one, std::string(40, 'c'), "refs/heads/moved"}, false, "another push moved it first"},
      {{kRecordZero, two, "refs/heads/never"}, false, "a ref git did not create"},
      {{one, kRecordZero, "refs/heads/gone"}, true, "a deletion: the ref is gone"},
      {{one, kRecordZero, "refs/tags/v1"}, false, "a deletion git refused: the tag is still there"},
  };
  auto record = PushRecord::Make();
  ASSERT_TRUE(record) << record.error().Text();
  std::vector<access::RefUpdate> updates;
  for (const Case& c : kCases) updates.push_back(c.update);
  ASSERT_TRUE(WriteRecord(recordFile(*record), updates));

  auto landed = record->Landed(base::Context::Background(), "git", bare);
  ASSERT_TRUE(landed) << landed.error().Text();
  for (const Case& c : kCases) {
    const bool seen = landed->before.contains(c.update.ref) || landed->after.contains(c.update.ref);
    EXPECT_EQ(seen, c.applied) << c.update.ref << ": " << c.why;
  }
  EXPECT_THAT(landed->before,
              UnorderedElementsAre(Pair("refs/heads/main", one), Pair("refs/heads/gone", one)));
  EXPECT_THAT(landed->after,
              UnorderedElementsAre(Pair("refs/heads/main", two), Pair("refs/heads/kept", one)));

  auto empty = PushRecord::Make();
  ASSERT_TRUE(empty);
  auto nothing = empty->Landed(base::Context::Background(), "git", bare);
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_TRUE(nothing->empty()) << "a push the hook refused changed nothing";
}

}  // namespace
}  // namespace wendrix::gitrepo
