// A tag named like a branch in the real wendrix serve: the push of such a tag is refused, and
// where one is there all the same (made before that rule), every page and API read of the
// branch's name, "create from" and a commit to the branch take the branch, with the read cache
// off and on. The web form and the API refuse a tag named like a branch and a branch named like
// a tag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/patterns.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TagShadow, ATagNeverStandsInForABranch) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "public");
  site.Member(repo, "dev", "developer");
  ASSERT_TRUE(store::AddProtected(*site.db, Ctx(), repo.ID, "main"));
  site.Start();
  const std::string annToken = site.Token(ann), devToken = site.Token(dev);

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README.md", "branch-readme-7\n", "branch start");
  const std::string branchHead =
      CommitFile(site, work, "app.txt", "branch-content-7\n", "branch work");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", annToken), "main"}, work).exit_code, 0);

  // The developer's own content, which a tag named "main" would put in the branch's place.
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "devwork"}, work).exit_code, 0);
  CommitFile(site, work, "README.md", "tag-readme-7\n", "tag start");
  CommitFile(site, work, "evil.txt", "evil\n", "tag evil");
  const std::string tagHead = CommitFile(site, work, "app.txt", "tag-content-7\n", "tag work");
  base::Output refused =
      site.Git({"push", site.URL(repo, "dev", devToken), "HEAD:refs/tags/main"}, work);
  EXPECT_NE(refused.exit_code, 0) << "the push of a tag named like a branch was accepted";
  EXPECT_THAT(refused.err,
              HasSubstr("a branch named main exists; a tag may not have the same name"));
  EXPECT_EQ(site.Rev(repo, "refs/tags/main"), "");

  // Such a tag made before that rule: the developer's branch carries the objects.
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "dev", devToken), "devwork"}, work).exit_code,
            0);
  ASSERT_EQ(site.Git({"-C", site.Bare(repo), "tag", "-f", "main", tagHead}).exit_code, 0);

  const std::string api = "/api/v1/projects/ann/site";
  // app: the branch's app.txt as it stands.
  auto reads = [&](const std::string& mode, const std::string& app) {
    SCOPED_TRACE(mode);
    for (const std::string& page : {std::string("/ann/site"), std::string("/ann/site?rev=main")}) {
      CurlAnswer a = Curl(site.URL(page));
      ASSERT_EQ(a.code, 200) << page;
      EXPECT_THAT(a.body, HasSubstr("branch-readme-7")) << page;
      EXPECT_THAT(a.body, Not(HasSubstr("tag-readme-7"))) << page;
    }
    for (const std::string& page :
         {std::string("/ann/site/-/tree"), std::string("/ann/site/-/tree?rev=main")}) {
      CurlAnswer a = Curl(site.URL(page));
      ASSERT_EQ(a.code, 200) << page;
      EXPECT_THAT(a.body, HasSubstr("app.txt")) << page;
      EXPECT_THAT(a.body, Not(HasSubstr("evil.txt"))) << page;
    }
    for (const std::string& page : {std::string("/ann/site/-/blob/app.txt"),
                                    std::string("/ann/site/-/blob/app.txt?rev=main")}) {
      CurlAnswer a = Curl(site.URL(page));
      ASSERT_EQ(a.code, 200) << page;
      EXPECT_THAT(a.body, HasSubstr(app)) << page;
      EXPECT_THAT(a.body, Not(HasSubstr("tag-content-7"))) << page;
    }
    EXPECT_EQ(Curl(site.URL("/ann/site/-/blob/evil.txt?rev=main")).code, 404);
    for (const std::string& page :
         {std::string("/ann/site/-/raw/app.txt"), std::string("/ann/site/-/raw/app.txt?rev=main"),
          api + "/repository/files/app.txt", api + "/repository/files/app.txt?ref=main"}) {
      CurlAnswer a = Curl(site.URL(page));
      EXPECT_EQ(a.code, 200) << page;
      EXPECT_EQ(a.body, app + "\n") << page;
    }
    CurlAnswer commits = Curl(site.URL("/ann/site/-/commits?rev=main"));
    EXPECT_THAT(commits.body, HasSubstr("branch work"));
    EXPECT_THAT(commits.body, Not(HasSubstr("tag work")));
    CurlAnswer tree = Curl(site.URL(api + "/repository/tree?ref=main"));
    EXPECT_THAT(tree.body, HasSubstr("app.txt"));
    EXPECT_THAT(tree.body, Not(HasSubstr("evil.txt")));
    CurlAnswer log = Curl(site.URL(api + "/repository/commits?ref=main"));
    auto list = nlohmann::json::parse(log.body, nullptr, false);
    ASSERT_TRUE(list.is_array() && !list.empty()) << log.body;
    EXPECT_EQ(list[0].value("id", ""), site.Rev(repo, "refs/heads/main"));
  };
  reads("no cache", "branch-content-7");

  // "Create from main" takes the branch: the web's tag form (prefilled with the default
  // branch), the API's tag and branch.
  ASSERT_EQ(PostForm(site, ann, "/ann/site/-/tags", {{"name", "w1"}, {"target", "main"}}).code,
            303);
  EXPECT_EQ(site.Rev(repo, "refs/tags/w1"), branchHead);
  const std::vector<std::string> auth = {"-H", "PRIVATE-TOKEN: " + annToken, "-H",
                                         "Content-Type: application/json"};
  auto post = [&](const std::string& path, const std::string& body) {
    std::vector<std::string> extra = auth;
    extra.insert(extra.end(), {"-X", "POST", "--data", body});
    return Curl(site.URL(api + path), extra);
  };
  EXPECT_EQ(post("/repository/tags", R"({"name":"a1","target":"main"})").code, 201);
  EXPECT_EQ(site.Rev(repo, "refs/tags/a1"), branchHead);
  EXPECT_EQ(post("/repository/branches", R"({"name":"b1","from":"main"})").code, 201);
  EXPECT_EQ(site.Rev(repo, "refs/heads/b1"), branchHead);

  // A maintainer's commit to the branch lands on the branch; the tag stays.
  CurlAnswer commit =
      post("/repository/commits",
           R"({"branch":"main","commit_message":"by the api","actions":)"
           R"([{"action":"update","file_path":"app.txt","content":"api-content-7\n"}]})");
  EXPECT_EQ(commit.code, 201) << commit.body;
  EXPECT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "show", "refs/heads/main:app.txt"}).out),
            "api-content-7");
  EXPECT_EQ(site.Rev(repo, "refs/tags/main"), tagHead);

  // A tag named like a branch and a branch named like a tag are refused, with the web's texts.
  CurlAnswer tagLikeBranch = post("/repository/tags", R"({"name":"devwork","target":"main"})");
  EXPECT_EQ(tagLikeBranch.code, 400);
  EXPECT_THAT(tagLikeBranch.body, HasSubstr("a branch named devwork exists"));
  CurlAnswer branchLikeTag = post("/repository/branches", R"({"name":"a1","from":"main"})");
  EXPECT_EQ(branchLikeTag.code, 400);
  EXPECT_THAT(branchLikeTag.body, HasSubstr("a tag named a1 exists"));
  CurlAnswer form = PostForm(site, ann, "/ann/site/-/tags", {{"name", "b1"}, {"target", "main"}});
  EXPECT_EQ(form.code, 303);
  EXPECT_THAT(ErrorOf(form), HasSubstr("a branch named b1 exists"));
  EXPECT_EQ(site.Rev(repo, "refs/tags/b1"), "");
  EXPECT_EQ(site.Rev(repo, "refs/heads/a1"), "");
  base::Output pushed =
      site.Git({"push", site.URL(repo, "ann", annToken), "HEAD:refs/heads/w1"}, work);
  EXPECT_NE(pushed.exit_code, 0);
  EXPECT_THAT(pushed.err, HasSubstr("a tag named w1 exists; a branch may not have the same name"));

  // The same reads with the read cache on.
  site.server->Signal(SIGTERM);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  site.AddConfig("cache_path: " + site.dir.Sub("cache") + "\n");
  site.Start();
  reads("cache", "api-content-7");
}

