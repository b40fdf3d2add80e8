// Commit pushers: the first push of each commit into a repository is remembered.
#include "store/pushers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Covers the record of who first pushed a commit into a repository. RememberPushers writes rows
// for one user, and PushersByRepo and PushersBySHA read them back together with that user's name
// and avatar. Two users and two repositories let a test change the pusher or the repository alone.
class PushersTest : public testing::RepoStoreTest {
 protected:
  // The base SetUp must run first, since it opens the store that the helpers below write to.
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    Exec("UPDATE users SET avatar_url = 'https://a/ann.png' WHERE id = ?", {ann_});
    repo_ = MustRepo(RepoOwner::kUser, ann_, "garden").ID;
    other_ = MustRepo(RepoOwner::kUser, ann_, "shed").ID;
  }
  std::int64_t ann_ = 0, bob_ = 0, repo_ = 0, other_ = 0;
};

std::vector<std::string> Keys(const PusherMap& m) {
  std::vector<std::string> out;
  for (const auto& [sha, p] : m) out.push_back(sha);
  return out;
}

TEST_F(PushersTest, TheFirstPushOfACommitIsKept) {
  // The first id is stored trimmed, as aaa, and the blank and empty ones are skipped, so this call
  // keeps two commits.
  ASSERT_TRUE(RememberPushers(s(), Ctx(), repo_, ann_,
                              {{" aaa\n", "Ann A", "ann@x"},
                               {"  ", "Blank", "b@x"},
                               {"", "Empty", "e@x"},
                               {"bbb", "Bee", "bee@x"}}));
  // One call mixes a known commit with a new one: aaa stays with ann and her author data, while
  // ccc is added for bob.
  ASSERT_TRUE(
      RememberPushers(s(), Ctx(), repo_, bob_, {{"aaa", "Other", "o@x"}, {"ccc", "C", "c@x"}}));
  // First is judged per repository, so the same commit belongs to bob here.
  ASSERT_TRUE(RememberPushers(s(), Ctx(), other_, bob_, {{"aaa", "Ann A", "ann@x"}}));

  auto all = *PushersByRepo(s(), Ctx(), repo_);
  EXPECT_THAT(Keys(all), UnorderedElementsAre("aaa", "bbb", "ccc"));
  const Pusher& a = all.at("aaa");
  EXPECT_EQ(a.UserID, ann_);
  EXPECT_EQ(a.Username, "ann");
  EXPECT_EQ(a.AvatarURL, "https://a/ann.png");
  EXPECT_EQ(a.Name, "Ann A");
  EXPECT_EQ(a.Email, "ann@x");
  EXPECT_EQ(all.at("ccc").Username, "bob");
  EXPECT_EQ(PushersByRepo(s(), Ctx(), other_)->at("aaa").Username, "bob");
}

// A zero repository, a zero user or an empty list succeeds without writing.
TEST_F(PushersTest, NothingToRememberIsNoError) {
  EXPECT_TRUE(RememberPushers(s(), Ctx(), 0, ann_, {{"aaa", "", ""}}));
  EXPECT_TRUE(RememberPushers(s(), Ctx(), repo_, 0, {{"aaa", "", ""}}));
  EXPECT_TRUE(RememberPushers(s(), Ctx(), repo_, ann_, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commit_pushers"), 0);
}

TEST_F(PushersTest, LookupsByCommit) {
  ASSERT_TRUE(RememberPushers(s(), Ctx(), repo_, ann_, {{"aaa", "", ""}, {"bbb", "", ""}}));
  // An unknown commit is just absent from the answer.
  EXPECT_THAT(Keys(*PushersBySHA(s(), Ctx(), repo_, {"aaa", "zzz"})), UnorderedElementsAre("aaa"));
  EXPECT_THAT(*PushersBySHA(s(), Ctx(), repo_, {}), IsEmpty());
  EXPECT_THAT(*PushersBySHA(s(), Ctx(), 0, {"aaa"}), IsEmpty());
  EXPECT_THAT(*PushersBySHA(s(), Ctx(), other_, {"aaa"}), IsEmpty());

  // A long list is answered whole.
  std::vector<PushAuthor> many;
  std::vector<std::string> shas;
  for (int i = 0; i < 1200; ++i) {
    many.push_back({"c" + std::to_string(i), "", ""});
    shas.push_back("c" + std::to_string(i));
  }
  ASSERT_TRUE(RememberPushers(s(), Ctx(), repo_, bob_, many));
  // An answer cut to a first batch would fall short of 1,200.
  EXPECT_EQ(PushersBySHA(s(), Ctx(), repo_, shas)->size(), 1200u);

  // A pusher without a user row is left out.
  {
    // Only a broken file has one: the reference to users is enforced by the store.
    SQLite::Database db(dbPath(), SQLite::OPEN_READWRITE);
    db.exec(
        "PRAGMA foreign_keys = OFF; UPDATE commit_pushers SET user_id = 4242 WHERE sha = 'bbb'");
  }
  // Commit bbb still has its row, so only the missing user keeps it out.
  EXPECT_THAT(Keys(*PushersBySHA(s(), Ctx(), repo_, {"aaa", "bbb"})), UnorderedElementsAre("aaa"));
}

}  // namespace
}  // namespace wendrix::store
