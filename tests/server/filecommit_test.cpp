// File commits of the website and the API (opWriteFiles, opCommitActions) against a real bare
// repository whose pre-receive hook is this build's: the first commit of an empty repository,
// a new branch from its start branch, the role and protection rules, the message rule, the
// path rules of the actions (a component ".git" refused), and a commit that changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "server/repo/refops.h"
#include "site.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using wendrix::testing::KeyOf;

// Three users cover the roles: ann owns the repository, dev is a developer and rep a reporter.
// Each test starts with a repository that has no commits.
class FileCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage folder must be the one bare() uses, or the server would work on another
    // repository than the one git() inspects.
    site_ = std::make_unique<Site>(Options{.storage = dir_.Sub("storage")});
    site_->srv.Git = "git";
    site_->srv.StateDir = dir_.Sub("state");
    site_->srv.Cfg.Git.CommitEmailDomain = "example.test";
    ann_ = user("ann");
    dev_ = user("dev");
    rep_ = user("rep");
    auto r = store::CreateRepo(site_->Store(), Ctx(), store::RepoOwner::kUser, ann_.ID, "web", "",
                               "main", "public");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = *r;
    // The owner, name and branch here repeat those of the store row above. The binary's path is
    // passed so that the hook can call this build.
    ASSERT_TRUE(gitrepo::Init("git", bare(), "main", wendrix::testing::WendrixBinary()));
    ASSERT_TRUE(store::SetMember(site_->Store(), Ctx(), store::ScopeKind::kRepo, repo_.ID, "dev",
                                 "developer"));
    ASSERT_TRUE(store::SetMember(site_->Store(), Ctx(), store::ScopeKind::kRepo, repo_.ID, "rep",
                                 "reporter"));
    // The pattern covers release/1, used below. The default branch needs no entry of its own.
    ASSERT_TRUE(store::AddProtected(site_->Store(), Ctx(), repo_.ID, "release/*"));
  }

  // Each call takes the next account number, so two users never share one.
  store::User user(const std::string& name) {
    auto u = store::UpsertUser(site_->Store(), Ctx(), ++authID_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return *u;
  }
  std::string bare() { return *gitrepo::Dir(dir_.Sub("storage"), "ann", "web"); }
  // Gives the trimmed output, or an empty string when git fails. A missing ref and an empty answer
  // therefore look the same to the caller.
  std::string git(const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.argv = {"git", "-C", bare()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = base::Run(Ctx(), cmd);
    return out && out->ok() ? base::Trim(out->out) : "";
  }
  // The message comes before the start branch here, but opCommitActions takes them the other way
  // round. Both are strings, so a mix-up would still compile.
  Result<std::string> write(const store::User& u, const std::string& branch,
                            const std::vector<fileAction>& actions,
                            const std::string& message = "change", const std::string& start = "") {
    return opCommitActions(site_->srv, Ctx(), u, repo_, branch, start, message, "", actions);
  }

  // Declared first and so destroyed last: the site closes before the folder with its files is
  // removed.
  wendrix::testing::TempDir dir_;
  std::unique_ptr<Site> site_;
  std::int64_t authID_ = 0;
  store::User ann_, dev_, rep_;
  store::Repo repo_;
};

// The steps build on each other: the first commit creates main, topic grows from it, and the
// refused cases need both to exist.
TEST_F(FileCommits, FirstCommitBranchesAndRules) {
  // The default branch is protected: its first commit is a maintainer's.
  auto first = write(ann_, "main", {{"create", "README.md", "hello\n"}}, "first");
  ASSERT_TRUE(first) << first.error().Text();
  // A successful write returns the id of the new commit, which is now the tip of the branch.
  EXPECT_EQ(*first, git({"rev-parse", "refs/heads/main"}));
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae> %s", "main"}), "ann <ann@example.test> first");

  // A new branch starts at its start branch.
  auto topic = write(dev_, "topic", {{"", "a\\b.txt", "x\n"}});
  // The path is a\b.txt with one backslash and is stored as a/b.txt. An empty action is accepted
  // and writes the file.
  ASSERT_TRUE(topic) << topic.error().Text();
  // No start branch was given, so topic began at the default branch, with exactly one commit on
  // top of it.
  EXPECT_EQ(git({"rev-parse", "topic~1"}), *first);
  EXPECT_EQ(git({"show", "topic:a/b.txt"}), "x");

  // Writing and deleting one path leaves it deleted.
  auto both =
      write(dev_, "topic",
            {{"update", "c.txt", "c\n"}, {"delete", "c.txt", ""}, {"create", "d.txt", "d\n"}});
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(git({"ls-tree", "--name-only", "topic", "c.txt"}), "");

  // A status of 0 or an empty key leaves that check out. The row "nothing changes" uses this and
  // checks only its 400.
  struct Case {
    const char* name;
    const store::User* who;
    std::string branch;
    std::vector<fileAction> actions;
    std::string message;
    std::string start;
    int status;
    std::string key;
  };
  // Both message rows aim at main, where dev may not commit, yet expect 400 and not 403: the
  // message is checked before the protection. The ".GIT" row shows that the folder is refused in
  // any case and below the top level.
  const Case cases[] = {
      {"reporter", &rep_, "main", {{"create", "x", "1"}}, "m", "", 403, "err.forbidden"},
      {"two-line message",
       &dev_,
       "main",
       {{"create", "x", "1"}},
       "a\nb",
       "",
       400,
       "edit.needMessage"},
      {"empty message", &dev_, "main", {{"create", "x", "1"}}, "  ", "", 400, "edit.needMessage"},
      {"bad branch", &dev_, "a..b", {{"create", "x", "1"}}, "m", "", 400, "edit.badBranch"},
      {"protected branch",
       &dev_,
       "release/1",
       {{"create", "x", "1"}},
       "m",
       "",
       403,
       "edit.protected"},
      {"climbing path", &dev_, "topic", {{"create", "../x", "1"}}, "m", "", 400, "err.sugFile"},
      {"absolute path", &dev_, "topic", {{"create", "/x", "1"}}, "m", "", 400, "err.sugFile"},
      {"empty path", &dev_, "topic", {{"create", " ", "1"}}, "m", "", 400, "err.sugFile"},
      {"move action", &dev_, "topic", {{"move", "x", "1"}}, "m", "", 400, "err.sugFile"},
      {"git folder",
       &dev_,
       "topic",
       {{"create", "sub/.GIT/config", "1"}},
       "m",
       "",
       400,
       "err.sugFile"},
      {"control character", &dev_, "topic", {{"create", "a\tb", "1"}}, "m", "", 400, "err.sugFile"},
      {"nothing changes", &dev_, "topic", {{"update", "a/b.txt", "x\n"}}, "m", "", 400, ""},
      {"missing start branch",
       &dev_,
       "other",
       {{"create", "x", "1"}},
       "m",
       "nope",
       400,
       "edit.failBranch"},
  };
  // Taken before the table runs, so the check after it proves that no refused commit moved the
  // branch.
  const std::string head = git({"rev-parse", "refs/heads/topic"});
  for (const Case& c : cases) {
    auto out = write(*c.who, c.branch, c.actions, c.message, c.start);
    // An ASSERT, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(out) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(out.error().Status(), c.status) << c.name << ": " << out.error().Text();
    }
    if (!c.key.empty()) {
      EXPECT_EQ(KeyOf(out.error()), c.key) << c.name;
    }
  }
  EXPECT_EQ(git({"rev-parse", "refs/heads/topic"}), head);
  // With -q, rev-parse prints nothing for a missing ref. The failed start branch must not leave
  // "other" behind.
  EXPECT_EQ(git({"rev-parse", "--verify", "-q", "refs/heads/other"}), "");

  // A maintainer may commit to a protected branch.
  auto rel = write(ann_, "release/1", {{"create", "r.txt", "r\n"}}, "release", "main");
  // The refused row for release/1 did not create the branch, so this commit also creates it,
  // starting at main.
  ASSERT_TRUE(rel) << rel.error().Text();
}

}  // namespace
}  // namespace wendrix::server::testing
