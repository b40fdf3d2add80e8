// Forks in the real wendrix serve: forking by form and by API token, the fork list for each
// viewer, the sync from upstream and merge requests to the upstream, with branches pushed by
// the real git client over HTTP and SSH, so the real hook judges every push (a sync included)
// and the transports' after-push processing moves the mirror branches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/groups.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"

namespace wendrix::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

class Forks : public ::testing::Test {
 protected:
  // ann's private "site" with main, feat and the tag v1; bob develops it, rita reports on it,
  // vera reads it, carl and sam are strangers to it. ann's group "team" has bob as developer
  // and rita as reporter.
  // Each test has a site of its own, and a failing start fails the test rather than skipping
  // it.
  void SetUp() override {
    site_ = std::make_unique<GitSite>();
    ann_ = site_->User("ann");
    bob_ = site_->User("bob");
    rita_ = site_->User("rita");
    vera_ = site_->User("vera");
    carl_ = site_->User("carl");
    sam_ = site_->User("sam");
    upstream_ = site_->Repo(ann_, "site", "private");
    site_->Member(upstream_, "bob", "developer");
    site_->Member(upstream_, "rita", "reporter");
    site_->Member(upstream_, "vera", "readonly");
    auto team = store::CreateGroup(*site_->db, Ctx(), ann_.ID, "Team", "team", "", "");
    ASSERT_TRUE(team) << team.error().Text();
    ASSERT_TRUE(store::SetMember(*site_->db, Ctx(), store::ScopeKind::kGroup, team->ID, "bob",
                                 "developer"));
    ASSERT_TRUE(store::SetMember(*site_->db, Ctx(), store::ScopeKind::kGroup, team->ID, "rita",
                                 "reporter"));
    for (const store::User& u : {ann_, bob_, rita_, vera_, carl_, sam_})
      tokens_[u.ID] = site_->Token(u);
    site_->EnableSSH();
    bobKey_ = site_->SSHKey(bob_);
    site_->Start();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site_->sshPort); }));
    work_ = site_->dir.Sub("work");
    ASSERT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
    CommitFile(*site_, work_, "a.txt", "one\n", "Start");
    git({"checkout", "-q", "-b", "feat"});
    CommitFile(*site_, work_, "f.txt", "feature\n", "Feature");
    git({"checkout", "-q", "main"});
    git({"tag", "v1"});
    ASSERT_EQ(push(upstream_, ann_, {"main", "feat", "v1"}).exit_code, 0);
  }
  void git(const std::vector<std::string>& args) {
    auto out = site_->Git(args, work_);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Pushes the refspecs from the work tree to the repository as the user, and waits for the
  // server's work after it; the outcome is the caller's to judge.
  base::Output push(const store::Repo& repo, const store::User& u,
                    const std::vector<std::string>& refs) {
    std::vector<std::string> args = {"push", "-q", site_->URL(repo, u.Username, tokens_[u.ID])};
    args.insert(args.end(), refs.begin(), refs.end());
    base::Output out = site_->Git(args, work_);
    EXPECT_TRUE(site_->PushesProcessed());
    return out;
  }
  // A commit on the local branch (made from start when it does not exist yet) writing file.
  std::string commitOn(const std::string& branch, const std::string& file,
                       const std::string& content, const std::string& start = "") {
    if (start.empty()) {
      git({"checkout", "-q", branch});
    } else {
      git({"checkout", "-q", "-B", branch, start});
    }
    std::string id = CommitFile(*site_, work_, file, content, "Change " + file + " on " + branch);
    git({"checkout", "-q", "--detach"});
    return id;
  }
  // Pushes the refspecs as bob over SSH, and waits for the server's work after it.
  base::Output pushSSH(const store::Repo& repo, const std::vector<std::string>& refs) {
    base::Command cmd;
    cmd.argv = {"git", "push", "-q", site_->SSHURL(repo)};
    cmd.argv.insert(cmd.argv.end(), refs.begin(), refs.end());
    cmd.env = testing::GitTestEnv();
    cmd.env->Set("HOME", site_->dir.Sub("home"));
    cmd.env->Set("GIT_SSH_COMMAND",
                 base::Join(testing::SshClientArgs(bobKey_, site_->sshPort), " "));
    cmd.dir = work_;
    cmd.timeout = std::chrono::minutes(2);
    base::Output out = testing::RunCommand(cmd);
    EXPECT_TRUE(site_->PushesProcessed());
    return out;
  }
  CurlAnswer api(const std::string& method, const std::string& path, const store::User& u,
                 const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "PRIVATE-TOKEN: " + tokens_[u.ID]};
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return Curl(site_->URL("/api/v1/projects/" + path), args);
  }
  static json body(const CurlAnswer& a) { return json::parse(a.body, nullptr, false); }
  static std::string message(const CurlAnswer& a) {
    json j = body(a);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : a.body;
  }
  CurlAnswer page(const store::User& u, const std::string& path) {
    return Curl(site_->URL(path), {"-b", SessionOf(*site_, u).cookie});
  }
  store::Repo repo(const std::string& owner, const std::string& name) {
    auto r = store::RepoByPath(*site_->db, Ctx(), owner, name);
    EXPECT_TRUE(r) << owner << "/" << name;
    return r ? *r : store::Repo{};
  }
  // bob's fork of the upstream under name, made through the API.
  store::Repo forkAs(const std::string& name) {
    CurlAnswer a = api("POST", "ann/site/fork", bob_, json{{"name", name}}.dump());
    EXPECT_EQ(a.code, 201) << a.body;
    return repo("bob", name);
  }

  std::unique_ptr<GitSite> site_;
  store::User ann_, bob_, rita_, vera_, carl_, sam_;
  store::Repo upstream_;
  std::map<std::int64_t, std::string> tokens_;
  std::string work_, bobKey_;
};

