// The first push into a repository made with a default branch the push does not bring (the
// repository's "master", the pusher's "main"), with the real git and OpenSSH clients: the
// pushed branch becomes the default, so the overview shows its commit, a clone checks it out
// without a warning, and it is protected from the start as the default would have been. A
// repository that already had a branch keeps its default as it is, and a branch the name rules
// refuse never becomes the default.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"
#include "store/patterns.h"

namespace wendrix::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A repository of the owner whose default branch is "master", as a repository made with the
// default configuration is, and whose bare repository's HEAD names it.
store::Repo masterRepo(GitSite& site, const store::User& owner, const std::string& name) {
  auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kUser, owner.ID, name, "", "master",
                             "private");
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  auto made = gitrepo::Init("git", site.Bare(*r), "master", testing::WendrixBinary());
  EXPECT_TRUE(made) << made.error().Text();
  return *r;
}

// A new work tree on the branch main with one commit.
std::string mainWork(GitSite& site, const std::string& name) {
  std::string work = site.dir.Sub(name);
  EXPECT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README.md", "# hello\n", "First words");
  return work;
}

// What the owner sees, the default branch, its protection, a clone and a developer's force
// push, once the owner's first push of main (and maybe more branches) landed.
void expectMainIsTheDefault(
    GitSite& site, const store::User& ann, const store::Repo& repo,
    const std::function<base::Output(const std::vector<std::string>&, const std::string&)>& devGit,
    const std::string& devURL) {
  ASSERT_TRUE(testing::WaitFor([&] {
    auto stored = store::RepoByID(*site.db, Ctx(), repo.ID);
    return stored && stored->DefaultBranch == "main";
  })) << site.server->Out();
  EXPECT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "symbolic-ref", "HEAD"}).out),
            "refs/heads/main");
  auto patterns = store::ProtectedPatterns(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(patterns);
  EXPECT_THAT(*patterns, Contains("main"));

  WebSession owner = SessionOf(site, ann);
  CurlAnswer page = Curl(site.URL("/" + repo.FullPath()), {"-b", owner.cookie});
  ASSERT_EQ(page.code, 200) << page.body;
  EXPECT_THAT(page.body, Not(HasSubstr("No commits yet")));
  EXPECT_THAT(page.body, HasSubstr("First words"));
  EXPECT_THAT(page.body, HasSubstr("README.md"));
  EXPECT_THAT(page.body, HasSubstr("/-/commits?rev=main\">Commits <b>1</b>"));
  EXPECT_THAT(page.body, HasSubstr("/-/branches\">Branches <b>"));
  EXPECT_THAT(page.body, Not(HasSubstr("/-/branches\">Branches <b>0</b>")));

  // A developer's clone checks main out, without git's warning about a missing HEAD.
  std::string clone = site.dir.Sub("dev-" + repo.Name);
  auto cloned = devGit({"clone", devURL, clone}, "");
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_THAT(cloned.err, Not(HasSubstr("warning")));
  EXPECT_EQ(base::Trim(site.Git({"rev-parse", "--abbrev-ref", "HEAD"}, clone).out), "main");
  EXPECT_EQ(base::ReadFile(clone + "/README.md").value_or(""), "# hello\n");

  // The new default is protected: the developer's force push is refused.
  ASSERT_EQ(site.Git({"commit", "-q", "--amend", "-m", "Rewritten"}, clone).exit_code, 0);
  auto forced = devGit({"push", "--force", "origin", "main"}, clone);
  EXPECT_NE(forced.exit_code, 0);
  EXPECT_THAT(forced.err, HasSubstr("branch main is protected"));
  EXPECT_NE(site.Rev(repo, "refs/heads/main"),
            base::Trim(site.Git({"rev-parse", "HEAD"}, clone).out));
}

// The owner ann, the developer dev and ann's repository whose default branch is "master".
class FirstPush : public ::testing::Test {
 protected:
  FirstPush() { site.Member(repo, "dev", "developer"); }

  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = masterRepo(site, ann, "blank");
};

