// Pipeline events to real webhook receivers through the real wendrix serve: real git pushes, CI
// on with a docker client that does not exist, so a job fails at once. The guard refuses
// loopback, so the test runs again inside network and mount namespaces of its own, where serve,
// git and the account server's double live on 127.0.0.1 and the receivers on documentation
// addresses that a private hosts file names. A decoy on 127.0.0.1 and ::1 at the receiver's
// port, also every proxy variable of serve's environment, must never see a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "store/groups.h"
#include "store/secrets.h"
#include "store/webhooks.h"
#include "support/account_double.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;

constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test flip.test\n"
    "203.0.113.8 other.test\n"
    "203.0.113.7 mixed.test\n"
    "127.0.0.1 mixed.test\n"
    "127.0.0.1 loop.test\n"
    "127.0.0.1 secret.test\n";

// A target as a query value.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

struct Hook {
  std::string url;
  std::vector<std::string> events = {"pipeline_success", "pipeline_failure"};
  std::map<std::string, std::string> headers;
  std::string body;
  std::string preset = "generic";
  bool active = true;
};

class PipelineHooks : public ::testing::Test {
 protected:
  std::int64_t add(store::ScopeKind kind, std::int64_t scope, const Hook& spec) {
    store::Webhook h;
    h.Scope = kind;
    h.ScopeID = scope;
    h.Name = "hook";
    h.Preset = spec.preset;
    h.URLTemplate = spec.url;
    h.Headers = spec.headers;
    h.BodyTemplate = spec.body;
    h.Events = spec.events;
    auto id = store::CreateWebhook(*site.db, Ctx(), h);
    EXPECT_TRUE(id) << id.error().Text();
    if (id && !spec.active) {
      EXPECT_TRUE(store::SetWebhookActive(*site.db, Ctx(), kind, scope, *id, false));
    }
    return id ? *id : 0;
  }
  std::int64_t repoHook(const Hook& h) { return add(store::ScopeKind::kRepo, app.ID, h); }
  std::int64_t groupHook(const Hook& h) { return add(store::ScopeKind::kGroup, team.ID, h); }

