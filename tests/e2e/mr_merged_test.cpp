// What a merged request shows of its change, in the real wendrix serve: branches pushed and
// merged by the real git client over HTTP, merges through the API and the page's form, then
// the request's page, its tabs and its card read with curl, anonymously, as a public
// repository's visitor sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/merge_requests.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every road that merges a request (a local merge pushed to the target, the API, the page's
// form; with the source branch removed or kept, merged or squashed) leaves the request showing
// the two commits and two files it merged, from what was recorded when it merged: on the page
// ("wants to merge 2 commits"), on the Commits and Changes tabs, and on its card (+5 −1).
TEST(MergedRequest, ShowsWhatItMergedOnEveryRoad) {
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(ann, "pub", "public");
  ASSERT_TRUE(store::RemoveProtected(*site.db, Ctx(), repo.ID, "main"));
  site.Start();
  const std::string token = site.Token(ann);
  const std::string remote = site.URL(repo, "ann", token);
  const std::string work = site.dir.Sub("work");
  auto git = [&](const std::vector<std::string>& args) {
    auto out = site.Git(args, work);
    EXPECT_EQ(out.exit_code, 0) << base::Join(args, " ") << ": " << out.err;
  };
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "shared.txt", "one\n", "Start");
  git({"push", "-q", remote, "main"});
  ASSERT_TRUE(site.PushesProcessed());
  auto api = [&](const std::string& path, const nlohmann::json& body) {
    return Curl(site.URL("/api/v1/projects/ann/pub" + path),
                {"-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
                 "--data-binary", body.dump()});
  };

  enum class Road { kPush, kAPI, kPage };
  struct Case {
    std::string branch;
    Road road;
    bool remove;  // Whether the merge removes the source branch.
    bool squash;
  };
  const Case kCases[] = {
      {"pushed", Road::kPush, true, false},   {"pushed-kept", Road::kPush, false, false},
      {"by-api", Road::kAPI, true, false},    {"by-api-kept", Road::kAPI, false, false},
      {"api-squash", Road::kAPI, true, true}, {"by-page", Road::kPage, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.branch);
    // Two commits on a branch off main: two files, five lines added and one removed.
    git({"checkout", "-q", "main"});
    git({"fetch", "-q", remote, "main"});
    git({"reset", "-q", "--hard", "FETCH_HEAD"});
    const std::string base = site.Rev(repo, "refs/heads/main");
    git({"checkout", "-q", "-b", c.branch});
    CommitFile(site, work, c.branch + ".txt", "a\nb\nc\n", "First of " + c.branch);
    ASSERT_TRUE(base::WriteFileAtomic(work + "/shared.txt", c.branch + "\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(work + "/" + c.branch + ".txt", "a\nb\nc\nd\n", 0644));
    const std::string head = CommitAll(site, work, "Second of " + c.branch);
    git({"push", "-q", remote, c.branch});
    ASSERT_TRUE(site.PushesProcessed());
    CurlAnswer opened = api("/merge_requests", {{"title", "Take " + c.branch},
                                                {"source_branch", c.branch},
                                                {"target_branch", "main"},
                                                {"remove_source_branch", c.remove}});
    ASSERT_EQ(opened.code, 201) << opened.body;
    const std::int64_t n = nlohmann::json::parse(opened.body).at("iid").get<std::int64_t>();
    const std::string page = "/ann/pub/-/merge-requests/" + std::to_string(n);

    switch (c.road) {
      case Road::kPush:
        git({"checkout", "-q", "main"});
        git({"merge", "-q", "--no-ff", "-m", "Merge " + c.branch, c.branch});
        git({"push", "-q", remote, "main"});
        break;
      case Road::kAPI: {
        CurlAnswer merged = api("/merge_requests/" + std::to_string(n) + "/merge",
                                {{"remove_source_branch", c.remove}, {"squash", c.squash}});
        ASSERT_EQ(merged.code, 200) << merged.body;
        break;
      }
      case Road::kPage: {
        CurlAnswer merged =
            PostForm(site, ann, page + "/merge", {{"remove_source_branch", c.remove ? "1" : "0"}});
        ASSERT_EQ(merged.code, 303) << ErrorOf(merged);
        break;
      }
    }
    ASSERT_TRUE(site.PushesProcessed());
    auto mr = store::MergeRequestByNumber(*site.db, Ctx(), repo.ID, n);
    ASSERT_TRUE(mr);
    ASSERT_EQ(mr->Status, store::MRStatus::kMerged);
    EXPECT_EQ(mr->MergedHead, head);
    EXPECT_EQ(mr->MergedBase, base);
    EXPECT_EQ(site.Rev(repo, "refs/heads/" + c.branch).empty(), c.remove);

    CurlAnswer overview = Curl(site.URL(page));
    ASSERT_EQ(overview.code, 200);
    EXPECT_THAT(overview.body, HasSubstr("data-commit-phrase>2 commits<"));
    EXPECT_THAT(overview.body, HasSubstr("Commits <b>2</b>"));
    EXPECT_THAT(overview.body, HasSubstr("Changes <b>2</b>"));
    // The card's facts, in the page's description as in its picture.
    EXPECT_THAT(overview.body, HasSubstr("+5 \u22121"));
    EXPECT_THAT(overview.body, Not(HasSubstr("+0 \u22120")));
    CurlAnswer commits = Curl(site.URL(page + "?tab=commits"));
    EXPECT_THAT(commits.body, HasSubstr("First of " + c.branch));
    EXPECT_THAT(commits.body, HasSubstr("Second of " + c.branch));
    CurlAnswer changes = Curl(site.URL(page + "?tab=changes"));
    EXPECT_THAT(changes.body, HasSubstr(c.branch + ".txt"));
    EXPECT_THAT(changes.body, HasSubstr("shared.txt"));
  }
}

}  // namespace
}  // namespace wendrix::e2e
