// The record of one push's updates: the hook's file, what the transport reads back, and which
// of the updates count as applied against a real bare repository.
#include "gitrepo/push_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "gitrepo/bare.h"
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

TEST(PushRecord, WhatLandedIsWhatThePostReceiveHookWrote) {
  auto record = PushRecord::Make();
  ASSERT_TRUE(record) << record.error().Text();
  const std::string file = recordFile(*record);
  const std::string one(40, 'a'), two(40, 'b');
  ASSERT_TRUE(WriteRecord(file, {{one, two, "refs/heads/main"},
                                 {kRecordZero, one, "refs/heads/refused"},
                                 {one, kRecordZero, "refs/tags/v1"}}));
  auto nothing = record->Landed();
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_TRUE(nothing->empty()) << "accepted is not landed: git applied none of it";

  ASSERT_TRUE(WriteLanded(file, {{one, two, "refs/heads/main"},
                                 {kRecordZero, one, "refs/heads/new"},
                                 {one, kRecordZero, "refs/tags/v1"}}));
  auto landed = record->Landed();
  ASSERT_TRUE(landed) << landed.error().Text();
  EXPECT_THAT(landed->before,
              UnorderedElementsAre(Pair("refs/heads/main", one), Pair("refs/tags/v1", one)));
  EXPECT_THAT(landed->after,
              UnorderedElementsAre(Pair("refs/heads/main", two), Pair("refs/heads/new", one)));
  // git runs the hook once per push: a file already there is never written through.
  EXPECT_FALSE(WriteLanded(file, {{one, two, "refs/heads/main"}}));
}

// Real pushes into a repository made by Init, whose hooks run the built wendrix: the record
// holds the updates git applied to this push, and keeps them when another push moves the same
// branch before anyone reads it.
TEST(PushRecord, AnUpdateThatLandedStaysLandedWhenAnotherPushMovesItsRef) {
  testing::TempDir dir;
  const std::string bare = *Dir(dir.Sub("data"), "team", "site");
  ASSERT_TRUE(Init("git", bare, "main", testing::WendrixBinary()));
  testing::RepoBuilder work(dir.Sub("work"));
  auto push = [&](const PushRecord* record, const std::vector<std::string>& refspecs) {
    base::Command cmd;
    cmd.argv = {"git", "push", "--porcelain", bare};
    cmd.argv.insert(cmd.argv.end(), refspecs.begin(), refspecs.end());
    cmd.env = PushEnv("maintainer", {}, {}, testing::GitTestEnv());
    if (record) record->AddTo(*cmd.env);
    cmd.dir = work.work();
    cmd.timeout = std::chrono::seconds(60);
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : base::Output{};
  };
  const std::string one = work.Commit("one", 1'700'000'000);
  ASSERT_EQ(push(nullptr, {"HEAD:refs/heads/main", "HEAD:refs/heads/dir"}).exit_code, 0);

  // Two updates the hook accepts: main lands, dir/sub cannot be made beside the branch dir.
  const std::string two = work.Commit("two", 1'700'000'100);
  auto record = PushRecord::Make();
  ASSERT_TRUE(record) << record.error().Text();
  auto mine = push(&*record, {"HEAD:refs/heads/main", "HEAD:refs/heads/dir/sub"});
  EXPECT_NE(mine.exit_code, 0) << "git refused dir/sub";
  // Then another push moves main on, before the first one's record is read.
  const std::string three = work.Commit("three", 1'700'000'200);
  ASSERT_EQ(push(nullptr, {"HEAD:refs/heads/main"}).exit_code, 0);

  auto landed = record->Landed();
  ASSERT_TRUE(landed) << landed.error().Text();
  EXPECT_THAT(landed->before, UnorderedElementsAre(Pair("refs/heads/main", one)));
  EXPECT_THAT(landed->after, UnorderedElementsAre(Pair("refs/heads/main", two)))
      << "main landed at two, whatever it holds now (" << three << ")";
}

}  // namespace
}  // namespace wendrix::gitrepo