// Names that spell another ref: a developer's push of a tag named "refs/heads/main" or
// "heads/main", or of a branch named "refs/tags/v1", is refused over HTTP and SSH alike; where
// such refs are there all the same (made before that rule), every read names the ref the name
// spells, with the read cache off and on alike, and so does "create from".
TEST(TagShadow, ANameThatSpellsAnotherRefReadsThatRef) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "public");
  site.Member(repo, "dev", "developer");
  ASSERT_TRUE(store::AddProtected(*site.db, Ctx(), repo.ID, "main"));
  site.EnableSSH();
  const std::string devKey = site.SSHKey(dev);
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));
  const std::string annToken = site.Token(ann), devToken = site.Token(dev);
  const std::string annURL = site.URL(repo, "ann", annToken);
  const std::string devURL = site.URL(repo, "dev", devToken);

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string release = CommitFile(site, work, "app.txt", "release-content-8\n", "release");
  ASSERT_EQ(site.Git({"tag", "v1"}, work).exit_code, 0);
  const std::string branchHead = CommitFile(site, work, "app.txt", "branch-content-8\n", "work");
  ASSERT_EQ(site.Git({"push", "-q", annURL, "main", "v1"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "devwork"}, work).exit_code, 0);
  const std::string devHead = CommitFile(site, work, "app.txt", "dev-content-8\n", "dev work");
  ASSERT_EQ(site.Git({"push", "-q", devURL, "devwork"}, work).exit_code, 0);

  struct Refused {
    std::string ref, text;
  };
  const Refused kRefused[] = {
      {"refs/tags/refs/heads/main", "tag \"refs/heads/main\" cannot be used"},
      {"refs/tags/heads/main", "tag \"heads/main\" cannot be used"},
      {"refs/heads/refs/tags/v1", "Branch name refs/tags/v1 is not allowed"},
      {"refs/heads/tags/v1", "Branch name tags/v1 is not allowed"},
  };
  for (const Refused& r : kRefused) {
    for (bool ssh : {false, true}) {
      base::Output out =
          ssh ? site.GitOverSSH(devKey, {"push", site.SSHURL(repo), "HEAD:" + r.ref}, work)
              : site.Git({"push", devURL, "HEAD:" + r.ref}, work);
      EXPECT_NE(out.exit_code, 0) << r.ref << (ssh ? " over SSH" : " over HTTP");
      EXPECT_THAT(out.err, HasSubstr(r.text)) << r.ref;
      EXPECT_EQ(site.Rev(repo, r.ref), "") << r.ref;
    }
  }
  // The same refs as though made before the rule.
  for (const Refused& r : kRefused)
    ASSERT_EQ(site.Git({"-C", site.Bare(repo), "update-ref", r.ref, devHead}).exit_code, 0);

  const std::string api = "/api/v1/projects/ann/site";
  struct Read {
    std::string name, content, commit;
  };
  const Read kReads[] = {
      {"main", "branch-content-8", branchHead},
      {"refs/heads/main", "branch-content-8", branchHead},
      {"heads/main", "branch-content-8", branchHead},
      {"v1", "release-content-8", release},
      {"refs/tags/v1", "release-content-8", release},
      {"tags/v1", "release-content-8", release},
      {"refs/heads/refs/tags/v1", "dev-content-8", devHead},
      {"refs/tags/heads/main", "dev-content-8", devHead},
  };
  auto reads = [&](const std::string& mode) {
    SCOPED_TRACE(mode);
    for (const Read& r : kReads) {
      for (const std::string& page : {"/ann/site/-/raw/app.txt?rev=" + r.name,
                                      api + "/repository/files/app.txt?ref=" + r.name}) {
        CurlAnswer a = Curl(site.URL(page));
        EXPECT_EQ(a.code, 200) << page;
        EXPECT_EQ(a.body, r.content + "\n") << page;
      }
      CurlAnswer blob = Curl(site.URL("/ann/site/-/blob/app.txt?rev=" + r.name));
      EXPECT_THAT(blob.body, HasSubstr(r.content)) << r.name;
      CurlAnswer log = Curl(site.URL(api + "/repository/commits?ref=" + r.name));
      auto list = nlohmann::json::parse(log.body, nullptr, false);
      ASSERT_TRUE(list.is_array() && !list.empty()) << r.name << ": " << log.body;
      EXPECT_EQ(list[0].value("id", ""), r.commit) << r.name;
    }
  };
  reads("no cache");

  // "Create from" a full name or heads/main takes the branch.
  ASSERT_EQ(
      PostForm(site, ann, "/ann/site/-/tags", {{"name", "w1"}, {"target", "refs/heads/main"}}).code,
      303);
  EXPECT_EQ(site.Rev(repo, "refs/tags/w1"), branchHead);
  const std::vector<std::string> auth = {
      "-H",    "PRIVATE-TOKEN: " + annToken, "-H", "Content-Type: application/json", "-X", "POST",
      "--data"};
  auto post = [&](const std::string& path, const std::string& body) {
    std::vector<std::string> extra = auth;
    extra.push_back(body);
    return Curl(site.URL(api + path), extra);
  };
  EXPECT_EQ(post("/repository/tags", R"({"name":"a1","target":"heads/main"})").code, 201);
  EXPECT_EQ(site.Rev(repo, "refs/tags/a1"), branchHead);
  EXPECT_EQ(post("/repository/branches", R"({"name":"b1","from":"refs/heads/main"})").code, 201);
  EXPECT_EQ(site.Rev(repo, "refs/heads/b1"), branchHead);
  EXPECT_EQ(post("/repository/branches", R"({"name":"b2","from":"tags/v1"})").code, 201);
  EXPECT_EQ(site.Rev(repo, "refs/heads/b2"), release);
  // Nor does the website or the API make a branch so named.
  CurlAnswer named = post("/repository/branches", R"({"name":"heads/x","from":"main"})");
  EXPECT_EQ(named.code, 400);
  EXPECT_THAT(named.body, HasSubstr("Branch name heads/x is not allowed"));

  site.server->Signal(SIGTERM);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  site.AddConfig("cache_path: " + site.dir.Sub("cache") + "\n");
  site.Start();
  reads("cache, first reads");
  reads("cache, cached reads");
}