TEST_F(Forks, ForkingByFormAndToken) {
  // Into the own account by the overview's form.
  CurlAnswer made = PostForm(*site_, bob_, "/ann/site/-/fork", {{"namespace", ""}, {"name", ""}});
  ASSERT_EQ(made.code, 303) << made.body;
  EXPECT_EQ(CurlHeader(made, "Location"), "/bob/site");
  EXPECT_EQ(NoticeOf(made), "Fork created");
  const store::Repo fork = repo("bob", "site");
  EXPECT_EQ(fork.Visibility, "private");
  // Every branch and tag, served by the fork's own URL; to nobody anonymous.
  auto refs = [&](const store::Repo& r, const store::User& u) {
    return site_->Git({"ls-remote", site_->URL(r, u.Username, tokens_[u.ID])}).out;
  };
  EXPECT_EQ(refs(fork, bob_), refs(upstream_, ann_));
  EXPECT_THAT(refs(fork, bob_), HasSubstr("refs/tags/v1"));
  EXPECT_NE(site_->Git({"ls-remote", site_->URL(fork)}).exit_code, 0);
  // The fork's hook protects its default branch: a developer of the fork cannot move it.
  site_->Member(fork, "carl", "developer");
  const std::string own =
      commitOn("main", "c.txt", "carl\n", site_->Rev(upstream_, "refs/heads/main"));
  auto refused = push(fork, carl_, {own + ":refs/heads/main"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("branch main is protected; only a maintainer may change it"));
  EXPECT_EQ(push(fork, carl_, {own + ":refs/heads/carl"}).exit_code, 0);

  // Into a group by token, the name slugged; the object names the upstream.
  CurlAnswer grouped =
      api("POST", "ann/site/fork", bob_, R"({"namespace":"team","name":"Site Copy"})");
  ASSERT_EQ(grouped.code, 201) << grouped.body;
  json g = body(grouped);
  EXPECT_EQ(g["path"], "team/site-copy");
  EXPECT_EQ(g["forked_from"], "ann/site");
  EXPECT_EQ(g["visibility"], "private");
  EXPECT_EQ(g["default_branch"], "main");
  for (const char* key : {"id", "name", "owner", "description", "release_visibility", "ci_paused"})
    EXPECT_TRUE(g.contains(key)) << key;
  EXPECT_EQ(g.size(), 10u) << g.dump();

  // The refusals, by form (back to the upstream with the message, or a status page; the site
  // tells a signed-in stranger "no access") and by token.
  const struct {
    std::string name;
    store::User who;
    std::string ns, repo_name;
    int form_code, api_code;
    std::string text;
  } kCases[] = {
      {"the same name again", bob_, "", "site", 303, 409,
       "bob/site already exists; choose another name"},
      {"a name without a slug", bob_, "", "...", 303, 400, "This name cannot be used."},
      {"the own name as namespace", bob_, "bob", "other", 404, 404, "group not found"},
      {"a reporter of the group", rita_, "team", "mine", 403, 403, "no access"},
      {"a stranger to the upstream", sam_, "", "mine", 403, 404, "not found"},
  };
  for (const auto& c : kCases) {
    CurlAnswer form =
        PostForm(*site_, c.who, "/ann/site/-/fork", {{"namespace", c.ns}, {"name", c.repo_name}});
    EXPECT_EQ(form.code, c.form_code) << c.name;
    if (c.form_code == 303) {
      EXPECT_EQ(CurlHeader(form, "Location"), "/ann/site") << c.name;
      EXPECT_EQ(ErrorOf(form), c.text) << c.name;
    }
    CurlAnswer a = api("POST", "ann/site/fork", c.who,
                       json{{"namespace", c.ns}, {"name", c.repo_name}}.dump());
    EXPECT_EQ(a.code, c.api_code) << c.name << ": " << a.body;
    EXPECT_EQ(message(a), c.text) << c.name;
  }
  EXPECT_FALSE(store::RepoByPath(*site_->db, Ctx(), "team", "mine"));
  // The fork dialog offers the group to its developer, not to its reporter.
  EXPECT_THAT(page(bob_, "/ann/site").body, HasSubstr("<option value=\"team\">team</option>"));
  EXPECT_THAT(page(rita_, "/ann/site").body, Not(HasSubstr("<option value=\"team\">")));

  // A fork of a private repository stays private, by settings form and by token.
  CurlAnswer opened = PostForm(*site_, bob_, "/bob/site/-/settings",
                               {{"description", ""}, {"visibility", "public"}});
  EXPECT_EQ(opened.code, 303);
  EXPECT_EQ(ErrorOf(opened), "a fork of a private repository cannot be made public");
  CurlAnswer put = api("PUT", "bob/site", bob_, R"({"visibility":"public"})");
  EXPECT_EQ(put.code, 400) << put.body;
  EXPECT_EQ(message(put), "a fork of a private repository cannot be made public");
  EXPECT_EQ(repo("bob", "site").Visibility, "private");
  // Nor does a fork of that fork once the fork in between is gone.
  ASSERT_EQ(api("POST", "bob/site/fork", bob_, R"({"name":"second"})").code, 201);
  ASSERT_EQ(api("DELETE", "bob/site", bob_, R"({"confirm":"site"})").code, 204);
  CurlAnswer second = api("PUT", "bob/second", bob_, R"({"visibility":"public"})");
  EXPECT_EQ(second.code, 400) << second.body;
  EXPECT_EQ(message(second), "a fork of a private repository cannot be made public");
  EXPECT_NE(site_->Git({"ls-remote", site_->URL(repo("bob", "second"))}).exit_code, 0);

  // The group's fork gave its members their roles on it, no more than their group roles: rita,
  // a reporter in the group, pushes only once raised to developer. bob leaves the group and his
  // role there goes with him; rita, lowered to readonly in the group, no longer pushes to it.
  const store::Repo copy = repo("team", "site-copy");
  auto bobs = [&] { return site_->Git({"ls-remote", site_->URL(copy, "bob", tokens_[bob_.ID])}); };
  ASSERT_EQ(bobs().exit_code, 0) << bobs().err;
  EXPECT_NE(push(copy, rita_, {"main:refs/heads/rita-reporter"}).exit_code, 0);
  EXPECT_EQ(NoticeOf(PostForm(*site_, ann_, "/groups/team/members",
                              {{"username", "rita"}, {"role", "developer"}})),
            "Member saved");
  EXPECT_EQ(push(copy, rita_, {"main:refs/heads/rita-before"}).exit_code, 0);
  CurlAnswer left = PostForm(*site_, ann_, "/groups/team/members/remove", {{"username", "bob"}});
  EXPECT_EQ(left.code, 303);
  EXPECT_EQ(CurlHeader(left, "Location"), "/groups/team?tab=members");
  EXPECT_EQ(NoticeOf(left), "Member removed, with the role the group gave them on 1 repository");
  auto gone = bobs();
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_THAT(gone.out, Not(HasSubstr("refs/heads/main")));
  EXPECT_EQ(api("GET", "team/site-copy", bob_).code, 404);
  CurlAnswer lowered =
      PostForm(*site_, ann_, "/groups/team/members", {{"username", "rita"}, {"role", "readonly"}});
  EXPECT_EQ(NoticeOf(lowered), "Member saved");
  auto readonly = push(copy, rita_, {"main:refs/heads/rita-after"});
  EXPECT_NE(readonly.exit_code, 0);
  EXPECT_EQ(site_->Rev(copy, "refs/heads/rita-after"), "");
  EXPECT_EQ(site_->Git({"ls-remote", site_->URL(copy, "rita", tokens_[rita_.ID])}).exit_code, 0);
}

TEST_F(Forks, ListsShowOnlyForksTheViewerReads) {
  // bob's own fork and one in ann's group; vera reads the upstream and neither fork.
  forkAs("listed");
  ASSERT_EQ(api("POST", "ann/site/fork", bob_, R"({"namespace":"team","name":"grouped"})").code,
            201);
  auto listed = [&](const store::User& u) {
    std::vector<std::string> out;
    CurlAnswer a = api("GET", "ann/site/forks?per_page=100", u);
    EXPECT_EQ(a.code, 200) << a.body;
    json j = body(a);
    if (!j.is_array()) return out;
    for (const json& p : j) {
      EXPECT_FALSE(p.contains("forked_from"));
      out.push_back(p["path"].get<std::string>());
    }
    return out;
  };
  // Oldest first; ann maintains the group, not bob's account.
  EXPECT_THAT(listed(bob_), ElementsAre("bob/listed", "team/grouped"));
  EXPECT_THAT(listed(ann_), ElementsAre("team/grouped"));
  EXPECT_THAT(listed(vera_), IsEmpty());
  EXPECT_EQ(api("GET", "ann/site/forks", sam_).code, 404);

  const std::string list = page(bob_, "/ann/site/-/forks").body;
  EXPECT_THAT(list, HasSubstr("<a href=\"/bob/listed\">bob/listed</a>"));
  EXPECT_THAT(list, HasSubstr("<a href=\"/team/grouped\">team/grouped</a>"));
  EXPECT_THAT(page(vera_, "/ann/site/-/forks").body, HasSubstr("No forks you can see."));
  EXPECT_THAT(page(vera_, "/ann/site").body, HasSubstr("0 forks"));
  EXPECT_THAT(page(ann_, "/ann/site").body, HasSubstr("1 fork<"));
  EXPECT_THAT(page(bob_, "/ann/site").body, HasSubstr("2 forks"));
  EXPECT_EQ(page(sam_, "/ann/site/-/forks").code, 403);
  // The fork's page names its origin to those who read the upstream only.
  EXPECT_THAT(page(bob_, "/bob/listed").body,
              HasSubstr("Fork of <a href=\"/ann/site\">ann/site</a>"));
  site_->Member(repo("bob", "listed"), "carl", "readonly");
  const std::string hidden = page(carl_, "/bob/listed").body;
  EXPECT_THAT(hidden, HasSubstr("<p class=\"repo-fork\">Fork</p>"));
  EXPECT_THAT(hidden, Not(HasSubstr("ann/site")));
}

// A public upstream: anyone signed in may fork it, the fork is public to anonymous git and
// pages, and may be made private and public again; reading it gives no right to propose
// merge requests to it.
TEST_F(Forks, APublicUpstreamIsForkedByAnyone) {
  const store::Repo open = site_->Repo(ann_, "open", "public");
  ASSERT_EQ(push(open, ann_, {"main", "feat"}).exit_code, 0);
  CurlAnswer made = api("POST", "ann/open/fork", sam_, "");
  ASSERT_EQ(made.code, 201) << made.body;
  EXPECT_EQ(body(made)["visibility"], "public");
  const store::Repo fork = repo("sam", "open");
  auto anonymous = site_->Git({"ls-remote", site_->URL(fork), "refs/heads/feat"});
  EXPECT_EQ(anonymous.exit_code, 0) << anonymous.err;
  EXPECT_THAT(anonymous.out, HasSubstr(site_->Rev(open, "refs/heads/feat")));
  EXPECT_THAT(Curl(site_->URL("/ann/open/-/forks")).body, HasSubstr("href=\"/sam/open\""));
  // Anonymous visitors see the origin but are offered neither a fork nor a sync.
  const std::string visitor = Curl(site_->URL("/sam/open")).body;
  EXPECT_THAT(visitor, HasSubstr("Fork of <a href=\"/ann/open\">ann/open</a>"));
  EXPECT_THAT(visitor, Not(HasSubstr("data-fork-form")));
  EXPECT_THAT(visitor, Not(HasSubstr("data-sync-form")));
  EXPECT_THAT(page(sam_, "/sam/open").body, HasSubstr("data-sync-form"));

  EXPECT_EQ(api("PUT", "sam/open", sam_, R"({"visibility":"private"})").code, 200);
  EXPECT_THAT(Curl(site_->URL("/ann/open/-/forks")).body, HasSubstr("No forks you can see."));
  EXPECT_EQ(api("PUT", "sam/open", sam_, R"({"visibility":"public"})").code, 200);

  CurlAnswer proposed = api("POST", "sam/open/upstream-merge-requests", sam_,
                            R"({"source_branch":"feat","title":"Mine"})");
  EXPECT_EQ(proposed.code, 403) << proposed.body;
  EXPECT_EQ(message(proposed),
            "you need the role that may open merge requests in the upstream repository");
  const std::string mirror = "refs/heads/forks/" + std::to_string(fork.ID) + "/feat";
  EXPECT_EQ(site_->Rev(open, mirror), "");

  // The upstream turns private after the fork went public: the fork no longer syncs from it
  // while it is public, so nothing new of the upstream reaches its anonymous readers.
  site_->Member(open, "sam", "readonly");
  ASSERT_EQ(api("PUT", "ann/open", ann_, R"({"visibility":"private"})").code, 200);
  const std::string hidden =
      commitOn("main", "hidden.txt", "private\n", site_->Rev(open, "refs/heads/main"));
  ASSERT_EQ(push(open, ann_, {hidden + ":refs/heads/main"}).exit_code, 0);
  CurlAnswer synced = api("POST", "sam/open/sync-upstream", sam_, R"({"branch":"main"})");
  EXPECT_EQ(synced.code, 409) << synced.body;
  EXPECT_EQ(message(synced),
            "the upstream repository is private now; make this fork private before you sync it");
  EXPECT_THAT(site_->Git({"ls-remote", site_->URL(fork), "refs/heads/main"}).out,
              Not(HasSubstr(hidden)));
  ASSERT_EQ(api("PUT", "ann/open", ann_, R"({"visibility":"public"})").code, 200);

  // sam's fork turns private with work of its own; vera develops the upstream but only reads
  // the fork, carl develops both.
  site_->Member(open, "vera", "developer");
  site_->Member(open, "carl", "developer");
  ASSERT_EQ(api("PUT", "sam/open", sam_, R"({"visibility":"private"})").code, 200);
  ASSERT_EQ(api("POST", "sam/open/members", sam_, R"({"username":"vera","role":"readonly"})").code,
            200);
  ASSERT_EQ(api("POST", "sam/open/members", sam_, R"({"username":"carl","role":"developer"})").code,
            200);
  const std::string secret =
      commitOn("feat", "secret.txt", "not for everyone\n", site_->Rev(fork, "refs/heads/feat"));
  ASSERT_EQ(push(fork, sam_, {secret + ":refs/heads/feat"}).exit_code, 0);
  CurlAnswer leak = api("POST", "sam/open/upstream-merge-requests", vera_,
                        R"({"source_branch":"feat","title":"From a fork I read"})");
  EXPECT_EQ(leak.code, 403) << leak.body;
  EXPECT_EQ(message(leak), "no access");
  EXPECT_THAT(site_->Git({"ls-remote", site_->URL(open)}).out, Not(HasSubstr("refs/heads/forks/")));
  const std::string raw =
      site_->URL("/ann/open/-/raw/secret.txt?rev=forks/" + std::to_string(fork.ID) + "/feat");
  EXPECT_EQ(Curl(raw).code, 404);

  // carl may publish it; sam, who owns the fork and has no role upstream, closes the request
  // (vera may not), and his next push stays in the fork.
  CurlAnswer opened = api("POST", "sam/open/upstream-merge-requests", carl_,
                          R"({"source_branch":"feat","title":"From the fork"})");
  ASSERT_EQ(opened.code, 201) << opened.body;
  EXPECT_EQ(site_->Rev(open, mirror), secret);
  EXPECT_EQ(Curl(raw).body, "not for everyone\n");
  const std::string close = "/ann/open/-/merge-requests/" +
                            std::to_string(body(opened)["iid"].get<std::int64_t>()) + "/close";
  EXPECT_EQ(PostForm(*site_, vera_, close, {}).code, 403);
  EXPECT_THAT(page(sam_, close.substr(0, close.size() - 6)).body, HasSubstr(close));
  CurlAnswer closed = PostForm(*site_, sam_, close, {});
  EXPECT_EQ(closed.code, 303) << closed.body;
  EXPECT_EQ(NoticeOf(closed), "Closed");
  const std::string more = commitOn("feat", "secret.txt", "still not\n", secret);
  ASSERT_EQ(push(fork, sam_, {more + ":refs/heads/feat"}).exit_code, 0);
  auto anonymous_refs = site_->Git({"ls-remote", site_->URL(open)});
  EXPECT_THAT(anonymous_refs.out, HasSubstr(secret + "\t" + mirror));
  EXPECT_THAT(anonymous_refs.out, Not(HasSubstr(more)));
  EXPECT_EQ(Curl(raw).body, "not for everyone\n");
}

// A closed request from a private fork publishes the fork's branch again only when it is
// reopened by who may open it (developer on the fork), and only while its author may.
TEST_F(Forks, AClosedRequestFromAPrivateForkStaysClosedToThoseWithoutTheFork) {
  const store::Repo open = site_->Repo(ann_, "open", "public");
  ASSERT_EQ(push(open, ann_, {"main", "feat"}).exit_code, 0);
  site_->Member(open, "carl", "developer");
  ASSERT_EQ(api("POST", "ann/open/fork", sam_, "").code, 201);
  ASSERT_EQ(api("PUT", "sam/open", sam_, R"({"visibility":"private"})").code, 200);
  const store::Repo fork = repo("sam", "open");
  ASSERT_EQ(api("POST", "sam/open/members", sam_, R"({"username":"carl","role":"developer"})").code,
            200);
  const std::string wip =
      commitOn("wip", "wip.txt", "draft\n", site_->Rev(fork, "refs/heads/main"));
  ASSERT_EQ(push(fork, sam_, {wip + ":refs/heads/wip"}).exit_code, 0);
  CurlAnswer opened = api("POST", "sam/open/upstream-merge-requests", carl_,
                          R"({"source_branch":"wip","title":"Work in progress"})");
  ASSERT_EQ(opened.code, 201) << opened.body;
  const std::string number = std::to_string(body(opened)["iid"].get<std::int64_t>());
  const std::string mirror = "forks/" + std::to_string(fork.ID) + "/wip";
  ASSERT_EQ(site_->Rev(open, "refs/heads/" + mirror), wip);
  const std::string raw = site_->URL("/ann/open/-/raw/secret.txt?rev=" + mirror);
  const std::string mr_page = "/ann/open/-/merge-requests/" + number;

  // sam closes the request, takes the fork from carl and goes on with private work.
  ASSERT_EQ(PostForm(*site_, sam_, mr_page + "/close", {}).code, 303);
  ASSERT_EQ(api("DELETE", "sam/open/members/carl", sam_).code, 204);
  std::string secret = commitOn("wip", "secret.txt", "not for everyone\n", wip);
  ASSERT_EQ(push(fork, sam_, {secret + ":refs/heads/wip"}).exit_code, 0);

  // The author without the fork and ann, who maintains the upstream with no role on the fork,
  // are refused on both roads and offered no reopen button.
  const struct {
    const char* name;
    store::User who;
  } kRefused[] = {{"the author without the fork", carl_}, {"the upstream's maintainer", ann_}};
  for (const auto& c : kRefused) {
    CurlAnswer by_api = api("POST", "ann/open/merge_requests/" + number + "/reopen", c.who);
    EXPECT_EQ(by_api.code, 403) << c.name << ": " << by_api.body;
    EXPECT_EQ(message(by_api), "no access") << c.name;
    EXPECT_EQ(PostForm(*site_, c.who, mr_page + "/reopen", {}).code, 403) << c.name;
    EXPECT_THAT(page(c.who, mr_page).body, Not(HasSubstr(mr_page + "/reopen"))) << c.name;
  }
  EXPECT_EQ(body(api("GET", "ann/open/merge_requests/" + number, ann_))["state"], "closed");
  secret = commitOn("wip", "secret.txt", "still not for everyone\n", secret);
  ASSERT_EQ(push(fork, sam_, {secret + ":refs/heads/wip"}).exit_code, 0);
  EXPECT_EQ(Curl(raw).code, 404);
  EXPECT_EQ(site_->Rev(open, "refs/heads/" + mirror), wip);

  // A developer of the fork may reopen it; while its author may not publish the fork's
  // branch, the fork's pushes still stay in the fork.
  ASSERT_EQ(api("POST", "sam/open/members", sam_, R"({"username":"ann","role":"developer"})").code,
            200);
  EXPECT_THAT(page(ann_, mr_page).body, HasSubstr(mr_page + "/reopen"));
  CurlAnswer reopened = PostForm(*site_, ann_, mr_page + "/reopen", {});
  EXPECT_EQ(reopened.code, 303) << reopened.body;
  EXPECT_EQ(NoticeOf(reopened), "Merge request reopened.");
  secret = commitOn("wip", "secret.txt", "never for everyone\n", secret);
  ASSERT_EQ(push(fork, sam_, {secret + ":refs/heads/wip"}).exit_code, 0);
  EXPECT_EQ(Curl(raw).code, 404);
  // With the fork given back to its author, the next push is published.
  ASSERT_EQ(api("POST", "sam/open/members", sam_, R"({"username":"carl","role":"developer"})").code,
            200);
  secret = commitOn("wip", "secret.txt", "published\n", secret);
  ASSERT_EQ(push(fork, sam_, {secret + ":refs/heads/wip"}).exit_code, 0);
  EXPECT_EQ(Curl(raw).body, "published\n");
}

TEST_F(Forks, SyncFromUpstream) {
  const store::Repo fork = forkAs("sync");
  site_->Member(fork, "carl", "developer");  // Reads no upstream.
  site_->Member(fork, "rita", "developer");  // Reads the upstream; no maintainer of the fork.
  site_->Member(fork, "vera", "readonly");
  const std::string sync = "bob/sync/-/sync-upstream";
  auto main_of = [&](const store::Repo& r) { return site_->Rev(r, "refs/heads/main"); };

  // Nothing moved upstream: up to date, by form and by token.
  CurlAnswer same = PostForm(*site_, bob_, "/" + sync, {{"branch", "main"}});
  EXPECT_EQ(same.code, 303);
  EXPECT_EQ(CurlHeader(same, "Location"), "/bob/sync");
  EXPECT_EQ(NoticeOf(same), "main is already up to date");
  CurlAnswer up = api("POST", "bob/sync/sync-upstream", bob_, "");
  ASSERT_EQ(up.code, 200) << up.body;
  // The answer is the sync's record, its fields in their order.
  EXPECT_EQ(up.body, R"({"branch":"main","before":")" + main_of(upstream_) + R"(","after":")" +
                         main_of(upstream_) + R"(","up_to_date":true})" + "\n");
  EXPECT_EQ(body(up), (json{{"branch", "main"},
                            {"before", main_of(upstream_)},
                            {"after", main_of(upstream_)},
                            {"up_to_date", true}}));

  // main moves upstream: a fast-forward by the form; the fork's after-push processing follows.
  const std::string before = main_of(fork);
  const std::string two = commitOn("main", "a.txt", "two\n", main_of(upstream_));
  ASSERT_EQ(push(upstream_, ann_, {two + ":refs/heads/main"}).exit_code, 0);
  // rita develops the fork but its hook keeps main for maintainers, a sync included.
  CurlAnswer guarded = api("POST", "bob/sync/sync-upstream", rita_, R"({"branch":"main"})");
  EXPECT_EQ(guarded.code, 400) << guarded.body;
  EXPECT_EQ(message(guarded), "This branch is protected.");
  EXPECT_EQ(main_of(fork), before);
  CurlAnswer moved = PostForm(*site_, bob_, "/" + sync, {{"branch", " main "}});
  EXPECT_EQ(moved.code, 303);
  EXPECT_EQ(NoticeOf(moved), "main synced with upstream");
  EXPECT_EQ(main_of(fork), main_of(upstream_));
  EXPECT_FALSE(base::IsZero(repo("bob", "sync").PushedAt)) << "no after-push processing";

  // A branch the fork lacks is created, by token.
  const std::string later = commitOn("later", "l.txt", "later\n", two);
  ASSERT_EQ(push(upstream_, ann_, {later + ":refs/heads/later"}).exit_code, 0);
  CurlAnswer created = api("POST", "bob/sync/sync-upstream", rita_, R"({"branch":"later"})");
  ASSERT_EQ(created.code, 200) << created.body;
  EXPECT_EQ(body(created),
            (json{{"branch", "later"}, {"before", ""}, {"after", later}, {"up_to_date", false}}));

  // The fork's feat goes its own way while upstream's moves: diverged, the fork's kept.
  const std::string start = site_->Rev(upstream_, "refs/heads/feat");
  const std::string mine = commitOn("feat", "f.txt", "fork side\n", start);
  ASSERT_EQ(push(fork, bob_, {mine + ":refs/heads/feat"}).exit_code, 0);
  const std::string theirs = commitOn("feat", "f.txt", "upstream side\n", start);
  ASSERT_EQ(push(upstream_, ann_, {theirs + ":refs/heads/feat"}).exit_code, 0);
  const std::string diverged =
      "feat has diverged from upstream and cannot be fast-forwarded; merge or rebase it yourself";
  CurlAnswer form_diverged = PostForm(*site_, bob_, "/" + sync, {{"branch", "feat"}});
  EXPECT_EQ(form_diverged.code, 303);
  EXPECT_EQ(ErrorOf(form_diverged), diverged);

  const struct {
    std::string name;
    store::User who;
    std::string path, branch;
    int code;
    std::string text;
  } kCases[] = {
      {"diverged", bob_, "bob/sync", "feat", 409, diverged},
      {"a leading dash", bob_, "bob/sync", "-x", 400, "branch -x does not exist in upstream"},
      {"two dots", bob_, "bob/sync", "a..b", 400, "branch a..b does not exist in upstream"},
      {"missing upstream", bob_, "bob/sync", "nope", 404, "branch nope does not exist in upstream"},
      {"no fork", ann_, "ann/site", "main", 400, "this repository is not a fork"},
      {"no upstream access", carl_, "bob/sync", "feat", 403,
       "you have no access to the upstream repository"},
      {"a reader of the fork", vera_, "bob/sync", "main", 403, "no access"},
      {"a stranger to the fork", sam_, "bob/sync", "main", 404, "not found"},
  };
  for (const auto& c : kCases) {
    CurlAnswer a = api("POST", c.path + "/sync-upstream", c.who, json{{"branch", c.branch}}.dump());
    EXPECT_EQ(a.code, c.code) << c.name << ": " << a.body;
    EXPECT_EQ(message(a), c.text) << c.name;
  }
  EXPECT_EQ(site_->Rev(fork, "refs/heads/feat"), mine);
  EXPECT_EQ(api("POST", "bob/sync/sync-upstream", bob_, "{").code, 400);
  // Below developer on the fork the body is not even read.
  EXPECT_EQ(api("POST", "bob/sync/sync-upstream", vera_, "{").code, 403);

  // The overview offers the sync to the fork's developers who read the upstream.
  EXPECT_THAT(page(bob_, "/bob/sync").body, HasSubstr("data-sync-form"));
  EXPECT_THAT(page(carl_, "/bob/sync").body, Not(HasSubstr("data-sync-form")));
  CurlAnswer carl_form = PostForm(*site_, carl_, "/" + sync, {{"branch", "main"}});
  EXPECT_EQ(carl_form.code, 403);
  EXPECT_THAT(carl_form.body, HasSubstr("you have no access to the upstream repository"));
}

