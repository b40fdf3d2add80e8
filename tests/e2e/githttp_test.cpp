// git over smart HTTP with the real git client against the real wendrix serve: clone, fetch and
// push with personal access tokens, a large pack, the pre-receive hook's refusal reaching the
// client, and the refusals of the routes themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "gitsite.h"
#include "http/rawconn.h"
#include "store/contributions.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A pkt-line of git's protocol.
std::string pkt(const std::string& payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return len + payload;
}

// How many contributions the repository has.
std::size_t contributions(GitSite& site, const store::Repo& repo) {
  auto times = store::ContributionTimes(*site.db, Ctx(), 0, {repo.ID}, base::Time{});
  return times ? times->size() : 0;
}

// Adds a file to a working repository and commits it; returns the new commit.
TEST(GitHTTP, CloneFetchAndPushThroughTheRealClient) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "private");
  site.Member(repo, "dev", "developer");
  const std::string annURL = site.URL(repo, "ann", site.Token(ann));
  const std::string devURL = site.URL(repo, "whoever", site.Token(dev));
  site.Start();

  // The owner fills the empty repository.
  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  std::string first = CommitFile(site, work, "README", "hello\n", "first");
  auto pushed = site.Git({"push", annURL, "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first);
  ASSERT_TRUE(site.PushesProcessed());
  auto stored = store::RepoByID(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(base::IsZero(stored->PushedAt)) << "the after-push processing ran";

  // A developer clones and pushes a branch of their own.
  std::string clone = site.dir.Sub("dev");
  auto cloned = site.Git({"clone", "-q", devURL, clone});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_EQ(base::ReadFile(clone + "/README").value_or(""), "hello\n");
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "feature"}, clone).exit_code, 0);
  std::string feature = CommitFile(site, clone, "idea.txt", "idea\n", "idea");
  auto branch = site.Git({"push", "origin", "feature"}, clone);
  ASSERT_EQ(branch.exit_code, 0) << branch.err;
  EXPECT_EQ(site.Rev(repo, "refs/heads/feature"), feature);

  // The protected default branch refuses the developer; the hook's reason reaches git.
  auto refused = site.Git({"push", "origin", "feature:main"}, clone);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("remote: "));
  EXPECT_THAT(refused.err, HasSubstr("protected"));
  EXPECT_THAT(refused.err, HasSubstr("pre-receive hook declined"));
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first) << "the ref is unchanged";

  // The owner pushes a pack of 50 MB that does not compress; the developer fetches it.
  WriteRandomFile(work + "/blob.bin", 50 << 20, 7);
  std::string big = CommitFile(site, work, "small.txt", "more\n", "fifty megabytes");
  auto large = site.Git({"push", annURL, "main"}, work);
  ASSERT_EQ(large.exit_code, 0) << large.err << site.server->Out();
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), big);
  auto fsck = site.Git({"-C", site.Bare(repo), "fsck", "--no-progress"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err;

  auto fetched = site.Git({"fetch", "-q", "origin"}, clone);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(base::Trim(site.Git({"rev-parse", "origin/main"}, clone).out), big);
  auto size = base::Stat(work + "/blob.bin");
  ASSERT_TRUE(size);
  ASSERT_EQ(site.Git({"checkout", "-q", "origin/main"}, clone).exit_code, 0);
  EXPECT_EQ(base::ReadFile(clone + "/blob.bin").value_or("").size(), std::size_t{50} << 20);
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("level=ERROR")));
}

// A client that resets its connection as soon as it has read git's report: the push's hooks run
// to their end all the same, and the work after the push follows for what landed, so that a
// push can never land past its bookkeeping (pipelines, events, contributions).
TEST(GitHTTP, APushWhoseClientResetsAfterTheReportIsRecorded) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "site", "private");
  const std::string token = site.Token(ann);
  site.Start();

  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string first = CommitFile(site, work, "README", "hello\n", "first");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", token), "main"}, work).exit_code, 0);
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return contributions(site, repo) == 1; }, 60s))
      << "the first push's work after it";
  const std::string second = CommitFile(site, work, "NEWS", "news\n", "second");

  // The request git would send: the command, then the pack of the new commit.
  base::Command pack;
  pack.argv = {"git", "pack-objects", "--stdout", "--revs", "-q"};
  pack.env = wendrix::testing::GitTestEnv();
  pack.dir = work;
  pack.input = second + "\n^" + first + "\n";
  auto packed = base::Run(Ctx(), pack);
  ASSERT_TRUE(packed && packed->ok()) << (packed ? packed->err : packed.error().Text());
  const std::string body = pkt(std::string(40, '0') + " " + second + " refs/heads/reset" +
                               std::string(1, '\0') + "report-status\n") +
                           "0000" + packed->out;
  wendrix::testing::RawConn c(site.port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("POST /ann/site.git/git-receive-pack HTTP/1.1\r\nHost: a\r\n"
             "Authorization: Basic " +
             base::Base64Encode("ann:" + token) +
             "\r\nContent-Type: application/x-git-receive-pack-request\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(c.WaitFor("ok refs/heads/reset", 60s)) << c.buffer();
  c.Reset();

  EXPECT_TRUE(
      wendrix::testing::WaitFor([&] { return site.Rev(repo, "refs/heads/reset") == second; }, 60s));
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return contributions(site, repo) == 2; }, 60s))
      << "the push landed without its work after it\n"
      << site.server->Out();
}