// The id of exactly that ref in the site's repository, or empty: git's lookup of a missing name
// would go on to other refs.
std::string exactRef(GitSite& site, const store::Repo& repo, const std::string& ref) {
  return base::Trim(
      site.Git({"-C", site.Bare(repo), "show-ref", "--verify", "--hash", "--end-of-options", ref})
          .out);
}

// A ref outside branches and tags is read for no name, and one under a protected name is the
// maintainer's to write. A developer's "refs/stable/1.0" (protected pattern "stable/*", no such
// branch yet) is refused over HTTP and SSH, as are "refs/remotes/stable/…" and the refs that git's
// lookup of a missing branch's full name would take. Refs under other names may be pushed
// ("refs/feat/x", "refs/remotes/ghost", "refs/remotes/lost/HEAD"), and such refs, and one under a
// protected name made before that rule, are read by no name: pages, the file and tree APIs,
// compare and "create from" answer as for a missing name, with the read cache off and on. They
// keep no branch or tag from being made with their names, by the maintainer's push or the API.
// A developer's branch named like the abbreviated id of another commit takes over neither the
// commit's page nor the id as a revision.
TEST(TagShadow, ARefOutsideBranchesAndTagsIsReadForNoName) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "public");
  site.Member(repo, "dev", "developer");
  for (const char* pattern : {"main", "stable/*"})
    ASSERT_TRUE(store::AddProtected(*site.db, Ctx(), repo.ID, pattern));
  site.EnableSSH();
  const std::string devKey = site.SSHKey(dev);
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));
  const std::string annToken = site.Token(ann), devToken = site.Token(dev);
  const std::string annURL = site.URL(repo, "ann", annToken);
  const std::string devURL = site.URL(repo, "dev", devToken);

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string release = CommitFile(site, work, "app.txt", "release-content-9\n", "release");
  ASSERT_EQ(site.Git({"push", "-q", annURL, "main"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "devwork"}, work).exit_code, 0);
  const std::string devHead = CommitFile(site, work, "app.txt", "dev-content-9\n", "dev work");
  const std::string releaseShort = release.substr(0, 8);

  auto push = [&](bool ssh, const std::vector<std::string>& specs) {
    std::vector<std::string> args = {"push", ssh ? site.SSHURL(repo) : devURL};
    args.insert(args.end(), specs.begin(), specs.end());
    return ssh ? site.GitOverSSH(devKey, args, work) : site.Git(args, work);
  };
  struct Refused {
    std::string ref, text;
  };
  const Refused kRefused[] = {
      {"refs/stable/1.0",
       "ref refs/stable/1.0 carries a protected branch or tag name; only a maintainer may change "
       "it"},
      {"refs/remotes/stable/1.0/HEAD", "ref refs/remotes/stable/1.0/HEAD carries a protected"},
      {"refs/refs/heads/ghost", "ref name refs/refs/heads/ghost is not allowed"},
      {"refs/remotes/refs/heads/ghost", "ref name refs/remotes/refs/heads/ghost is not allowed"},
      // Spelled like a full object id, here the maintainer's commit's: read as that object
      // wherever named, so never a branch or tag.
      {"refs/heads/" + release, "Branch name " + release + " is not allowed"},
      {"refs/tags/" + std::string(64, 'a'), "tag \"" + std::string(64, 'a') + "\" cannot be used"},
  };
  for (const Refused& r : kRefused) {
    for (bool ssh : {false, true}) {
      base::Output out = push(ssh, {"HEAD:" + r.ref});
      EXPECT_NE(out.exit_code, 0) << r.ref << (ssh ? " over SSH" : " over HTTP");
      EXPECT_THAT(out.err, HasSubstr(r.text)) << r.ref;
      EXPECT_EQ(exactRef(site, repo, r.ref), "") << r.ref;
    }
  }
  // Under names no pattern covers, and a branch named like the abbreviated id of the
  // maintainer's commit: all taken.
  base::Output pushed =
      push(false, {"HEAD:refs/feat/x", "HEAD:refs/remotes/ghost", "HEAD:refs/remotes/lost/HEAD",
                   "HEAD:refs/heads/" + releaseShort});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  // One under a protected name as though pushed before the rule.
  ASSERT_EQ(site.Git({"-C", site.Bare(repo), "update-ref", "refs/stable/1.0", devHead}).exit_code,
            0);
  for (const char* name : {"feat/x", "ghost", "lost", "stable/1.0"})
    ASSERT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "rev-parse", name}).out), devHead)
        << "git's own lookup of " << name;

  const std::string api = "/api/v1/projects/ann/site";
  auto reads = [&](const std::string& mode) {
    SCOPED_TRACE(mode);
    for (const std::string name : {"stable/1.0", "feat/x", "ghost", "lost", "remotes/ghost",
                                   "refs/feat/x", "refs/stable/1.0"}) {
      EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=" + name)).code, 404) << name;
      EXPECT_EQ(Curl(site.URL(api + "/repository/files/app.txt?ref=" + name)).code, 404) << name;
      CurlAnswer blob = Curl(site.URL("/ann/site/-/blob/app.txt?rev=" + name));
      EXPECT_THAT(blob.body, Not(HasSubstr("dev-content-9"))) << name;
      for (const std::string page :
           {"/ann/site/-/commits?rev=", "/ann/site/-/compare?from=main&to="}) {
        CurlAnswer a = Curl(site.URL(page + name));
        EXPECT_EQ(a.code, 200) << page << name;
        EXPECT_THAT(a.body, Not(HasSubstr("dev work"))) << page << name;
      }
      for (const char* list : {"/repository/tree?ref=", "/repository/commits?ref="}) {
        CurlAnswer a = Curl(site.URL(api + list + name));
        EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), nlohmann::json::array())
            << list << name << ": " << a.body;
      }
    }
    // The abbreviated id reads the commit, on its page, as a revision and in the API.
    CurlAnswer page = Curl(site.URL("/ann/site/-/commit/" + releaseShort));
    EXPECT_EQ(page.code, 200);
    EXPECT_THAT(page.body, HasSubstr("release"));
    EXPECT_THAT(page.body, Not(HasSubstr("dev work")));
    for (const std::string& path : {"/ann/site/-/raw/app.txt?rev=" + releaseShort,
                                    api + "/repository/files/app.txt?ref=" + releaseShort}) {
      CurlAnswer a = Curl(site.URL(path));
      EXPECT_EQ(a.code, 200) << path;
      EXPECT_EQ(a.body, "release-content-9\n") << path;
    }
    CurlAnswer one = Curl(site.URL(api + "/repository/commits/" + releaseShort));
    EXPECT_EQ(nlohmann::json::parse(one.body, nullptr, false).value("id", ""), release) << one.body;
    CurlAnswer diff = Curl(site.URL("/api/v1/repos/ann/site/commits/" + releaseShort + "/diff"),
                           {"-H", "PRIVATE-TOKEN: " + annToken});
    EXPECT_THAT(diff.body, HasSubstr("+release-content-9"));
    EXPECT_THAT(diff.body, Not(HasSubstr("dev-content-9")));
    // Names that read the maintainer's branch still do, parent steps included where raw takes
    // them.
    EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=main")).body, "release-content-9\n");
    EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=HEAD~0")).body, "release-content-9\n");
    EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=ghost~0")).code, 404);
  };
  reads("no cache");

  // "Create from" such a name makes nothing.
  auto post = [&](const std::string& path, const std::string& body) {
    return Curl(site.URL(api + path),
                {"-H", "PRIVATE-TOKEN: " + annToken, "-H", "Content-Type: application/json", "-X",
                 "POST", "--data", body});
  };
  EXPECT_EQ(post("/repository/branches", R"({"name":"b1","from":"feat/x"})").code, 400);
  // Nor are names spelled like a full object id taken by the API.
  CurlAnswer hexBranch =
      post("/repository/branches", R"({"name":")" + release + R"(","from":"main"})");
  EXPECT_EQ(hexBranch.code, 400) << hexBranch.body;
  EXPECT_EQ(
      post("/repository/tags", R"({"name":")" + std::string(64, 'b') + R"(","target":"main"})")
          .code,
      400);
  EXPECT_EQ(post("/repository/tags", R"({"name":"t1","target":"ghost"})").code, 400);
  CurlAnswer form =
      PostForm(site, ann, "/ann/site/-/tags", {{"name", "w1"}, {"target", "stable/1.0"}});
  EXPECT_THAT(ErrorOf(form), HasSubstr("was not found"));
  for (const std::string& ref :
       {std::string("refs/heads/b1"), std::string("refs/tags/t1"), std::string("refs/tags/w1"),
        "refs/heads/" + release, "refs/tags/" + std::string(64, 'b')})
    EXPECT_EQ(exactRef(site, repo, ref), "") << ref;

  // No such ref keeps a branch or tag of its name from being made: the maintainer's branch
  // stable/1.0 through the API, her push of feat/x, a tag ghost.
  CurlAnswer branch = post("/repository/branches", R"({"name":"stable/1.0","from":"main"})");
  EXPECT_EQ(branch.code, 201) << branch.body;
  EXPECT_EQ(exactRef(site, repo, "refs/heads/stable/1.0"), release);
  ASSERT_EQ(site.Git({"checkout", "-q", "main"}, work).exit_code, 0);
  base::Output annPush = site.Git({"push", annURL, "HEAD:refs/heads/feat/x"}, work);
  EXPECT_EQ(annPush.exit_code, 0) << annPush.err;
  EXPECT_EQ(post("/repository/tags", R"({"name":"ghost","target":"main"})").code, 201);
  EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=stable/1.0")).body, "release-content-9\n");
  EXPECT_EQ(Curl(site.URL(api + "/repository/files/app.txt?ref=feat/x")).body,
            "release-content-9\n");
  EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=ghost")).body, "release-content-9\n");
  // The developer's own ref may go.
  ASSERT_EQ(push(true, {":refs/remotes/lost/HEAD"}).exit_code, 0);
  EXPECT_EQ(exactRef(site, repo, "refs/remotes/lost/HEAD"), "");

  // The same reads with the read cache on, the branches and the tag taken away again.
  for (const char* ref : {"refs/heads/stable/1.0", "refs/heads/feat/x", "refs/tags/ghost"})
    ASSERT_EQ(site.Git({"-C", site.Bare(repo), "update-ref", "-d", ref}).exit_code, 0) << ref;
  site.server->Signal(SIGTERM);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  site.AddConfig("cache_path: " + site.dir.Sub("cache") + "\n");
  site.Start();
  reads("cache, first reads");
  reads("cache, cached reads");
}

