// Dispatch and delivery up to the request: completion of the event, which hooks get a row and
// with which text, the secrets of each scope, the protected flag, and the callbacks of the web
// layer. Nothing here reaches the network: every hook fails or is refused before it is dialled
// (see delivery_netns_test.cpp for real receivers).
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hookfixture.h"

namespace wendrix::webhook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::HookSpec;

// Each test stores hooks and secrets through the fixture, calls Dispatch and then reads the rows,
// the log lines, the recorded secret lookups or what the callbacks collected. The rows expected
// here start with status 0, because the event type, address, template, header or method stops the
// delivery before an answer can come. Hooks, callbacks and failing scopes must be in place before
// Dispatch, as it works with what it finds at that moment. The fixture offers repo_, which belongs
// to group_, and solo_, a user's repository without a group.
class DispatchTest : public testing::HookFixture {};

TEST_F(DispatchTest, AnUnknownTypeFailsEveryActiveHookOfBothScopes) {
  std::int64_t a = RepoHook({.url = "https://hooks.example/a"});
  std::int64_t off = RepoHook({.url = "https://hooks.example/b", .active = false});
  // Takes only "issue" events and still gets a row below: an unknown type is reported before a
  // hook's event list is looked at.
  std::int64_t g = GroupHook({.url = "https://hooks.example/g", .events = {"issue"}});
  Event ev;
  ev.Type = "deploy";
  Dispatch(d_, repo_.ID, ev);
  EXPECT_EQ(Row(a), "0|unknown event \"deploy\"");
  EXPECT_EQ(Row(g), "0|unknown event \"deploy\"");
  EXPECT_THAT(Rows(off), IsEmpty());
}

TEST_F(DispatchTest, HooksThatDoNotTakeTheEventGetNoRow) {
  std::int64_t mr = RepoHook({.url = "https://hooks.example/a", .events = {"merge_request"}});
  // The filter names another branch than the "main" that is pushed. Like an event the hook does
  // not list, that is no failure, so nothing is recorded.
  std::int64_t rel = RepoHook({.url = "https://hooks.example/a", .filter = "release"});
  Dispatch(d_, repo_.ID, Push("main"));
  EXPECT_THAT(Rows(mr), IsEmpty());
  EXPECT_THAT(Rows(rel), IsEmpty());
}

TEST_F(DispatchTest, RefusalsAndTemplateFailuresAreRowsWithTheirTexts) {
  struct Case {
    HookSpec spec;
    std::string want;
  };
  // The first group is refused for its address, the rest for the form of the URL, a template, the
  // filter, a header or the method. Field names are case-sensitive, so event.Branch is unknown
  // where event.branch works. A filter that does not match leaves no row, but one that does not
  // compile, "re:(", leaves its error.
  const Case kCases[] = {
      {{.url = "http://127.0.0.1:9/x"}, "0|127.0.0.1 is in a blocked range"},
      {{.url = "http://[::1]:9/x"}, "0|::1 is in a blocked range"},
      {{.url = "http://0.0.0.0:9/x"}, "0|0.0.0.0 is in a blocked range"},
      {{.url = "http://[::]:9/x"}, "0|:: is in a blocked range"},
      {{.url = "http://169.254.169.254/latest/meta-data/"},
       "0|169.254.169.254 is in a blocked range"},
      {{.url = "http://[::ffff:127.0.0.1]:9/"}, "0|127.0.0.1 is in a blocked range"},
      {{.url = "http://[64:ff9b::7f00:1]/"}, "0|64:ff9b::7f00:1 is in a blocked range"},
      {{.url = "http://[2002:7f00:1::]/"}, "0|2002:7f00:1:: is in a blocked range"},
      {{.url = "ftp://hooks.example/"}, "0|webhook URL must be http or https"},
      {{.url = "https://me:pw@hooks.example/"}, "0|webhook URL is invalid"},
      {{.url = "https://hooks example/"}, "0|webhook URL is invalid"},
      {{.url = "https://hooks.example/{{secret.NOPE}}"}, "0|secret NOPE does not exist"},
      {{.url = "https://hooks.example/{{event.Branch}}"}, "0|unknown field event.Branch"},
      {{.url = "https://hooks.example/", .body = "{{event.type"}, "0|unclosed {{ in the template"},
      {{.url = "https://hooks.example/", .headers = {{"X", "{{}}"}}}, "0|unknown placeholder \"\""},
      {{.url = "https://hooks.example/", .preset = "grok"}, "0|secret GROK_TOKEN does not exist"},
      {{.url = "https://hooks.example/", .filter = "re:("}, "0|branchfilter: missing ): ("},
      {{.url = "https://hooks.example/", .headers = {{"Bad Name", "1"}}},
       "0|header name \"Bad Name\" is not valid"},
      {{.url = "https://hooks.example/", .headers = {{"X-Bell", "a\x07"}}},
       "0|header \"X-Bell\" holds a control character"},
      {{.url = "https://hooks.example/", .method = "GE T"}, "0|method \"GE T\" is not valid"},
  };
  std::vector<std::int64_t> ids;
  // The hooks share one event, which also shows that a failing hook does not keep the others from
  // their rows.
  for (const auto& c : kCases) ids.push_back(RepoHook(c.spec));
  Dispatch(d_, repo_.ID, Push("main"));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Row(ids[i]), kCases[i].want) << i;
}

