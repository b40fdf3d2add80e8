// The issue API with curl against the real wendrix serve, and issues closed by pushes of the
// real git client. A generic webhook of each repository sends every issue event to a receiver;
// the outbound guard refuses loopback, so these tests run again inside namespaces of their own
// (support/netns.h), where the receiver has a documentation address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gitsite.h"
#include "store/issues.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The headers that present a caller.
using Auth = std::vector<std::string>;
Auth Bearer(const std::string& token) { return {"-H", "Authorization: Bearer " + token}; }

// One call of the API: the method, the path below /api/v1/repos/ and the JSON body.
CurlAnswer Call(GitSite& site, const Auth& auth, const std::string& method, const std::string& path,
                const std::string& body = "") {
  std::vector<std::string> args = auth;
  if (method == "HEAD") {
    args.push_back("-I");
  } else {
    args.insert(args.end(), {"-X", method});
  }
  if (!body.empty() && method != "HEAD")
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  return Curl(site.URL("/api/v1/repos/" + path), args);
}

json Parsed(const CurlAnswer& a) { return json::parse(a.body, nullptr, false); }

// A generic webhook of the repository for every issue event, sending to the receiver.
void Hook(GitSite& site, const store::Repo& repo, testing::Receiver& to) {
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = repo.ID;
  h.Name = "receiver";
  h.URLTemplate = to.URL("203.0.113.7", "/" + repo.Name);
  h.Events = {"issue"};
  auto id = store::CreateWebhook(*site.db, Ctx(), h);
  ASSERT_TRUE(id) << id.error().Text();
}

store::Issue Issue(GitSite& site, const store::Repo& repo, const store::User& author,
                   const std::string& title, bool confidential = false) {
  store::NewIssue in;
  in.Title = title;
  in.Confidential = confidential;
  auto is = store::CreateIssue(*site.db, Ctx(), repo.ID, author.ID, in);
  EXPECT_TRUE(is) << is.error().Text();
  return is ? *is : store::Issue{};
}

// The payloads the receiver got since the count given.
std::vector<json> Payloads(testing::Receiver& hooks, std::size_t since) {
  std::vector<json> out;
  auto seen = hooks.Requests();
  for (std::size_t i = since; i < seen.size(); ++i)
    out.push_back(json::parse(seen[i].body, nullptr, false));
  return out;
}

// Waits until the receiver got n documents. Events reach it after the answer to their call,
// a repository's in the order raised.
bool Arrived(testing::Receiver& hooks, std::size_t n) {
  return testing::WaitFor([&] { return hooks.Hits() >= n; }, std::chrono::seconds(60));
}