TEST(GitHTTP, RefusalsReachTheClient) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User reader = site.User("reader");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "vault", "private");
  site.Member(repo, "reader", "readonly");
  site.Member(repo, "dev", "developer");
  const std::string readOnlyToken = site.Token(dev, "read_repository");
  site.Start();

  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  std::string first = CommitFile(site, work, "README", "secret\n", "first");
  ASSERT_EQ(site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work).exit_code, 0);

  // Without credentials: the challenge, and git gives up without a prompt.
  CurlAnswer anon = Curl(site.URL("/ann/vault.git/info/refs?service=git-upload-pack"));
  EXPECT_EQ(anon.code, 401);
  EXPECT_THAT(anon.headers, HasSubstr("WWW-Authenticate: Basic realm=\"Wendrix\"\r\n"));
  EXPECT_EQ(anon.body, "aanmelden met een toegangstoken als wachtwoord\n");
  auto nobody = site.Git({"clone", "-q", site.URL(repo), site.dir.Sub("nobody")});
  EXPECT_NE(nobody.exit_code, 0);
  EXPECT_THAT(nobody.err, Not(HasSubstr("secret")));

  // A reader clones and cannot push.
  const std::string readerToken = site.Token(reader);
  std::string readerClone = site.dir.Sub("reader");
  auto cloned = site.Git({"clone", "-q", site.URL(repo, "reader", readerToken), readerClone});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_EQ(base::ReadFile(readerClone + "/README").value_or(""), "secret\n");
  CommitFile(site, readerClone, "note", "x\n", "note");
  auto readerPush = site.Git({"push", "origin", "HEAD:refs/heads/reader"}, readerClone);
  EXPECT_NE(readerPush.exit_code, 0);
  EXPECT_THAT(readerPush.err, HasSubstr("403"));
  EXPECT_EQ(site.Rev(repo, "refs/heads/reader"), "");
  // The checks read the first "service" and git the last: naming it twice is refused, so a
  // reader never sees the push advertisement.
  for (std::string query : {"service=git-upload-pack&service=git-receive-pack",
                            "service=git-receive-pack&service=git-upload-pack"}) {
    CurlAnswer twice =
        Curl(site.URL("/ann/vault.git/info/refs?" + query), {"-u", "reader:" + readerToken});
    EXPECT_EQ(twice.code, 400) << query;
    EXPECT_THAT(twice.body, Not(HasSubstr("report-status"))) << query;
  }

  // A token without a write scope clones, and its push is refused with the scope text.
  std::string scoped = site.dir.Sub("scoped");
  ASSERT_EQ(site.Git({"clone", "-q", site.URL(repo, "dev", readOnlyToken), scoped}).exit_code, 0);
  CommitFile(site, scoped, "change", "y\n", "change");
  auto scopedPush = site.Git({"push", "origin", "HEAD:refs/heads/scoped"}, scoped);
  EXPECT_NE(scopedPush.exit_code, 0);
  EXPECT_EQ(site.Rev(repo, "refs/heads/scoped"), "");
  CurlAnswer scope = Curl(site.URL("/ann/vault.git/info/refs?service=git-receive-pack"),
                          {"-u", "dev:" + readOnlyToken});
  EXPECT_EQ(scope.code, 403);
  EXPECT_EQ(scope.body, "this token does not have the required scope\n");
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first);
}

// A branch or tag named like one of git's own refs would make that name ambiguous in every
// clone: the hook refuses the push with the website's and the API's text, and the ref is never
// made.
TEST(GitHTTP, PushesOfGitsOwnRefNamesAreRefused) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "names", "private");
  site.Start();
  const std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README", "names\n", "first");
  const std::string url = site.URL(repo, "ann", site.Token(ann));
  ASSERT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);

  struct Case {
    std::string ref, text;
  };
  const Case kCases[] = {
      {"refs/heads/HEAD", "Branch name HEAD is not allowed"},
      {"refs/heads/ORIG_HEAD", "Branch name ORIG_HEAD is not allowed"},
      {"refs/heads/@", "Branch name @ is not allowed"},
      {"refs/tags/HEAD", "tag \"HEAD\" cannot be used"},
      {"refs/tags/FETCH_HEAD", "tag \"FETCH_HEAD\" cannot be used"},
  };
  for (const Case& c : kCases) {
    auto pushed = site.Git({"push", url, "HEAD:" + c.ref}, work);
    EXPECT_NE(pushed.exit_code, 0) << c.ref;
    EXPECT_THAT(pushed.err, HasSubstr("remote: " + c.text)) << c.ref;
    EXPECT_EQ(site.Rev(repo, c.ref), "") << c.ref;
  }
  auto clone = site.Git({"clone", url, site.dir.Sub("clone")});
  ASSERT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_THAT(clone.err, Not(HasSubstr("ambiguous")));
}

}  // namespace
}  // namespace wendrix::e2e