TEST_F(DispatchTest, SecretValuesAreMaskedInRows) {
  // The secret holds address, port and path together, so the URL below becomes complete only once
  // the template is filled in.
  Secret(store::ScopeKind::kRepo, repo_.ID, "HOST", {"127.0.0.1:9/very-secret-path"});
  std::int64_t h = RepoHook({.url = "http://{{secret.HOST}}"});
  std::int64_t named =
      RepoHook({.url = "https://hooks.example/", .headers = {{"{{secret.HOST}}", "1"}}});
  Dispatch(d_, repo_.ID, Push("main"));
  // The guard's text names the address alone; the port and the path of the secret do not get into
  // the row.
  EXPECT_EQ(Row(h), "0|127.0.0.1 is in a blocked range");
  // Here the whole secret value would stand in the error text as the header's name, and it is
  // replaced by the mask.
  EXPECT_EQ(Row(named), "0|header name \"[MASKED]\" is not valid");
}

TEST_F(DispatchTest, ProtectedSecretsOnlyForProtectedBranches) {
  // The true marks the secret as protected, that is, available only to events on protected
  // branches.
  Secret(store::ScopeKind::kGroup, group_.ID, "GTOK", {"group-value", true});
  Secret(store::ScopeKind::kRepo, repo_.ID, "RTOK", {"repo-value", true});
  // Templates are filled in before the scheme is checked. A readable secret therefore ends in the
  // scheme error and a withheld one in "does not exist", which tells the two apart without any
  // network.
  std::int64_t repo_hook = RepoHook({.url = "ftp://x/{{secret.GTOK}}{{secret.RTOK}}"});
  std::int64_t group_hook = GroupHook({.url = "ftp://x/{{secret.GTOK}}"});
  // "master" is protected: both scopes may use protected secrets (the URL then fails later).
  Dispatch(d_, repo_.ID, Push("master"));
  // Not a protected branch, so the same hooks now find neither secret.
  Dispatch(d_, repo_.ID, Push("feature"));
  // The repository's hook may use the group's secrets as well as its own; GTOK is the one reported
  // because it comes first in the URL.
  EXPECT_THAT(Rows(repo_hook),
              ElementsAre("0|webhook URL must be http or https", "0|secret GTOK does not exist"));
  EXPECT_THAT(Rows(group_hook),
              ElementsAre("0|webhook URL must be http or https", "0|secret GTOK does not exist"));
  using K = store::ScopeKind;
  // Each event reads the secrets once per scope, the repository's first and then the group's,
  // however many hooks there are. The last value says whether protected secrets may be included.
  EXPECT_THAT(secret_calls_, ElementsAre(std::make_tuple(K::kRepo, repo_.ID, true),
                                         std::make_tuple(K::kGroup, group_.ID, true),
                                         std::make_tuple(K::kRepo, repo_.ID, false),
                                         std::make_tuple(K::kGroup, group_.ID, false)));
}