TEST_F(FirstPush, OverHTTPMainBecomesTheDefault) {
  site.Start();
  std::string work = mainWork(site, "ann-work");
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  const std::string devToken = site.Token(dev);
  expectMainIsTheDefault(
      site, ann, repo,
      [&](const std::vector<std::string>& args, const std::string& in) {
        return site.Git(args, in);
      },
      site.URL(repo, "dev", devToken));
}

// Of several branches of one first push, main goes before the others whatever their names.
TEST_F(FirstPush, OverSSHMainOfSeveralBecomesTheDefault) {
  site.EnableSSH();
  const std::string annKey = site.SSHKey(ann), devKey = site.SSHKey(dev);
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }))
      << site.server->Out();
  std::string work = mainWork(site, "ann-work");
  ASSERT_EQ(site.Git({"branch", "alpha"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"branch", "zeta"}, work).exit_code, 0);
  auto pushed = site.GitOverSSH(annKey, {"push", site.SSHURL(repo), "alpha", "main", "zeta"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  expectMainIsTheDefault(
      site, ann, repo,
      [&](const std::vector<std::string>& args, const std::string& in) {
        return site.GitOverSSH(devKey, args, in);
      },
      site.SSHURL(repo));
}

// A first push of only a branch git takes but the name rules refuse ("fé") leaves the default
// as it is, and the overview says so, with the branch counted, instead of calling the
// repository empty; a clone is told by git that HEAD names a missing branch. The next push's
// usable branch then becomes the default as a first push's would.
TEST_F(FirstPush, ABranchTheNameRulesRefuseIsNeverTheDefault) {
  site.Start();
  std::string work = mainWork(site, "ann-work");
  ASSERT_EQ(site.Git({"branch", "f\xC3\xA9"}, work).exit_code, 0);
  const std::string annURL = site.URL(repo, "ann", site.Token(ann));
  auto pushed = site.Git({"push", annURL, "f\xC3\xA9"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = store::RepoByID(*site.db, Ctx(), repo.ID);
    return r && !base::IsZero(r->PushedAt);
  })) << "the after-push processing ran";
  auto stored = store::RepoByID(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DefaultBranch, "master");
  EXPECT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "symbolic-ref", "HEAD"}).out),
            "refs/heads/master");

  WebSession owner = SessionOf(site, ann);
  CurlAnswer page = Curl(site.URL("/" + repo.FullPath()), {"-b", owner.cookie});
  ASSERT_EQ(page.code, 200) << page.body;
  EXPECT_THAT(page.body, Not(HasSubstr("No commits yet")));
  EXPECT_THAT(page.body, HasSubstr("master is not a branch, tag or commit of this repository."));
  EXPECT_THAT(page.body, HasSubstr("/-/branches\">Branches <b>1</b>"));
  std::string clone = site.dir.Sub("clone-fe");
  auto cloned = site.Git({"clone", site.URL(repo, "dev", site.Token(dev)), clone});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_THAT(cloned.err, HasSubstr("remote HEAD refers to nonexistent ref"));

  pushed = site.Git({"push", annURL, "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  const std::string devToken = site.Token(dev);
  expectMainIsTheDefault(
      site, ann, repo,
      [&](const std::vector<std::string>& args, const std::string& in) {
        return site.Git(args, in);
      },
      site.URL(repo, "dev", devToken));
}

// A repository that has a branch, and a push that brings a branch besides the missing
// default: nothing changes.
TEST_F(FirstPush, ARepositoryWithABranchKeepsItsDefault) {
  site.Start();
  std::string work = mainWork(site, "ann-work");
  // The branch dev, placed without a push.
  ASSERT_EQ(site.Git({"-C", site.Bare(repo), "fetch", "-q", work, "main:refs/heads/dev"}).exit_code,
            0);
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = store::RepoByID(*site.db, Ctx(), repo.ID);
    return r && !base::IsZero(r->PushedAt);
  })) << "the after-push processing ran";
  auto stored = store::RepoByID(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DefaultBranch, "master");
  EXPECT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "symbolic-ref", "HEAD"}).out),
            "refs/heads/master");
  auto patterns = store::ProtectedPatterns(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(patterns);
  EXPECT_THAT(*patterns, Not(Contains("main")));
}

}  // namespace
}  // namespace wendrix::e2e