// Every caller × every route on a public and a private repository: status and text, and the
// one event a successful create, update or comment raises, with the caller as actor.
TEST(IssueAPIE2E, CallersAndRoutes) {
  if (!testing::InPrivateNetwork()) return;
  testing::Receiver hooks("203.0.113.7:0");
  GitSite site;
  store::User ann = site.User("ann");
  store::User olly = site.User("olly");
  store::User rita = site.User("rita");
  store::User mark = site.User("mark");
  store::User nina = site.User("nina");
  store::Repo pub = site.Repo(ann, "pub", "public");
  store::Repo priv = site.Repo(ann, "priv", "private");
  for (const store::Repo& r : {pub, priv}) {
    site.Member(r, "olly", "readonly");
    site.Member(r, "rita", "reporter");
    site.Member(r, "mark", "maintainer");
    Hook(site, r, hooks);
    Issue(site, r, olly, "by the readonly member");  // Number 1.
  }
  auto expired = store::IssueToken(*site.db, Ctx(), mark.ID,
                                   {"old", "api", base::Now() + std::chrono::hours(1)});
  ASSERT_TRUE(expired) << expired.error().Text();
  ASSERT_TRUE(
      site.db->Exec(Ctx(), "UPDATE access_tokens SET expires_at = ? WHERE id = ?",
                    {base::FormatRFC3339(base::Now() - std::chrono::hours(1)), expired->Info.ID}));
  struct Caller {
    std::string name, user;
    Auth auth;
  };
  const std::vector<Caller> callers = {
      {"anonymous", "", {}},
      {"PRIVATE-TOKEN only", "mark", {"-H", "PRIVATE-TOKEN: " + site.Token(mark)}},
      {"job token", "", Bearer("wxj_" + std::string(64, 'a'))},
      {"unknown token", "", Bearer("wx_" + std::string(64, '0'))},
      {"expired token", "", Bearer(expired->Token)},
      {"read_api", "rita", Bearer(site.Token(rita, "read_api"))},
      {"non-member", "nina", Bearer(site.Token(nina))},
      {"readonly author", "olly", Bearer(site.Token(olly))},
      {"reporter", "rita", Bearer(site.Token(rita))},
      // Any letter case of the scheme.
      {"maintainer", "mark", {"-H", "authorization: BEARER  " + site.Token(mark) + " "}},
  };
  struct Route {
    std::string method, path, body, event;
  };
  // "{new}" is an issue made for the call.
  const std::vector<Route> routes = {
      {"GET", "issues", "", ""},
      {"POST", "issues", R"({"title": "new"})", "issue_opened"},
      {"GET", "issues/1", "", ""},
      {"PUT", "issues/1", R"({"title": "renamed"})", "issue_updated"},
      {"DELETE", "issues/{new}", "", ""},
      {"POST", "issues/1/notes", R"({"body": "a comment"})", "issue_comment"},
      {"GET", "labels", "", ""},
      {"POST", "labels", R"({"name": "bug"})", ""},
      {"GET", "milestones", "", ""},
      {"POST", "milestones", R"({"title": "v1"})", ""},
  };
  // Per caller, one cell per route: the status and a letter for the text of a refusal.
  const std::map<std::string, std::string> kTexts = {
      {"T", "token is missing\n"},
      {"B", "token is invalid\n"},
      {"S", "this token does not have the required scope\n"},
      {"F", "no access\n"},
      {"A", "only a maintainer\n"},
  };
  const std::string anon = "200 401T 200 401T 401T 401T 200 401T 200 401T";
  const std::string bad = "401B 401B 401B 401B 401B 401B 401B 401B 401B 401B";
  const std::string reader = "200 403S 200 403S 403S 403S 200 403S 200 403S";
  const std::string member = "200 201 200 200 403F 201 200 403A 200 403A";
  const std::string maintainer = "200 201 200 200 204 201 200 201 200 201";
  const std::map<std::string, std::vector<std::string>> kWant = {
      // public, private
      {"anonymous", {anon, "404 401T 404 401T 401T 401T 404 401T 404 401T"}},
      {"PRIVATE-TOKEN only", {maintainer, maintainer}},
      {"job token", {bad, bad}},
      {"unknown token", {bad, bad}},
      {"expired token", {bad, bad}},
      {"read_api", {reader, reader}},
      {"non-member",
       {"200 403F 200 403F 403F 403F 200 403A 200 403A",
        "404 404 404 404 404 404 404 404 404 404"}},
      {"readonly author", {member, member}},
      {"reporter", {member, member}},
      {"maintainer", {maintainer, maintainer}},
  };
  site.Start();

  // The documents of one repository's hook, in the order they came. A repository's events are
  // delivered in the order they were raised, after the answer to the call.
  auto docsOf = [&](const store::Repo& repo) {
    std::vector<json> out;
    for (const testing::Seen& s : hooks.Requests())
      if (s.target == "/" + repo.Name) out.push_back(json::parse(s.body, nullptr, false));
    return out;
  };
  const std::vector<store::Repo> repos = {pub, priv};
  for (std::size_t ri = 0; ri < repos.size(); ++ri) {
    const store::Repo& repo = repos[ri];
    std::size_t raised = 0;  // The repository's events so far.
    for (const Caller& c : callers) {
      std::vector<std::string> cells = base::Split(kWant.at(c.name)[ri], " ");
      ASSERT_EQ(cells.size(), routes.size()) << c.name;
      for (std::size_t i = 0; i < routes.size(); ++i) {
        const Route& route = routes[i];
        std::string path = route.path;
        if (path.ends_with("{new}")) {
          path.replace(path.size() - 5, 5,
                       std::to_string(Issue(site, repo, ann, "to delete").Number));
        }
        const std::string where = repo.Name + " " + c.name + " " + route.method + " " + path;
        CurlAnswer a = Call(site, c.auth, route.method, repo.FullPath() + "/" + path, route.body);
        const std::string& cell = cells[i];
        const int want = std::stoi(cell.substr(0, 3));
        EXPECT_EQ(a.code, want) << where << ": " << a.body;
        if (want == 404) {
          EXPECT_EQ(a.body, "404 page not found\n") << where;
        } else if (cell.size() > 3) {
          EXPECT_EQ(a.body, kTexts.at(cell.substr(3))) << where;
          EXPECT_EQ(CurlHeader(a, "Content-Type"), "text/plain; charset=utf-8") << where;
          EXPECT_EQ(CurlHeader(a, "X-Content-Type-Options"), "nosniff") << where;
        } else if (want != 204) {
          EXPECT_EQ(CurlHeader(a, "Content-Type"), "application/json; charset=utf-8") << where;
        }
        // Events: one for a successful create, update or comment, from the caller.
        if (want < 300 && !route.event.empty()) {
          ++raised;
          ASSERT_TRUE(testing::WaitFor([&] { return docsOf(repo).size() >= raised; }, 60s))
              << where;
          std::vector<json> got = docsOf(repo);
          ASSERT_EQ(got.size(), raised) << where;
          EXPECT_EQ(got.back()["event_name"], route.event) << where;
          EXPECT_EQ(got.back()["actor"], c.user) << where;
          EXPECT_EQ(got.back()["project"], repo.FullPath()) << where;
        }
      }
    }
    // A last comment: once it arrived, so did every event raised before it, and no refused or
    // reading call raised one.
    CurlAnswer last = Call(site, callers.back().auth, "POST", repo.FullPath() + "/issues/1/notes",
                           R"({"body": "last"})");
    ASSERT_EQ(last.code, 201) << last.body;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::vector<json> got = docsOf(repo);
          return !got.empty() && got.back().value("comment", "") == "last";
        },
        60s))
        << repo.Name;
    EXPECT_EQ(docsOf(repo).size(), raised + 1) << repo.Name;
  }
}