TEST_F(DispatchTest, UnreadableGroupSecretsSkipBothScopesWithALogLineEach) {
  // Makes reading the group's secrets fail. The repository's hooks can use those too, so they
  // can't be served either.
  failing_.insert({store::ScopeKind::kGroup, group_.ID});
  std::int64_t r = RepoHook({.url = "ftp://x/"});
  std::int64_t g = GroupHook({.url = "ftp://x/"});
  Dispatch(d_, repo_.ID, Push("main"));
  EXPECT_THAT(Rows(r), IsEmpty());
  EXPECT_THAT(Rows(g), IsEmpty());
  auto lines = LogLines();
  // One line for each scope, both with the same cause; the log is the only trace, as no row is
  // written.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, HasSubstr("level=ERROR msg=\"geheimen voor webhook\""));
    EXPECT_THAT(l, HasSubstr("err=\"secrets unreadable\""));
  }
}

TEST_F(DispatchTest, CompletesTheEventAndCallsTheWebLayer) {
  // Hooks that take none of these events: they make the events worth enriching, and no
  // request goes out.
  RepoHook({.url = "https://hooks.example/a", .events = {"issue"}});
  AddHook(store::ScopeKind::kRepo, solo_.ID, {.url = "https://hooks.example/s", .events = {"issue"}});
  int backups = 0;
  std::vector<Event> enriched;
  std::vector<std::string> mails;
  d_.BackupChanged = [&] { ++backups; };
  // Enrich gets the event after Dispatch has completed it. The copy is stored before Summary is
  // set, so the list shows what Dispatch filled in, while the returned event shows up in the mail.
  d_.Enrich = [&](const base::Context& c, const store::Repo& repo, Event ev) {
    EXPECT_TRUE(c.Deadline().has_value());
    EXPECT_EQ(repo.ID, ev.Project == "team/app" ? repo_.ID : solo_.ID);
    enriched.push_back(ev);
    ev.Summary = "enriched";
    return ev;
  };
  d_.FailureMail = [&](const store::Repo& repo, const Event& ev) {
    mails.push_back(repo.FullPath() + " " + ev.Summary);
  };
  Event failed;
  failed.Type = "pipeline_failure";
  failed.URL = "/team/app/-/pipelines/3";
  // Deliberately wrong: for a repository in a group Dispatch replaces it with the real group.
  failed.Group = "someone-else";
  Dispatch(d_, repo_.ID, failed);
  // Differs from the failure in type and address; sent for solo_, it keeps the group given above.
  Event ok = failed;
  ok.Type = "pipeline_success";
  ok.URL = "http://elsewhere.example/x";
  Dispatch(d_, solo_.ID, ok);
  Event empty;
  empty.Type = "push";
  Dispatch(d_, repo_.ID, empty);
  Dispatch(d_, 999, failed);  // No such repository: nothing but the backup notice.

  // The backup notice comes before the repository is looked up, so the unknown id 999 counts here
  // too, but not among the three enriched events.
  EXPECT_EQ(backups, 4);
  ASSERT_EQ(enriched.size(), 3u);
  EXPECT_EQ(enriched[0].Project, "team/app");
  EXPECT_EQ(enriched[0].Group, "team");
  // A path is put behind the server's address, a full URL stays as it is, and an empty one becomes
  // the server's address itself.
  EXPECT_EQ(enriched[0].URL, "https://git.example.com/team/app/-/pipelines/3");
  EXPECT_EQ(enriched[1].Project, "rix/solo");
  EXPECT_EQ(enriched[1].Group, "someone-else");  // A user's repository keeps it.
  EXPECT_EQ(enriched[1].URL, "http://elsewhere.example/x");
  EXPECT_EQ(enriched[2].URL, "https://git.example.com");
  // One mail for three events: only pipeline_failure sends it, and it carries the Summary that
  // Enrich returned.
  EXPECT_THAT(mails, ElementsAre("team/app enriched"));
  EXPECT_THAT(LogLines(), IsEmpty());
}

