// Settings of one repository saved by several callers at the same moment, against the real
// wendrix serve with curl: whatever order they land in, the repository ends as one of them left
// it, its HEAD naming the default branch its row names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

// Rounds of changes of the default branch sent together through the project API, one caller
// per branch; after each round the bare repository's HEAD is the branch the project answers
// with. A change moved HEAD and then wrote the row, so two changes that met could leave HEAD
// at one branch and the row at another: the page named one default branch and a clone
// checked out the other.
TEST(SettingsRace, DefaultBranchChangesAtOnceLeaveHeadAndRowAgreeing) {
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(ann, "site", "private");
  site.Start();
  const std::string token = site.Token(ann);
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README.md", "race\n", "start");
  const std::vector<std::string> branches = {"one", "two", "three", "four"};
  std::vector<std::string> push = {"push", "-q", site.URL(repo, "ann", token), "main"};
  for (const std::string& b : branches) push.push_back("main:refs/heads/" + b);
  ASSERT_EQ(site.Git(push, work).exit_code, 0);
  ASSERT_TRUE(site.PushesProcessed());

  auto setDefault = [&](const std::string& branch) {
    return Curl(
        site.URL("/api/v1/projects/ann/site"),
        {"-X", "PUT", "-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
         "--data", R"({"default_branch":")" + branch + R"("})"});
  };
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(setDefault("main").code, 200);
    std::vector<std::thread> callers;
    std::vector<int> codes(branches.size());
    for (std::size_t i = 0; i < branches.size(); ++i)
      callers.emplace_back([&, i] { codes[i] = setDefault(branches[i]).code; });
    for (std::thread& t : callers) t.join();
    EXPECT_THAT(codes, ::testing::Each(200)) << "round " << round;
    auto row = store::RepoByID(*site.db, Ctx(), repo.ID);
    ASSERT_TRUE(row) << row.error().Text();
    const std::string head =
        base::Trim(site.Git({"-C", site.Bare(repo), "symbolic-ref", "--short", "HEAD"}).out);
    EXPECT_THAT(branches, ::testing::Contains(row->DefaultBranch)) << "round " << round;
    EXPECT_EQ(head, row->DefaultBranch) << "round " << round << ": HEAD and the row disagree";
  }
}

}  // namespace
}  // namespace wendrix::e2e