// A name that spells a ref the repository lacks stands for nothing: a missing "refs/heads/ghost"
// does not read "refs/refs/heads/ghost", nor "heads/lost" "refs/remotes/heads/lost", although
// git's own lookup of those names would. With such refs made before the push rule, every read
// of those names answers as for a missing ref, with the read cache off and on, and "create
// from", a file commit's start branch, a tag's archive and a pipeline's branch take nothing.
TEST(TagShadow, ANameOfAMissingRefStandsForNoOtherRef) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "site", "public");
  ASSERT_TRUE(store::AddProtected(*site.db, Ctx(), repo.ID, "release/*"));
  site.Start();
  const std::string annToken = site.Token(ann);
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "app.txt", "branch-content-10\n", "main");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", annToken), "main"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "devwork"}, work).exit_code, 0);
  CommitFile(site, work, "evil.txt", "evil\n", "dev evil");
  CommitFile(site, work, "wend-ci-cd.yml", "job:\n  image: busybox\n  script: [env]\n", "dev ci");
  const std::string devHead = CommitFile(site, work, "app.txt", "dev-content-10\n", "dev work");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(repo, "ann", annToken), "devwork"}, work).exit_code,
            0);
  for (const char* ref :
       {"refs/refs/heads/ghost", "refs/remotes/refs/heads/gone", "refs/remotes/heads/lost",
        "refs/refs/tags/v9", "refs/refs/heads/release/9"})
    ASSERT_EQ(site.Git({"-C", site.Bare(repo), "update-ref", ref, devHead}).exit_code, 0);
  ASSERT_EQ(site.Git({"-C", site.Bare(repo), "update-ref", "-d", "refs/heads/devwork"}).exit_code,
            0);
  const char* kMissing[] = {"refs/heads/ghost", "refs/heads/gone", "heads/lost", "refs/tags/v9"};
  for (const char* name : kMissing)
    ASSERT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "rev-parse", name}).out), devHead)
        << "git's own lookup of " << name;

  const std::string api = "/api/v1/projects/ann/site";
  auto reads = [&](const std::string& mode) {
    SCOPED_TRACE(mode);
    for (const std::string name : kMissing) {
      EXPECT_EQ(Curl(site.URL("/ann/site/-/raw/app.txt?rev=" + name)).code, 404) << name;
      EXPECT_EQ(Curl(site.URL(api + "/repository/files/app.txt?ref=" + name)).code, 404) << name;
      CurlAnswer blob = Curl(site.URL("/ann/site/-/blob/app.txt?rev=" + name));
      EXPECT_THAT(blob.body, Not(HasSubstr("dev-content-10"))) << name;
      for (const char* list : {"/repository/tree?ref=", "/repository/commits?ref="}) {
        CurlAnswer a = Curl(site.URL(api + list + name));
        EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), nlohmann::json::array())
            << list << name << ": " << a.body;
      }
    }
  };
  reads("no cache");

  const std::vector<std::string> auth = {"-H", "PRIVATE-TOKEN: " + annToken, "-H",
                                         "Content-Type: application/json"};
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::vector<std::string> extra = auth;
    extra.insert(extra.end(), {"-X", method, "--data", body});
    return Curl(site.URL(api + path), extra);
  };
  CurlAnswer tag = call("POST", "/repository/tags", R"({"name":"t1","target":"refs/heads/ghost"})");
  EXPECT_EQ(tag.code, 400);
  EXPECT_EQ(nlohmann::json::parse(tag.body, nullptr, false).value("message", ""),
            "branch or commit \"refs/heads/ghost\" was not found");
  EXPECT_EQ(call("POST", "/repository/branches", R"({"name":"b1","from":"refs/heads/gone"})").code,
            400);
  CurlAnswer form =
      PostForm(site, ann, "/ann/site/-/tags", {{"name", "w1"}, {"target", "heads/lost"}});
  EXPECT_EQ(form.code, 303);
  EXPECT_THAT(ErrorOf(form), HasSubstr("was not found"));
  CurlAnswer commit =
      call("POST", "/repository/commits",
           R"({"branch":"nb","start_branch":"ghost","commit_message":"from ghost","actions":)"
           R"([{"action":"create","file_path":"n.txt","content":"n\n"}]})");
  EXPECT_EQ(commit.code, 400) << commit.body;
  for (const char* ref : {"refs/tags/t1", "refs/heads/b1", "refs/tags/w1", "refs/heads/nb"})
    EXPECT_EQ(exactRef(site, repo, ref), "") << ref;
  EXPECT_EQ(Curl(site.URL("/ann/site/-/tags/archive?name=v9&format=zip")).code, 404);
  EXPECT_EQ(Curl(site.URL(api + "/repository/tags/v9/archive")).code, 404);
  CurlAnswer pipeline = call("POST", "/pipelines", R"({"ref":"release/9"})");
  EXPECT_EQ(pipeline.code, 400) << pipeline.body;
  EXPECT_THAT(pipeline.body, HasSubstr("branch not found"));

  site.server->Signal(SIGTERM);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  site.AddConfig("cache_path: " + site.dir.Sub("cache") + "\n");
  site.Start();
  reads("cache, first reads");
  reads("cache, cached reads");
}

}  // namespace
}  // namespace wendrix::e2e