// Enrichment reads git; an event that nothing will receive skips it. Each case: the hooks there
// are, the event's type and whether a failure mail is set, and whether the event was enriched.
TEST_F(DispatchTest, EnrichesOnlyWhatAHookOrTheFailureMailReceives) {
  // The hooks are made by a function so that each case can create its own after the earlier ones
  // have been removed.
  struct Case {
    const char* name;
    std::function<void()> hooks;
    std::string type;
    bool mail;
    bool enriched;
  };
  // What counts is whether an active hook exists in either scope, not whether it takes the event:
  // the repository's hook lists only "issue", yet the push is enriched. A failure mail counts for
  // pipeline_failure alone, so with no hooks a push is not enriched even when the mail is set.
  const Case cases[] = {
      {"no hooks", [] {}, "push", true, false},
      {"only a switched-off hook",
       [&] { RepoHook({.url = "https://hooks.example/a", .active = false}); }, "push", false,
       false},
      {"the repository's hook", [&] { RepoHook({.url = "ftp://x/", .events = {"issue"}}); },
       "push", false, true},
      {"the owning group's hook", [&] { GroupHook({.url = "ftp://x/"}); }, "push", false, true},
      {"a failure with the mail", [] {}, "pipeline_failure", true, true},
      {"a failure without the mail", [] {}, "pipeline_failure", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the hooks of both scopes are deleted first; one left over
    // would cause enrichment in a case that expects none.
    for (auto kind : {store::ScopeKind::kRepo, store::ScopeKind::kGroup}) {
      std::int64_t id = kind == store::ScopeKind::kRepo ? repo_.ID : group_.ID;
      auto hooks = store::ListWebhooks(*st_, ctx(), kind, id);
      ASSERT_TRUE(hooks);
      for (const auto& h : *hooks)
        ASSERT_TRUE(store::DeleteWebhook(*st_, ctx(), kind, id, h.ID));
    }
    c.hooks();
    // The counters live for one case and the callbacks hold references to them, so both callbacks
    // are set again each time round.
    int enriched = 0, backups = 0;
    d_.BackupChanged = [&] { ++backups; };
    d_.Enrich = [&](const base::Context&, const store::Repo&, Event ev) {
      ++enriched;
      return ev;
    };
    // Cleared first, or the mail of an earlier case would still be set; an empty function means no
    // failure mail.
    d_.FailureMail = nullptr;
    if (c.mail) d_.FailureMail = [](const store::Repo&, const Event&) {};
    Event ev = Push("main");
    ev.Type = c.type;
    Dispatch(d_, repo_.ID, ev);
    EXPECT_EQ(enriched, c.enriched ? 1 : 0);
    EXPECT_EQ(backups, 1);  // The backup notice goes out for every event.
  }
}

TEST_F(DispatchTest, ADeletedRepositoryLeavesNoTrace) {
  std::int64_t h = RepoHook({.url = "ftp://x/"});
  ASSERT_TRUE(store::DeleteRepo(*st_, ctx(), repo_.ID));
  Dispatch(d_, repo_.ID, Push("main"));
  // A missing repository ends the dispatch before secrets are read: no row, no log line and, as
  // the last check shows, no lookup.
  EXPECT_THAT(Rows(h), IsEmpty());
  EXPECT_THAT(LogLines(), IsEmpty());
  EXPECT_THAT(secret_calls_, IsEmpty());
}

}  // namespace
}  // namespace wendrix::webhook