// Quick actions at creation and in comments, with the events a receiver sees.
TEST(IssueAPIE2E, QuickActionsAndTheirEvents) {
  if (!testing::InPrivateNetwork()) return;
  testing::Receiver hooks("203.0.113.7:0");
  GitSite site;
  store::User ann = site.User("ann");
  store::User olly = site.User("olly");
  store::User rita = site.User("rita");
  store::Repo repo = site.Repo(ann, "app", "public");
  site.Member(repo, "olly", "readonly");
  site.Member(repo, "rita", "reporter");
  Hook(site, repo, hooks);
  ASSERT_TRUE(store::UpsertLabel(*site.db, Ctx(), repo.ID, "bug", ""));
  ASSERT_TRUE(store::UpsertMilestone(*site.db, Ctx(), repo.ID, "v1", ""));
  const Auth owner = Bearer(site.Token(ann));
  const Auth reporter = Bearer(site.Token(rita));
  const Auth reader = Bearer(site.Token(olly));
  site.Start();

  // A reporter's quick actions all apply.
  CurlAnswer a = Call(site, reporter, "POST", "ann/app/issues",
                      json({{"title", "Crash"},
                            {"description",
                             "/label ~bug\n/assign @olly\n/confidential\n/due 2027-03-01\n"
                             "/milestone %v1\nIt crashes."}})
                          .dump());
  ASSERT_EQ(a.code, 201) << a.body;
  json is = Parsed(a);
  EXPECT_EQ(is["description"], "It crashes.");
  EXPECT_EQ(is["labels"], json({"bug"}));
  EXPECT_EQ(is["assignees"], json({"olly"}));
  EXPECT_EQ(is["confidential"], true);
  EXPECT_EQ(is["due_date"], "2027-03-01");
  EXPECT_EQ(is["milestone"], "v1");
  ASSERT_TRUE(Arrived(hooks, 1));
  std::vector<json> got = Payloads(hooks, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event_name"], "issue_opened");
  EXPECT_EQ(got[0]["summary"], "issue #1 opened: Crash");
  EXPECT_EQ(got[0]["issue"]["labels"], json({"bug"}));
  EXPECT_EQ(got[0]["issue"]["confidential"], true);
  EXPECT_EQ(got[0]["issue"]["number"], 1);

  // A readonly member's: only "/confidential"; the rest stays text.
  a = Call(site, reader, "POST", "ann/app/issues",
           json({{"title", "Mine"}, {"description", "/label ~bug\n/confidential\nRest"}}).dump());
  ASSERT_EQ(a.code, 201) << a.body;
  is = Parsed(a);
  EXPECT_EQ(is["id"], 2);
  EXPECT_EQ(is["description"], "/label ~bug\nRest");
  EXPECT_EQ(is["labels"], json::array());
  EXPECT_EQ(is["confidential"], true);
  // Its event arrives before the next count is taken.
  ASSERT_TRUE(Arrived(hooks, 2));
  EXPECT_EQ(Payloads(hooks, 1)[0]["issue"]["title"], "Mine");
  // An empty list is a list given.
  std::size_t seen = hooks.Hits();
  a = Call(site, reader, "POST", "ann/app/issues", R"({"title": "x", "labels": []})");
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(a.body, "no access\n");
  a = Call(site, reader, "POST", "ann/app/issues", R"({"title": "Nulls", "labels": null})");
  EXPECT_EQ(a.code, 201) << a.body;
  // The refused call raised nothing: the one document since is the second call's.
  ASSERT_TRUE(Arrived(hooks, seen + 1));
  EXPECT_EQ(hooks.Hits(), seen + 1);
  EXPECT_EQ(Payloads(hooks, seen)[0]["issue"]["title"], "Nulls");

  // A comment of quick actions alone: one "updated", no comment stored.
  seen = hooks.Hits();
  a = Call(site, reporter, "POST", "ann/app/issues/2/notes", R"({"body": "/label ~bug"})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(Parsed(a)["labels"], json({"bug"}));
  EXPECT_EQ(Parsed(a)["notes"], json::array());
  ASSERT_TRUE(Arrived(hooks, seen + 1));
  got = Payloads(hooks, seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event_name"], "issue_updated");
  EXPECT_EQ(got[0]["actor"], "rita");
  // A comment with text: "commented", with its text.
  seen = hooks.Hits();
  a = Call(site, reader, "POST", "ann/app/issues/2/notes", R"({"body": "thanks"})");
  ASSERT_EQ(a.code, 201) << a.body;
  ASSERT_TRUE(Arrived(hooks, seen + 1));
  got = Payloads(hooks, seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event_name"], "issue_comment");
  EXPECT_EQ(got[0]["summary"], "comment on issue #2");
  EXPECT_EQ(got[0]["comment"], "thanks");

  // Closing twice raises one "closed"; deleting raises nothing.
  seen = hooks.Hits();
  EXPECT_EQ(Call(site, reporter, "PUT", "ann/app/issues/2", R"({"state": "closed"})").code, 200);
  EXPECT_EQ(Call(site, reporter, "PUT", "ann/app/issues/2", R"({"state": "closed"})").code, 200);
  EXPECT_EQ(Call(site, owner, "DELETE", "ann/app/issues/2").code, 204);
  ASSERT_TRUE(Arrived(hooks, seen + 1));
  got = Payloads(hooks, seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event_name"], "issue_closed");
  EXPECT_EQ(got[0]["issue"]["status"], "closed");
  const std::size_t closing = seen;

  // HEAD answers like GET without a body (curl keeps only the headers), and creates nothing.
  seen = hooks.Hits();
  a = Call(site, owner, "HEAD", "ann/app/issues");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;
  a = Call(site, owner, "GET", "ann/app/issues?state=all");
  std::vector<int> numbers;
  const json listed = Parsed(a);
  for (const json& e : listed["issues"]) numbers.push_back(e["id"]);
  EXPECT_THAT(numbers, ElementsAre(3, 1));
  // A last comment: once it arrived, so did every event raised before it. Since the first
  // close: that close and this comment, nothing from the second close, the deletion or reading.
  ASSERT_EQ(Call(site, owner, "POST", "ann/app/issues/3/notes", R"({"body": "last"})").code, 201);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto docs = Payloads(hooks, closing);
        return !docs.empty() && docs.back().value("comment", "") == "last";
      },
      60s));
  got = Payloads(hooks, closing);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["event_name"], "issue_closed");
  EXPECT_EQ(got[1]["event_name"], "issue_comment");
}

// A push to the default branch closes what the newest 50 of its commits name outside code,
// with the pusher as actor; another branch closes nothing.
TEST(IssueAPIE2E, PushesCloseWhatTheirCommitsName) {
  if (!testing::InPrivateNetwork()) return;
  testing::Receiver hooks("203.0.113.7:0");
  GitSite site;
  store::User ann = site.User("ann");
  store::User mark = site.User("mark");
  store::Repo repo = site.Repo(ann, "app", "private");
  site.Member(repo, "mark", "maintainer");
  Hook(site, repo, hooks);
  for (int n = 1; n <= 8; ++n) Issue(site, repo, ann, "issue " + std::to_string(n), n == 5);
  const std::string url = site.URL(repo, "mark", site.Token(mark));
  site.Start();

  // The branch is new: its 51 commits are searched from the newest, 50 of them.
  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "a.txt", "0\n", "Fixes #8");
  for (int i = 1; i <= 50; ++i)
    CommitFile(site, work, "a.txt", std::to_string(i) + "\n", "change " + std::to_string(i));
  auto pushed = site.Git({"push", "-q", url, "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(hooks.Hits(), 0u);

  // Another branch closes nothing.
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "feature"}, work).exit_code, 0);
  CommitFile(site, work, "b.txt", "b\n", "Fixes #7");
  pushed = site.Git({"push", "-q", url, "feature"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(hooks.Hits(), 0u);

  // The default branch: keywords in the messages outside code; text in files never counts.
  ASSERT_EQ(site.Git({"checkout", "-q", "main"}, work).exit_code, 0);
  CommitFile(site, work, "notes.txt", "Fixes #4\n",
             "Fixes #1 and closes #2, #3\n\nNot `fixes #6` nor\n```\ncloses #6\n```\n");
  CommitFile(site, work, "c.txt", "c\n", "resolves #5 and fixes #1 again");
  pushed = site.Git({"push", "-q", url, "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  // The earlier pushes' events, had they raised any, would have come first.
  ASSERT_TRUE(Arrived(hooks, 3));

  std::map<int, json> closed;
  for (const json& p : Payloads(hooks, 0)) closed[p["issue"]["number"].get<int>()] = p;
  std::vector<int> numbers;
  for (const auto& [n, p] : closed) numbers.push_back(n);
  EXPECT_THAT(numbers, ElementsAre(1, 2, 5));
  EXPECT_EQ(hooks.Hits(), 3u) << "one event per issue";
  for (const auto& [n, p] : closed) {
    EXPECT_EQ(p["event_name"], "issue_closed") << n;
    EXPECT_EQ(p["actor"], "mark") << n;
    EXPECT_EQ(p["issue"]["status"], "closed") << n;
  }
  EXPECT_EQ(closed[5]["issue"]["confidential"], true);
  EXPECT_EQ(closed[5]["summary"], "issue #5 closed: issue 5");
  for (int n = 1; n <= 8; ++n) {
    auto is = store::IssueByNumber(*site.db, Ctx(), repo.ID, n);
    ASSERT_TRUE(is);
    const bool want = n == 1 || n == 2 || n == 5;
    EXPECT_EQ(is->Status, want ? "closed" : "open") << n;
  }
}

// A confidential issue shows only where its author may see it, and two writers at once get
// numbers in a row. Nothing goes out here, so no namespace is needed.
TEST(IssueAPIE2E, ConfidentialListsAndNumbersInARow) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User bob = site.User("bob");
  store::User olly = site.User("olly");
  store::User rita = site.User("rita");
  store::Repo secret = site.Repo(ann, "secret", "public");
  store::Repo other = site.Repo(bob, "other", "public");
  site.Member(secret, "olly", "readonly");
  site.Member(secret, "rita", "readonly");
  site.Member(other, "olly", "readonly");
  Issue(site, secret, olly, "olly's secret", true);
  Issue(site, other, bob, "plain");
  const Auth ollyAuth = Bearer(site.Token(olly));
  const Auth ritaAuth = Bearer(site.Token(rita));
  const Auth annAuth = Bearer(site.Token(ann));
  site.Start();

  auto titles = [&](const Auth& auth, const std::string& repo) {
    std::vector<std::string> out;
    CurlAnswer a = Call(site, auth, "GET", repo + "/issues");
    EXPECT_EQ(a.code, 200) << a.body;
    const json listed = Parsed(a);
    for (const json& e : listed["issues"]) out.push_back(e["title"]);
    return out;
  };
  EXPECT_THAT(titles(ollyAuth, "ann/secret"), ElementsAre("olly's secret"));
  EXPECT_THAT(titles(ollyAuth, "bob/other"), ElementsAre("plain"));
  EXPECT_THAT(titles(ritaAuth, "ann/secret"), IsEmpty());
  EXPECT_THAT(titles({}, "ann/secret"), IsEmpty());
  EXPECT_THAT(titles(annAuth, "ann/secret"), ElementsAre("olly's secret"));
  EXPECT_EQ(Call(site, ritaAuth, "GET", "ann/secret/issues/1").code, 404);
  EXPECT_EQ(Call(site, {}, "GET", "ann/secret/issues/1").body, "404 page not found\n");
  EXPECT_EQ(Call(site, ollyAuth, "GET", "ann/secret/issues/1").code, 200);
  EXPECT_EQ(Call(site, ritaAuth, "POST", "ann/secret/issues/1/notes", R"({"body": "x"})").code,
            404);

  // Two writers, fifteen issues each, at the same time.
  auto write = [&](const Auth& auth, const std::string& who) {
    for (int i = 0; i < 15; ++i) {
      CurlAnswer a = Call(site, auth, "POST", "bob/other/issues",
                          json({{"title", who + " " + std::to_string(i)}}).dump());
      EXPECT_EQ(a.code, 201) << a.body;
    }
  };
  const Auth bobAuth = Bearer(site.Token(bob));
  std::thread first(write, bobAuth, "bob");
  std::thread second(write, ollyAuth, "olly");
  first.join();
  second.join();
  CurlAnswer all = Call(site, bobAuth, "GET", "bob/other/issues?state=all");
  std::set<int> numbers;
  const json listed = Parsed(all);
  for (const json& e : listed["issues"]) numbers.insert(e["id"].get<int>());
  ASSERT_EQ(numbers.size(), 31u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 31) << "30 new numbers in a row after the first issue";
}

}  // namespace
}  // namespace wendrix::e2e