TEST_F(Forks, MergeRequestsToTheUpstreamFollowTheFork) {
  const store::Repo fork = forkAs("mrs");
  site_->Member(fork, "carl", "developer");  // Reads no upstream.
  site_->Member(fork, "rita", "developer");  // Only a reporter upstream.
  const std::string mirror = "forks/" + std::to_string(fork.ID) + "/feat";
  const std::string mirror_ref = "refs/heads/" + mirror;

  // The fork's new-merge-request page carries the form to the upstream.
  const std::string form_page = page(bob_, "/bob/mrs/-/merge-requests/new").body;
  EXPECT_THAT(form_page, HasSubstr("Merge request to upstream ann/site"));
  EXPECT_THAT(form_page, HasSubstr("action=\"/bob/mrs/-/upstream-merge-requests\""));
  EXPECT_THAT(form_page, HasSubstr("Branch in this fork"));
  EXPECT_THAT(form_page, HasSubstr("Branch in upstream"));
  EXPECT_THAT(page(carl_, "/bob/mrs/-/merge-requests/new").body, Not(HasSubstr("data-fork-mr")));
  // rita develops the fork but only reports upstream: the page says why instead of the form.
  const std::string rita_page = page(rita_, "/bob/mrs/-/merge-requests/new").body;
  EXPECT_THAT(rita_page, Not(HasSubstr("action=\"/bob/mrs/-/upstream-merge-requests\"")));
  EXPECT_THAT(rita_page, HasSubstr("You need the Developer or Maintainer role in ann/site to open "
                                   "a merge request there."));

  CurlAnswer opened = PostForm(*site_, bob_, "/bob/mrs/-/upstream-merge-requests",
                               {{"source", "feat"}, {"target", ""}, {"title", "From the fork"}});
  ASSERT_EQ(opened.code, 303) << opened.body << ErrorOf(opened);
  const std::string to = CurlHeader(opened, "Location");
  const std::string prefix = "/ann/site/-/merge-requests/";
  ASSERT_TRUE(to.starts_with(prefix)) << to;
  EXPECT_EQ(NoticeOf(opened), "Merge request opened");
  auto first = store::MergeRequestByNumber(*site_->db, Ctx(), upstream_.ID,
                                           std::stoll(to.substr(prefix.size())));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SourceBranch, mirror);
  EXPECT_EQ(first->TargetBranch, "main");
  EXPECT_EQ(site_->Rev(upstream_, mirror_ref), site_->Rev(fork, "refs/heads/feat"));
  EXPECT_EQ(page(bob_, to).code, 200);

  // A second request from the same branch, by token, shares the mirror.
  CurlAnswer second =
      api("POST", "bob/mrs/upstream-merge-requests", bob_,
          R"({"source_branch":" feat ","target_branch":"feat","title":"Into feat"})");
  ASSERT_EQ(second.code, 201) << second.body;
  json s = body(second);
  EXPECT_EQ(s["source_branch"], mirror);
  EXPECT_EQ(s["source_project_branch"], " feat ");
  EXPECT_EQ(s["source_project"], "bob/mrs");
  EXPECT_EQ(s["target_branch"], "feat");
  EXPECT_EQ(s["state"], "open");

  // bob's push to the fork moves the mirror inside the upstream's own after-push processing.
  const std::string start = site_->Rev(fork, "refs/heads/feat");
  const std::string more = commitOn("feat", "f.txt", "more\n", start);
  ASSERT_EQ(push(fork, bob_, {more + ":refs/heads/feat"}).exit_code, 0);
  EXPECT_EQ(site_->Rev(upstream_, mirror_ref), more);
  // Both requests record the push, as bob's.
  auto second_mr =
      store::MergeRequestByNumber(*site_->db, Ctx(), upstream_.ID, s["iid"].get<std::int64_t>());
  ASSERT_TRUE(second_mr);
  auto events = [&](const store::MergeRequest& mr) {
    std::vector<std::string> out;
    for (const auto& e :
         store::ListMREvents(*site_->db, Ctx(), mr.ID).value_or(std::vector<store::MREvent>{})) {
      out.push_back(std::string(store::MREventKindText(e.Kind)) + " " + e.Actor);
    }
    return out;
  };
  EXPECT_THAT(events(*first), ElementsAre("pushed bob"));
  EXPECT_THAT(events(*second_mr), ElementsAre("pushed bob"));
  // A force-push rewrites it.
  const std::string rewritten = commitOn("feat", "f.txt", "rewritten\n", start);
  ASSERT_EQ(push(fork, bob_, {"+" + rewritten + ":refs/heads/feat"}).exit_code, 0);
  EXPECT_EQ(site_->Rev(upstream_, mirror_ref), rewritten);
  // The SSH transport's pushes move it too.
  const std::string by_ssh = commitOn("feat", "f.txt", "by ssh\n", rewritten);
  auto ssh_push = pushSSH(fork, {by_ssh + ":refs/heads/feat"});
  ASSERT_EQ(ssh_push.exit_code, 0) << ssh_push.err;
  EXPECT_EQ(site_->Rev(upstream_, mirror_ref), by_ssh);
  // carl cannot read the upstream: his push leaves the mirror; so does deleting the branch.
  const std::string carls = commitOn("feat", "f.txt", "carl\n", by_ssh);
  ASSERT_EQ(push(fork, carl_, {carls + ":refs/heads/feat"}).exit_code, 0);
  EXPECT_EQ(site_->Rev(fork, "refs/heads/feat"), carls);
  EXPECT_EQ(site_->Rev(upstream_, mirror_ref), by_ssh);
  ASSERT_EQ(push(fork, bob_, {":refs/heads/feat"}).exit_code, 0);
  EXPECT_EQ(site_->Rev(upstream_, mirror_ref), by_ssh);
  EXPECT_THAT(events(*first), ElementsAre("pushed bob", "pushed bob", "pushed bob"));

  const struct {
    std::string name;
    store::User who;
    std::string source;
    int form_code;
    int api_code;
    std::string text;
  } kCases[] = {
      {"a reporter upstream", rita_, "main", 303, 403,
       "you need the role that may open merge requests in the upstream repository"},
      {"no upstream access", carl_, "main", 303, 403,
       "you have no access to the upstream repository"},
      {"a stranger to the fork", sam_, "main", 403, 404, "not found"},
      {"a branch gone from the fork", bob_, "feat", 303, 404,
       "branch feat does not exist in upstream"},
      {"an unusable name", bob_, "-x", 303, 400, "choose two different branches"},
  };
  for (const auto& c : kCases) {
    CurlAnswer form = PostForm(*site_, c.who, "/bob/mrs/-/upstream-merge-requests",
                               {{"source", c.source}, {"title", "t"}});
    EXPECT_EQ(form.code, c.form_code) << c.name;
    if (c.form_code == 303) {
      EXPECT_EQ(CurlHeader(form, "Location"), "/bob/mrs/-/merge-requests/new") << c.name;
      EXPECT_EQ(ErrorOf(form), c.text) << c.name;
    }
    CurlAnswer a = api("POST", "bob/mrs/upstream-merge-requests", c.who,
                       json{{"source_branch", c.source}, {"title", "t"}}.dump());
    EXPECT_EQ(a.code, c.api_code) << c.name << ": " << a.body;
    EXPECT_EQ(message(a), c.text) << c.name;
  }
}