  void secret(store::ScopeKind kind, std::int64_t id, const char* name, const char* value,
              bool is_protected = false) {
    ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), kind, id, name, value, is_protected,
                                    store::SecretKind::kWriteOnly));
  }

  // "event|status|error" of the hook's rows, oldest first.
  std::vector<std::string> rows(std::int64_t hook) {
    auto got = store::RecentDeliveries(*site.db, Ctx(), hook);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    if (!got) return out;
    for (auto it = got->rbegin(); it != got->rend(); ++it)
      out.push_back(it->EventType + "|" + std::to_string(it->StatusCode) + "|" + it->Error);
    return out;
  }
  // Waits until the hook has n rows, for at most the limit.
  bool waitRows(std::int64_t hook, std::size_t n, std::chrono::seconds limit = 180s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (rows(hook).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  GitSite site;
  store::Group team;
  store::Repo app;
};

TEST_F(PipelineHooks, EveryHookThatTakesThePipelineEndGetsItOnceWithTheGuardHolding) {
  if (!testing::InPrivateNetwork(kHosts, 10min)) return;
  auto account = testing::AccountServerDouble::Start("wx-e2e", "e2e-secret");
  ASSERT_TRUE(account) << account.error().Text();
  (*account)->AddUser({1, "ann"});
  const store::User ann = site.User("ann");
  const std::string token = site.Token(ann);
  auto g = store::CreateGroup(*site.db, Ctx(), ann.ID, "Team", "team", "", "");
  ASSERT_TRUE(g) << g.error().Text();
  team = *g;
  auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, team.ID, "app", "", "main",
                             "private");
  ASSERT_TRUE(r) << r.error().Text();
  app = *r;
  ASSERT_TRUE(gitrepo::Init("git", site.Bare(app), "main", testing::WendrixBinary()));

  testing::Receiver hooks("203.0.113.7:0");
  testing::Receiver other("203.0.113.8:0");
  const std::string port = std::to_string(hooks.Port());
  // The decoys take the receiver's port, so a request that went to loopback instead would
  // reach them; serve is told to use them as its proxy too.
  testing::Receiver decoy("127.0.0.1:" + port);
  testing::Receiver decoy6("[::1]:" + port);
  auto at = [&](std::string_view path) { return hooks.URL("hooks.test", path); };
  auto to = [&](int code, const std::string& target) {
    return at("/to?code=" + std::to_string(code) + "&url=" + escaped(target));
  };

  // The group's secrets under the repository's; GROK_TOKEN is the repository's, HOST (a name
  // of loopback) the group's; PROT only reaches hooks on the protected branch "main".
  secret(store::ScopeKind::kGroup, team.ID, "SHARED", "from-the-group");
  secret(store::ScopeKind::kGroup, team.ID, "GROUP_ONLY", "group-value");
  secret(store::ScopeKind::kGroup, team.ID, "PROT", "protected-value", true);
  secret(store::ScopeKind::kGroup, team.ID, "HOST", "secret.test");
  secret(store::ScopeKind::kRepo, app.ID, "SHARED", "from-the-repository");
  secret(store::ScopeKind::kRepo, app.ID, "GROK_TOKEN", "grok-token-value");

  const std::int64_t doc = repoHook({.url = at("/doc"), .headers = {{"X-Order", "1"}}});
  const std::int64_t failing = repoHook({.url = at("/status/500"), .headers = {{"X-Order", "2"}}});
  const std::int64_t failureOnly = repoHook(
      {.url = at("/failure"), .events = {"pipeline_failure"}, .headers = {{"X-Order", "3"}}});
  const std::int64_t pushOnly = repoHook({.url = at("/push"), .events = {"push"}});
  const std::int64_t inactive = repoHook({.url = at("/inactive"), .active = false});
  const std::int64_t values =
      repoHook({.url = at("/values"),
                .headers = {{"X-Order", "4"}},
                .body = "{{event.type}} {{secret.SHARED}} {{secret.GROUP_ONLY}}"});
  const std::int64_t guarded =
      repoHook({.url = at("/protected"), .headers = {{"X-Order", "5"}}, .body = "{{secret.PROT}}"});
  const std::int64_t grok =
      repoHook({.url = at("/grok"), .headers = {{"X-Order", "6"}}, .preset = "grok"});
  const std::int64_t flip = repoHook({.url = "http://flip.test:" + port + "/flip"});
  const std::int64_t moved = repoHook({.url = to(302, other.URL("other.test", "/moved")),
                                       .headers = {{"Authorization", "Bearer {{secret.SHARED}}"},
                                                   {"X-Custom", "kept?"},
                                                   {"User-Agent", "hooks-agent"}}});
  const std::int64_t slow = repoHook({.url = at("/slow"), .events = {"pipeline_failure"}});
  // Refusals: every form of a blocked address, in the URL or behind a redirect; the group's
  // hooks, as a scope holds at most 20.
  struct Refusal {
    std::string url, want;
  };
  const std::vector<Refusal> refusals = {
      {"http://127.0.0.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://[::1]:" + port + "/", "::1 is in a blocked range"},
      {"http://0.0.0.0:" + port + "/", "0.0.0.0 is in a blocked range"},
      {"http://[::]:" + port + "/", ":: is in a blocked range"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is in a blocked range"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://[64:ff9b::7f00:1]:" + port + "/", "64:ff9b::7f00:1 is in a blocked range"},
      {"http://[2002:7f00:1::]:" + port + "/", "2002:7f00:1:: is in a blocked range"},
      {"http://2130706433:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://0177.0.0.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://0x7f.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://127.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://localhost.:" + port + "/", "localhost points at ::1 in a blocked range"},
      {"http://mixed.test:" + port + "/", "mixed.test points at 127.0.0.1 in a blocked range"},
      {"http://{{secret.HOST}}:" + port + "/", "[MASKED] points at 127.0.0.1 in a blocked range"},
      {to(302, "http://127.0.0.1:" + port + "/x"), "127.0.0.1 is in a blocked range"},
      {to(302, "http://loop.test:" + port + "/x"),
       "loop.test points at 127.0.0.1 in a blocked range"},
      {to(307, other.URL("other.test", "/kept")),
       "a redirect to another host with the original body was refused"},
      {at("/chain/3"), "too many redirects"},
  };
  std::vector<std::int64_t> refused;
  for (const Refusal& f : refusals) refused.push_back(groupHook({.url = f.url}));
  const std::int64_t group =
      groupHook({.url = at("/group"), .headers = {{"X-Order", "7"}}, .body = "{{secret.SHARED}}"});

  site.config = site.dir.Write(
      "config.yml", "base_url: http://127.0.0.1:" + std::to_string(site.port) +
                        "\nlisten: 127.0.0.1:" + std::to_string(site.port) +
                        "\nstate_path: " + site.state() + "\nstorage_path: " + site.storage() +
                        "\nauth:\n  mode: oauth\n  base_url: " + (*account)->BaseURL() +
                        "\n  client_id: wx-e2e\n  client_secret: e2e-secret\n"
                        "ci:\n  enabled: true\n  docker_binary: /nonexistent/docker\n");
  base::Env env = base::Env::FromProcess();
  const std::string proxy = decoy.URL("127.0.0.1", "/");
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.Set(v, proxy);
  site.Start(std::move(env));

  // A failed pipeline on the protected default branch.
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"clone", "-q", site.URL(app, "ann", token), work}).exit_code, 0);
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "main"}, work).exit_code, 0);
  const std::string mainSHA = CommitFile(site, work, "wend-ci-cd.yml",
                                         "build:\n  image: busybox\n  script: [make]\n", "ci");
  auto pushed = site.Git({"push", "-q", "origin", "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  // The hooks are served side by side: the event went everywhere once each hook that takes it
  // has its row.
  std::vector<std::int64_t> takers = {doc,  failing, failureOnly, values, guarded,
                                      grok, flip,    moved,       slow,   group};
  takers.insert(takers.end(), refused.begin(), refused.end());
  for (std::int64_t h : takers) ASSERT_TRUE(waitRows(h, 1)) << h << site.server->Out();
  // A push raises its own event after it started its pipeline, so a pipeline that ends at once
  // can be delivered before the push that opened it: the push's row is waited for as well,
  // before the hosts file changes under its delivery.
  ASSERT_TRUE(waitRows(pushOnly, 1)) << site.server->Out();

  // The name now answers loopback, where the decoy listens on the receiver's port.
  {
    std::string hosts(kHosts);
    hosts.replace(hosts.find(" flip.test"), 10, "");
    std::ofstream f(testing::PrivateHostsFile(), std::ios::trunc);
    f << hosts << "127.0.0.1 flip.test\n";
  }
  // A successful pipeline elsewhere: its only job fails, but may.
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "feature"}, work).exit_code, 0);
  const std::string featureSHA =
      CommitFile(site, work, "wend-ci-cd.yml",
                 "lint:\n  image: busybox\n  script: [lint]\n  allow_failure: true\n", "lint");
  pushed = site.Git({"push", "-q", "origin", "feature"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  for (std::int64_t h : takers) {
    if (h == failureOnly || h == slow) continue;
    ASSERT_TRUE(waitRows(h, 2)) << h << site.server->Out();
  }
  // The feature push's own row as well.
  ASSERT_TRUE(waitRows(pushOnly, 2)) << site.server->Out();

  const std::string failure = "pipeline_failure|", success = "pipeline_success|";
  EXPECT_THAT(rows(doc), ElementsAre(failure + "200|", success + "200|"));
  // A 500 is an answer: one row each, no second try.
  EXPECT_THAT(rows(failing), ElementsAre(failure + "500|", success + "500|"));
  EXPECT_THAT(rows(failureOnly), ElementsAre(failure + "200|"));
  // The two pushes themselves: main, then feature.
  EXPECT_THAT(rows(pushOnly), ElementsAre("push|200|", "push|200|"));
  EXPECT_THAT(rows(inactive), ElementsAre());
  EXPECT_THAT(rows(values), ElementsAre(failure + "200|", success + "200|"));
  EXPECT_THAT(rows(guarded),
              ElementsAre(failure + "200|", success + "0|secret PROT does not exist"));
  EXPECT_THAT(rows(grok), ElementsAre(failure + "200|", success + "200|"));
  EXPECT_THAT(rows(flip),
              ElementsAre(failure + "200|",
                          success + "0|flip.test points at 127.0.0.1 in a blocked range"));
  EXPECT_THAT(rows(moved), ElementsAre(failure + "200|", success + "200|"));
  // The production limit cut the thirteen-second receiver before it answered.
  EXPECT_THAT(rows(slow), ElementsAre(MatchesRegex("pipeline_failure\\|0\\|.*timed out.*")));
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_THAT(rows(refused[i]),
                ElementsAre(failure + "0|" + refusals[i].want, success + "0|" + refusals[i].want))
        << refusals[i].url;
  }
  EXPECT_THAT(rows(group), ElementsAre(failure + "200|", success + "200|"));

  // Once per event each, in no fixed order; nothing retried.
  std::vector<std::string> order;
  std::map<std::string, std::vector<testing::Seen>> byPath;
  for (const testing::Seen& s : hooks.Requests()) {
    if (s.headers.Has("X-Order")) order.push_back(s.headers.Get("X-Order") + " " + s.target);
    byPath[s.target].push_back(s);
  }
  EXPECT_THAT(order,
              UnorderedElementsAreArray({"1 /doc", "2 /status/500", "3 /failure", "4 /values",
                                         "5 /protected", "6 /grok", "7 /group", "1 /doc",
                                         "2 /status/500", "4 /values", "6 /grok", "7 /group"}));

  // The payload document of a hook without a body template.
  ASSERT_EQ(byPath["/doc"].size(), 2u);
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port);
  struct Want {
    std::string type, branch, sha, summary, job;
  };
  const Want wants[] = {{"pipeline_failure", "main", mainSHA, "mislukt", "build"},
                        {"pipeline_success", "feature", featureSHA, "geslaagd", "lint"}};
  for (int i = 0; i < 2; ++i) {
    const testing::Seen& s = byPath["/doc"][i];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
    const json d = json::parse(s.body, nullptr, false);
    ASSERT_TRUE(d.is_object()) << s.body;
    const std::string id = d.value("pipeline_id", "");
    EXPECT_THAT(id, MatchesRegex("[0-9]+"));
    EXPECT_EQ(d["object_kind"], "pipeline");
    EXPECT_EQ(d["type"], wants[i].type);
    EXPECT_EQ(d["event_name"], wants[i].type);
    EXPECT_EQ(d["project"], "team/app");
    EXPECT_EQ(d["group"], "team");
    EXPECT_EQ(d["branch"], wants[i].branch);
    EXPECT_EQ(d["commit"], wants[i].sha);
    EXPECT_EQ(d["summary"], "pipeline #" + id + " voor team/app is " + wants[i].summary);
    EXPECT_EQ(d["url"], base + "/team/app/-/pipelines/" + id);
    // Enriched with the pipeline and its one job, which failed in both (the second may).
    EXPECT_EQ(d["pipeline"]["id"].get<std::int64_t>(), std::stoll(id));
    ASSERT_EQ(d["jobs"].size(), 1u) << s.body;
    EXPECT_EQ(d["jobs"][0]["name"], wants[i].job);
    EXPECT_EQ(d["jobs"][0]["status"], "failed");
    EXPECT_THAT(d["jobs"][0]["web_url"].get<std::string>(),
                MatchesRegex(base + "/team/app/-/pipelines/" + id + "/jobs/[0-9]+"));
  }
  // Templates: an empty method is POST; the repository's value wins over the group's, and
  // the group's own hook sees the group's; the protected secret only on "main".
  ASSERT_EQ(byPath["/values"].size(), 2u);
  EXPECT_EQ(byPath["/values"][0].method, "POST");
  EXPECT_EQ(byPath["/values"][0].body, "pipeline_failure from-the-repository group-value");
  EXPECT_EQ(byPath["/values"][1].body, "pipeline_success from-the-repository group-value");
  ASSERT_EQ(byPath["/group"].size(), 2u);
  EXPECT_EQ(byPath["/group"][0].body, "from-the-group");
  ASSERT_EQ(byPath["/protected"].size(), 1u);
  EXPECT_EQ(byPath["/protected"][0].body, "protected-value");
  ASSERT_EQ(byPath["/grok"].size(), 2u);
  EXPECT_EQ(byPath["/grok"][0].headers.Get("Authorization"), "Bearer grok-token-value");
  // A cross-host 302 keeps only Content-Type and User-Agent, and goes on as a GET.
  auto atOther = other.Requests();
  ASSERT_EQ(atOther.size(), 2u) << "the 307 must never reach the other host";
  for (const testing::Seen& s : atOther) {
    EXPECT_EQ(s.target, "/moved");
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(s.headers.Get("User-Agent"), "hooks-agent");
    EXPECT_FALSE(s.headers.Has("Authorization"));
    EXPECT_FALSE(s.headers.Has("X-Custom"));
  }

  // The failed pipeline still reaches its starter by mail, once.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((*account)->Mails().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  auto mails = (*account)->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(json::parse(mails[0])["subject"].get<std::string>(),
              MatchesRegex("Pipeline #[0-9]+ in team/app failed"));

  EXPECT_EQ(decoy.Hits(), 0u) << "a request reached 127.0.0.1";
  EXPECT_EQ(decoy6.Hits(), 0u) << "a request reached ::1";
}

}  // namespace
}  // namespace wendrix::e2e