// A tag of the upstream that already bears the mirror branch's name, pushed by a developer of
// the upstream before the request: the request is refused with the reason and no mirror is made
// beside the tag, where a reviewer's checkout of the mirror's name would take the tag. Once the
// tag is gone the request opens.
TEST_F(Forks, AMirrorBranchIsNeverMadeBesideATagOfItsName) {
  const store::Repo fork = forkAs("mine");
  const std::string name = "forks/" + std::to_string(fork.ID) + "/feat";
  const std::string other = commitOn("other", "other.txt", "not the fork's\n", "main");
  ASSERT_EQ(push(upstream_, bob_, {other + ":refs/tags/" + name}).exit_code, 0);
  CurlAnswer refused = api("POST", "bob/mine/upstream-merge-requests", bob_,
                           R"({"source_branch":"feat","title":"From the fork"})");
  EXPECT_EQ(refused.code, 400) << refused.body;
  EXPECT_EQ(message(refused),
            "a tag named " + name + " exists; a branch may not have the same name");
  EXPECT_EQ(site_->Rev(upstream_, "refs/heads/" + name), "");
  EXPECT_EQ(body(api("GET", "ann/site/merge_requests", ann_)).size(), 0u);

  ASSERT_EQ(push(upstream_, ann_, {":refs/tags/" + name}).exit_code, 0);
  CurlAnswer opened = api("POST", "bob/mine/upstream-merge-requests", bob_,
                          R"({"source_branch":"feat","title":"From the fork"})");
  ASSERT_EQ(opened.code, 201) << opened.body;
  EXPECT_EQ(site_->Rev(upstream_, "refs/heads/" + name), site_->Rev(fork, "refs/heads/feat"));
}

// A ref "refs/forks/<id>/<branch>" outside branches and tags, which any writer of the upstream
// may push, keeps no mirror from being made: nothing reads it for the mirror's name, so the
// request opens with the fork's branch, and the other ref stays as it was.
TEST_F(Forks, AMirrorBranchIsMadeBesideAnotherRefOfItsName) {
  const store::Repo fork = forkAs("mine");
  const std::string name = "forks/" + std::to_string(fork.ID) + "/feat";
  const std::string other = commitOn("other", "other.txt", "not the fork's\n", "main");
  ASSERT_EQ(pushSSH(upstream_, {other + ":refs/" + name}).exit_code, 0);
  CurlAnswer opened = api("POST", "bob/mine/upstream-merge-requests", bob_,
                          R"({"source_branch":"feat","title":"From the fork"})");
  ASSERT_EQ(opened.code, 201) << opened.body;
  EXPECT_EQ(site_->Rev(upstream_, "refs/heads/" + name), site_->Rev(fork, "refs/heads/feat"));
  EXPECT_EQ(site_->Rev(upstream_, "refs/" + name), other);
}

}  // namespace
}  // namespace wendrix::e2e
