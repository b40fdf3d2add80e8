// The repository settings page and its forms through the whole handler: who sees which tab,
// the general form saved whole or not at all, the member forms of both scopes, protected branches,
// the deletion, and the webhook forms with their validation order, scopes and drafts.
#include "server/settingspages/settings_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "create_site.h"
#include "http/form.h"
#include "server/core/errors.h"
#include "server/settings/draft_from.h"
#include "server/settings/op_create_webhook.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repo_stale.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/webhooks.h"

namespace wendrix::server {
namespace {

using testing::CreateSite;
using testing::Ctx;
using testing::Fields;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetCookieOf;

// Gives the decoded value of a flash cookie, or an empty text if the answer does not set it. For
// "wendrix_notice=Saved; ..." the name has 14 characters and the semicolon is at 20, so substr
// takes 20 - 14 - 1 = 5 characters from position 15. Without a semicolon find gives npos, and the
// huge length makes substr take the rest.
std::string flashText(const http::Recorder& w, const std::string& cookie) {
  std::string line = SetCookieOf(w, cookie);
  if (line.empty()) return "";
  std::string value = line.substr(cookie.size() + 1, line.find(';') - cookie.size() - 1);
  auto text = http::QueryUnescape(value);
  // A value that does not decode is returned raw, so a failing comparison prints what was sent.
  return text ? *text : value;
}

// The users cover the roles the tests need: ann created the group and owns notes, maya maintains
// app through the group only, and rita is a reporter on app alone. app is private and notes
// public, which decides what a visitor gets.
class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ann = site.As("ann");
    // maya and rita sign in before SetMember names them, so their roles count at once. A name
    // without an account becomes a pending member instead, as newbie does in
    // MemberFormsOfBothScopes.
    maya = site.As("maya");
    rita = site.As("rita");
    auto g = store::CreateGroup(site.st(), Ctx(), ann.UserID, "Team", "team", "", "");
    ASSERT_TRUE(g) << g.error().Text();
    team = *g;
    ASSERT_TRUE(store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, team.ID, "maya",
                                 "maintainer"));
    auto r = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kGroup, team.ID, "app", "",
                               "main", "private");
    ASSERT_TRUE(r) << r.error().Text();
    app = *r;
    ASSERT_TRUE(
        store::SetMember(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID, "rita", "reporter"));
    auto own = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kUser, ann.UserID, "notes", "",
                                 "main", "public");
    ASSERT_TRUE(own) << own.error().Text();
    notes = *own;
  }

  // Reads the stored row again, because app and notes are copies from SetUp and do not follow what
  // the forms save. A failed read is recorded and gives an empty Repo, so the caller never
  // dereferences an error.
  store::Repo reload(const store::Repo& repo) {
    auto got = store::RepoByID(site.st(), Ctx(), repo.ID);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : store::Repo{};
  }

  // Saves a webhook of the repository through the form; the redirect.
  std::unique_ptr<http::Recorder> saveHook(Fields fields,
                                           const std::string& target = "/team/app/-/webhooks") {
    // ann posts, so the role check passes and the answer shows the form's own validation.
    return site.Post(&ann, target, fields);
  }

  CreateSite site;
  store::Session ann, maya, rita;
  store::Group team;
  store::Repo app, notes;
};

// The Dutch words leden and geheimen are aliases of members and secrets. Matching is case
// sensitive, so "Members" falls back to general, as do an empty and an unknown value.
TEST(SettingsTab, Values) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"leden", "members"},     {"geheimen", "secrets"},
                        {"members", "members"},   {"Members", "general"},
                        {"", "general"},          {"nope", "general"},
                        {"tags", "tags"},         {"approvals", "approvals"},
                        {"webhooks", "webhooks"}, {"branches", "branches"},
                        {"secrets", "secrets"}};
  for (const Case& c : cases) EXPECT_EQ(settingsTab(c.in), c.want) << c.in;
}

TEST_F(SettingsPage, WhoSeesWhat) {
  // The owner and a maintainer through the group get the tabs; the first "tab" value counts.
  for (const store::Session* s : {&ann, &maya}) {
    auto w = site.Get(s, "/team/app/-/settings?tab=leden&tab=secrets");
    ASSERT_EQ(w->Code(), 200) << w->Body();
    EXPECT_THAT(w->Body(), HasSubstr("class=\"tabs settingstabs\""));
    // The member form is the sign that leden won over the later secrets value.
    EXPECT_THAT(w->Body(), HasSubstr("action=\"/team/app/-/members\""));
    EXPECT_THAT(w->Body(), Not(HasSubstr("Only a maintainer")));
  }
  // A reporter gets the sentence and no maintainer data.
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID, "SEKRIT", "v",
                                  false, store::SecretKind::kVisible));
  // The page itself answers a reporter with 200 even when the secrets tab is asked for by name; it
  // is the posting of forms that gives 403.
  auto rep = site.Get(&rita, "/team/app/-/settings?tab=secrets");
  ASSERT_EQ(rep->Code(), 200);
  EXPECT_THAT(rep->Body(),
              HasSubstr("Only a maintainer changes settings, secrets and webhooks. Your role: "
                        "Reporter."));
  EXPECT_THAT(rep->Body(), Not(HasSubstr("settingstabs")));
  EXPECT_THAT(rep->Body(), Not(HasSubstr("SEKRIT")));
  // A visitor: 404 on a private repository, the sentence on a public one.
  EXPECT_EQ(site.Get(nullptr, "/team/app/-/settings")->Code(), 404);
  auto pub = site.Get(nullptr, "/ann/notes/-/settings");
  ASSERT_EQ(pub->Code(), 200);
  EXPECT_THAT(pub->Body(), HasSubstr("Your role: None."));
  // Every tab renders for a maintainer.
  for (const char* tab :
       {"general", "members", "branches", "tags", "secrets", "webhooks", "approvals"}) {
    auto w = site.Get(&maya, std::string("/team/app/-/settings?tab=") + tab);
    EXPECT_EQ(w->Code(), 200) << tab << w->Body();
    // A fallback to general would also answer 200, so the test looks for the active mark on the
    // very tab it asked for.
    EXPECT_THAT(w->Body(), HasSubstr(std::string("?tab=") + tab + "\" class=\"on\"")) << tab;
  }
}

TEST_F(SettingsPage, UpdateRepoSavesEverythingOrNothing) {
  // These values are set before the first form is posted, so the checks after the loop can tell
  // kept from cleared: the public release visibility stays, while the pause ends because the saved
  // forms post no box.
  ASSERT_TRUE(store::SetRepoCIPaused(site.st(), Ctx(), app.ID, true));
  ASSERT_TRUE(store::SetReleaseVisibility(site.st(), Ctx(), app.ID, "public"));
  ASSERT_TRUE(store::SetRepoStaleManualDays(site.st(), Ctx(), app.ID, 5));
  struct Case {
    const char* name;
    Fields fields;
    const char* notice;
    const char* error;
    std::int64_t days;  // The stored limit afterwards.
  };
  // The cases share one repository and build on each other. The stored limit runs 5, 5, -1, 3, -1,
  // -1, -1, where -1 means the instance setting, whether posted as empty or as -1. " 3 " is
  // trimmed, "Public" fails on its capital, and 3651 is one over the highest limit.
  const Case cases[] = {
      {"no stale field keeps it",
       {{"description", "one"}, {"visibility", "private"}},
       "Saved",
       "",
       5},
      {"a visibility that is neither public nor private",
       {{"description", "one and a half"}, {"visibility", "Public"}},
       "",
       "visibility must be public or private",
       5},
      {"empty means the instance setting", {{"stale_manual_days", ""}}, "Saved", "", -1},
      {"three", {{"stale_manual_days", " 3 "}}, "Saved", "", 3},
      {"minus one", {{"stale_manual_days", "-1"}}, "Saved", "", -1},
      {"not a number",
       {{"description", "two"}, {"visibility", "public"}, {"stale_manual_days", "x"}},
       "",
       "enter a number of days from 0 to 3650 (empty in a project = use the instance setting)",
       -1},
      {"too many",
       {{"description", "three"}, {"ci_paused", "1"}, {"stale_manual_days", "3651"}},
       "",
       "enter a number of days from 0 to 3650 (empty in a project = use the instance setting)",
       -1},
  };
  for (const Case& c : cases) {
    auto w = site.Post(&maya, "/team/app/-/settings", c.fields);
    // A refused form redirects to the same place as a saved one. The two differ only in the flash
    // cookie, so both cookies are checked and one of them must be absent or empty.
    EXPECT_EQ(w->Code(), 303) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Location"), "/team/app/-/settings") << c.name;
    EXPECT_EQ(flashText(*w, "wendrix_notice"), c.notice) << c.name;
    EXPECT_EQ(flashText(*w, "wendrix_error"), c.error) << c.name;
    EXPECT_EQ(*store::RepoStaleManualDays(site.st(), Ctx(), app.ID), c.days) << c.name;
  }
  store::Repo got = reload(app);
  // The refused forms saved nothing of their description, visibility or box: what stands is
  // the last saved form's, which posted no description and no box; no release_visibility kept
  // it.
  EXPECT_EQ(got.Description, "");
  EXPECT_EQ(got.Visibility, "private");
  EXPECT_EQ(got.ReleaseVisibility, "public");
  EXPECT_FALSE(got.CIPaused);
  // Stores a description that the refused form below would overwrite. It posts no stale field, so
  // the limit stays at the -1 the loop left.
  ASSERT_EQ(flashText(*site.Post(&maya, "/team/app/-/settings", {{"description", "kept"}}),
                      "wendrix_notice"),
            "Saved");
  // Four good fields travel with one bad one. A handler that saved field by field before it
  // checked release_visibility would leave a trace in the values read back below.
  auto w = site.Post(&maya, "/team/app/-/settings",
                     {{"description", "other"},
                      {"visibility", "public"},
                      {"ci_paused", "1"},
                      {"stale_manual_days", "9"},
                      {"release_visibility", "bad"}});
  EXPECT_EQ(flashText(*w, "wendrix_error"),
            "Release visibility must be inherit, private or public.");
  got = reload(app);
  EXPECT_EQ(got.Description, "kept");
  EXPECT_EQ(got.Visibility, "private");
  EXPECT_EQ(got.ReleaseVisibility, "public");
  EXPECT_FALSE(got.CIPaused);
  EXPECT_EQ(*store::RepoStaleManualDays(site.st(), Ctx(), app.ID), -1);
  // A reporter is refused and nothing changes.
  EXPECT_EQ(site.Post(&rita, "/team/app/-/settings", {{"description", "rita"}})->Code(), 403);
  EXPECT_EQ(reload(app).Description, "kept");
  // A description over 2,000 characters is refused with the description error.
  w = site.Post(&maya, "/team/app/-/settings",
                {{"description", std::string(2001, 'd')}, {"visibility", "public"}});
  // 2,001 characters are one too many. The public visibility sent along must not be saved either.
  EXPECT_EQ(flashText(*w, "wendrix_error"), "the description is too long");
  EXPECT_EQ(reload(app).Description, "kept");
  EXPECT_EQ(reload(app).Visibility, "private");
}

TEST_F(SettingsPage, MemberFormsOfBothScopes) {
  // A user's repository lists its owner first, as maintainer, without a membership row.
  auto w = site.Post(&ann, "/ann/notes/-/members", {{"username", "newbie"}, {"role", "reporter"}});
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/notes/-/settings?tab=members");
  EXPECT_EQ(flashText(*w, "wendrix_notice"), "Member saved");
  auto page = site.Get(&ann, "/ann/notes/-/settings?tab=members")->Body();
  // The owner is found by the whole link, because "ann" alone also occurs in addresses such as
  // /ann/notes/-/members.
  const auto owner = page.find("<a href=\"/users/ann\">ann</a>");
  const auto pending = page.find("newbie");
  ASSERT_NE(owner, std::string::npos) << page;
  ASSERT_NE(pending, std::string::npos);
  // Offsets in the page stand for the order of the list: the smaller one is the earlier row.
  EXPECT_LT(owner, pending);
  EXPECT_THAT(page.substr(pending), HasSubstr("<span class=\"pill\">pending</span>"));
  // A pending member has no remove form.
  EXPECT_THAT(page, Not(HasSubstr("name=\"username\" value=\"newbie\"")));

  // The group's forms return to its members tab.
  auto g = site.Post(&maya, "/groups/team/members", {{"username", "rita"}, {"role", "developer"}});
  // maya is a maintainer of the group and did not create it; that role is enough to add and remove
  // its members.
  EXPECT_EQ(g->SentHeaders().Get("Location"), "/groups/team?tab=members");
  EXPECT_EQ(flashText(*g, "wendrix_notice"), "Member saved");
  // GroupRole reads the membership in the group itself, so rita's older reporter role on app
  // cannot be mistaken for it.
  auto role = store::GroupRole(site.st(), Ctx(), team.ID, rita.UserID);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->Value(), "developer");
  auto bad = site.Post(&maya, "/groups/team/members", {{"username", "rita"}, {"role", "boss"}});
  // The check asks for some error and leaves its wording open.
  EXPECT_NE(flashText(*bad, "wendrix_error"), "");
  auto gone = site.Post(&maya, "/groups/team/members/remove", {{"username", "rita"}});
  EXPECT_EQ(flashText(*gone, "wendrix_notice"), "Member removed");
  // A reporter may not add members; nothing changes.
  auto before = store::ListMembers(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID);
  // The list already has members from SetUp, so the test compares with the count before the
  // refused post and not with a fixed number.
  ASSERT_TRUE(before);
  EXPECT_EQ(site.Post(&rita, "/team/app/-/members", {{"username", "eve"}, {"role", "maintainer"}})
                ->Code(),
            403);
  auto members = store::ListMembers(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), before->size());
  for (const store::Member& m : *members) EXPECT_NE(m.Username, "eve");
}

// A member who leaves the group leaves its repositories with the roles the group gave, and
// the members tab says how many went; the owner of a personal repository stays its maintainer.
TEST_F(SettingsPage, MemberRemovalTakesTheGroupsRolesAndKeepsTheOwner) {
  store::Session gil = site.As("gil");
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, team.ID, "gil", "developer"));
  // gil joined after app was made and before these two. The notice below therefore counts 2
  // repositories, kit and box, and not 3.
  for (const char* name : {"kit", "box"}) {
    ASSERT_TRUE(store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kGroup, team.ID, name, "",
                                  "main", "private"));
  }
  auto kit = store::RepoByPath(site.st(), Ctx(), "team", "kit");
  ASSERT_TRUE(kit);
  // Read before the removal too, so the empty role afterwards, which means no role at all, is
  // shown to be its effect.
  EXPECT_EQ(store::EffectiveRole(site.st(), Ctx(), gil.UserID, kit->ID)->Value(), "developer");
  auto gone = site.Post(&maya, "/groups/team/members/remove", {{"username", "gil"}});
  EXPECT_EQ(gone->SentHeaders().Get("Location"), "/groups/team?tab=members");
  EXPECT_EQ(flashText(*gone, "wendrix_notice"),
            "Member removed, with the roles the group gave them on 2 repositories");
  EXPECT_EQ(store::EffectiveRole(site.st(), Ctx(), gil.UserID, kit->ID)->Value(), "");

  // maya maintains ann's repository without owning it.
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kRepo, notes.ID, "maya", "maintainer"));
  const std::string stays = "The owner stays a maintainer of their own repository.";
  // maya may change members here, so the refusal is about whom the form names and not about who
  // posts it.
  auto lowered =
      site.Post(&maya, "/ann/notes/-/members", {{"username", "ann"}, {"role", "readonly"}});
  EXPECT_EQ(lowered->SentHeaders().Get("Location"), "/ann/notes/-/settings?tab=members");
  EXPECT_EQ(flashText(*lowered, "wendrix_error"), stays);
  auto removed = site.Post(&maya, "/ann/notes/-/members/remove", {{"username", "ann"}});
  EXPECT_EQ(flashText(*removed, "wendrix_error"), stays);
  auto members = store::ListMembers(site.st(), Ctx(), store::ScopeKind::kRepo, notes.ID);
  ASSERT_TRUE(members);
  // The owner's role comes from owning the repository. The refused readonly form must not leave a
  // membership row that contradicts it.
  for (const store::Member& m : *members) EXPECT_NE(m.Username, "ann");
  // The tab marks the owner and offers no way to remove them.
  const std::string page = site.Get(&maya, "/ann/notes/-/settings?tab=members")->Body();
  EXPECT_THAT(page, HasSubstr("<span class=\"pill\">Owner</span>"));
  EXPECT_THAT(page, Not(HasSubstr("name=\"username\" value=\"ann\"")));
  // The counterpart to the line above: maya's field proves that the page has remove forms at all,
  // so the missing one for ann means something.
  EXPECT_THAT(page, HasSubstr("name=\"username\" value=\"maya\""));
}

TEST_F(SettingsPage, ProtectedBranchesAndDeletion) {
  auto on = site.Post(&maya, "/team/app/-/protected", {{"pattern", "release/*"}});
  EXPECT_EQ(on->SentHeaders().Get("Location"), "/team/app/-/settings?tab=branches");
  EXPECT_EQ(flashText(*on, "wendrix_notice"), "Branch protected");
  auto page = site.Get(&maya, "/team/app/-/settings?tab=branches")->Body();
  EXPECT_THAT(page, HasSubstr("<code>release/*</code>"));
  // The second pattern was never stored, yet it gets the same notice, so a form sent twice does
  // not end in an error.
  for (const char* pattern : {"release/*", "never-there"}) {
    auto off = site.Post(&maya, "/team/app/-/protected/remove", {{"pattern", pattern}});
    EXPECT_EQ(flashText(*off, "wendrix_notice"), "Pattern removed") << pattern;
  }

  // A wrong name, then a running do-not-interrupt job, keep the repository.
  auto wrong = site.Post(&maya, "/team/app/-/delete", {{"confirm", "App"}});
  EXPECT_EQ(wrong->SentHeaders().Get("Location"), "/team/app/-/settings");
  // The name must match in case as well: "App" does not delete app.
  EXPECT_EQ(flashText(*wrong, "wendrix_error"), "type the repository name to delete it");
  store::NewJob deploy;
  deploy.Name = "deploy";
  deploy.Stage = "deploy";
  deploy.DoNotInterrupt = true;
  auto pipeline = store::CreatePipeline(site.st(), Ctx(), app.ID, std::string(40, 'a'),
                                        "refs/heads/main", "push", "ann", "t", {deploy});
  ASSERT_TRUE(pipeline) << pipeline.error().Text();
  auto jobs = store::JobsByPipeline(site.st(), Ctx(), *pipeline);
  ASSERT_TRUE(jobs);
  // The job has to be running for it to hold up the deletion, and no runner takes part in this
  // test, so its state is set directly in the store.
  ASSERT_TRUE(store::MarkJobRunning(site.st(), Ctx(), jobs->front().ID));
  // The name is right this time, which leaves the job as the only reason to refuse. The error
  // names that job.
  auto busy = site.Post(&maya, "/team/app/-/delete", {{"confirm", "app"}});
  EXPECT_EQ(busy->SentHeaders().Get("Location"), "/team/app/-/settings");
  EXPECT_THAT(flashText(*busy, "wendrix_error"), HasSubstr("deploy"));
  EXPECT_TRUE(store::RepoByID(site.st(), Ctx(), app.ID));

  // notes has no jobs, so the right name is enough. The redirect goes to the front page because
  // the repository's own pages are gone.
  auto done = site.Post(&ann, "/ann/notes/-/delete", {{"confirm", "notes"}});
  EXPECT_EQ(done->SentHeaders().Get("Location"), "/");
  EXPECT_EQ(flashText(*done, "wendrix_notice"), "Repository deleted");
  EXPECT_FALSE(store::RepoByID(site.st(), Ctx(), notes.ID));
}

TEST_F(SettingsPage, WebhookSaves) {
  // A complete form that would be saved as it is, so each case below fails for the fields it
  // changes. The spaces around the name are there for the trimming checked further down.
  const Fields base = {{"name", " Ping "},
                       {"preset", "custom"},
                       {"url", "https://hooks.example.test/in"},
                       {"event_push", "1"}};
  // Returns a changed copy and leaves base alone: a field with a known name is replaced in place,
  // a new one is appended, and so no name is posted twice. An empty url, for example, still gives
  // four fields, while branch_filter makes it five.
  auto with = [&](Fields extra) {
    Fields f = base;
    for (auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& [fk, fv] : f)
        if (fk == k) fv = v, replaced = true;
      if (!replaced) f.emplace_back(k, v);
    }
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
    const char* error;
  };
  // The second case has two faults and must report the preset, which shows that it is checked
  // before the expression. A box counts as ticked only when it posts 1, so "on" and "true" leave
  // the form without an event.
  const Case cases[] = {
      {"capital preset", with({{"preset", "Discord"}}), "unknown preset"},
      {"bad expression", with({{"preset", "Discord"}, {"branch_filter", "re:("}}),
       "unknown preset"},
      {"bad expression, good preset", with({{"branch_filter", "re:("}}), "branchfilter: "},
      {"boxes posting on", with({{"event_push", "on"}, {"event_issue", "true"}}),
       "choose at least one event"},
      {"no URL", with({{"url", ""}}), "webhook"},
  };
  for (const Case& c : cases) {
    auto w = saveHook(c.fields);
    EXPECT_EQ(w->SentHeaders().Get("Location"), "/team/app/-/settings?tab=webhooks") << c.name;
    EXPECT_THAT(flashText(*w, "wendrix_error"), HasSubstr(c.error)) << c.name;
  }
  auto none = store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An id that is zero, negative or no number means a new webhook. The three posts therefore give
  // three rows, not one row updated twice.
  for (const char* id : {"0", "-4", "x"}) {
    auto w = saveHook(
        with({{"id", id}, {"branch_filter", "  re:^release/.*  "}, {"event_issue_opened", "1"}}));
    EXPECT_EQ(flashText(*w, "wendrix_notice"), "Webhook saved") << id;
  }
  auto hooks = store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID);
  ASSERT_TRUE(hooks);
  ASSERT_EQ(hooks->size(), 3u);
  const store::Webhook first = hooks->front();
  EXPECT_EQ(first.Name, "Ping");
  EXPECT_EQ(first.BranchFilter, "re:^release/.*");
  EXPECT_EQ(first.Events, (std::vector<std::string>{"push", "issue_opened"}));
  EXPECT_TRUE(first.Active);

  // An update keeps the active flag; another scope's id is not found and changes nothing.
  ASSERT_TRUE(
      store::SetWebhookActive(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID, first.ID, false));
  // The form has no active field, so the flag can only come from the stored row.
  auto upd = saveHook(with({{"id", std::to_string(first.ID)}, {"name", "Renamed"}}));
  EXPECT_EQ(flashText(*upd, "wendrix_notice"), "Webhook saved");
  auto after = store::WebhookByID(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID, first.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "Renamed");
  EXPECT_FALSE(after->Active);
  // ann may manage both repositories, so the error comes from looking the id up within the scope
  // of notes and not from a missing role.
  auto other = site.Post(&ann, "/ann/notes/-/webhooks",
                         with({{"id", std::to_string(first.ID)}, {"name", "Stolen"}}));
  EXPECT_NE(flashText(*other, "wendrix_error"), "");
  EXPECT_EQ(store::WebhookByID(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID, first.ID)->Name,
            "Renamed");
  EXPECT_TRUE(store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, notes.ID)->empty());

  // Removing: another scope's id and a missing id both read as removed; nothing of ours goes.
  for (const std::string& id : {std::to_string(first.ID), std::string("9999")}) {
    auto w = site.Post(&ann, "/ann/notes/-/webhooks/delete", {{"id", id}});
    EXPECT_EQ(flashText(*w, "wendrix_notice"), "Webhook removed") << id;
  }
  EXPECT_EQ(store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID)->size(), 3u);
  auto del = site.Post(&ann, "/team/app/-/webhooks/delete", {{"id", std::to_string(first.ID)}});
  EXPECT_EQ(flashText(*del, "wendrix_notice"), "Webhook removed");
  EXPECT_EQ(store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID)->size(), 2u);

  // A group's forms land on its settings tab, with the fragment after a save only.
  auto gs = site.Post(&ann, "/groups/team/webhooks", base);
  EXPECT_EQ(gs->SentHeaders().Get("Location"), "/groups/team?tab=settings#webhooks");
  // Whether the group has a webhook 1 does not matter, since a missing id reads as removed too;
  // only the redirect is checked.
  auto gd = site.Post(&ann, "/groups/team/webhooks/delete", {{"id", "1"}});
  EXPECT_EQ(gd->SentHeaders().Get("Location"), "/groups/team?tab=settings");
  // A reporter may do neither.
  EXPECT_EQ(site.Post(&rita, "/team/app/-/webhooks", base)->Code(), 403);
}

TEST_F(SettingsPage, EditFormAndList) {
  // Only the ID is filled in, and that is enough for the role check in opCreateWebhook: ann passes
  // and rita gets 403.
  store::User annUser;
  annUser.ID = ann.UserID;
  WebhookDef def{"custom", "", {"push", "issue_opened"}, {}};
  def.In.URL = "https://api.example.test/x";
  // The header lines are out of order and carry the content type, so the draft has to sort them
  // and take CType from among them. GONE is a secret this test never creates, and the webhook is
  // saved all the same.
  def.In.Headers = "X-Zed: z\nContent-Type: text/plain\nAuthorization: Bearer {{secret.GONE}}";
  def.In.Body = "{\"a\":1}";
  def.In.Token = "GONE";
  auto api = opCreateWebhook(site.srv(), Ctx(), store::ScopeKind::kRepo, app.ID,
                             {annUser, "  From API ", def});
  ASSERT_TRUE(api) << api.error().Text();
  // def is still the valid one that ann has just saved, so the 403 is down to the role. The preset
  // is spoiled only after this call, for the 400.
  auto forbidden = opCreateWebhook(site.srv(), Ctx(), store::ScopeKind::kRepo, app.ID,
                                   {store::User{.ID = rita.UserID}, "x", def});
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(statusOf(forbidden.error()), 403);
  def.Preset = "nope";
  auto refused =
      opCreateWebhook(site.srv(), Ctx(), store::ScopeKind::kRepo, app.ID, {annUser, "x", def});
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.error()), 400);

  // The API's hook opens from its templates: header lines sorted, content type from its header.
  auto row = store::WebhookByID(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID, *api);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "From API");
  // No typed form values are stored for this webhook, so draftFrom has nothing but the row's other
  // columns to fill the draft from.
  EXPECT_EQ(row->Fields, "");
  HookDraft d = draftFrom(*row);
  EXPECT_EQ(d.URL, "https://api.example.test/x");
  EXPECT_EQ(d.Headers, "Authorization: Bearer {{secret.GONE}}\nContent-Type: text/plain\nX-Zed: z");
  EXPECT_EQ(d.CType, "text/plain");
  EXPECT_TRUE(d.OnPush);
  // issue_opened is an event of its own: it ticks the first Extra box and leaves the general issue
  // box off.
  EXPECT_FALSE(d.OnIssue);
  EXPECT_TRUE(d.Extra.front().On);
  // A row with neither preset nor method still gives a usable form, because the draft falls back
  // to custom and POST.
  store::Webhook bare;
  bare.Preset = "";
  bare.Method = "";
  HookDraft blank = draftFrom(bare);
  EXPECT_EQ(blank.Preset, "custom");
  EXPECT_EQ(blank.Method, "POST");

  // A form-made hook keeps what was typed, its secret shown even when no longer offered.
  auto saved = saveHook({{"name", "Chat"},
                         {"preset", "telegram"},
                         {"token", "GONE"},
                         {"chat", "-100"},
                         {"event_push", "1"}});
  ASSERT_EQ(flashText(*saved, "wendrix_notice"), "Webhook saved")
      << flashText(*saved, "wendrix_error");
  auto hooks = store::ListWebhooks(site.st(), Ctx(), store::ScopeKind::kRepo, app.ID);
  ASSERT_TRUE(hooks);
  // The API's webhook is in the list already, and back() picks the one saved after it.
  const std::int64_t chat = hooks->back().ID;
  // Ten deliveries with the statuses 200 to 208 and, last, 0 for the one that got no answer and
  // has an error text instead. With eight shown, the two oldest, 200 and 201, drop out.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store::AddDelivery(site.st(), Ctx(), chat, "push", i == 9 ? 0 : 200 + i,
                                   i == 9 ? "connection refused" : ""));
  }
  auto page =
      site.Get(&ann, "/team/app/-/settings?tab=webhooks&hook=" + std::to_string(chat))->Body();
  // The scope offers no secret GONE, so the form adds it as an option with its name for the label.
  // Without that option the select would stand on another value, and the next save would change
  // the webhook's token.
  EXPECT_THAT(page, HasSubstr("<option value=\"GONE\" selected>GONE · GONE</option>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"telegram\" selected>"));
  // The chat input is served disabled with its value in place, although telegram is selected. A
  // browser does not post disabled inputs, so it takes the page's script to bring in those of the
  // chosen preset.
  EXPECT_THAT(page, HasSubstr("name=\"chat\" required disabled value=\"-100\""));
  EXPECT_THAT(page, HasSubstr("Update webhook"));
  // At most eight deliveries, the newest first: 0 with its error, then 208 down to 202.
  const auto zero = page.find("→ 0 <span class=\"muted\">connection refused</span>");
  const auto last = page.find("→ 208");
  ASSERT_NE(zero, std::string::npos) << page;
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(zero, last);
  EXPECT_THAT(page, HasSubstr("→ 202"));
  EXPECT_THAT(page, Not(HasSubstr("→ 201")));
  // The badges: translated push, raw issue_opened. The maintainer's own repository is a copy
  // target, so each webhook has its copy button and the page its dialog.
  EXPECT_THAT(page,
              HasSubstr("<span class=\"pill\">push</span> <span class=\"pill\">issue_opened"));
  EXPECT_THAT(page, HasSubstr("data-hookcopy-open"));
  EXPECT_THAT(page, HasSubstr("data-hookcopy-dialog"));
  EXPECT_THAT(page, HasSubstr("<option value=\"project:ann/notes\">ann/notes</option>"));
  // An id of another scope or a bad value leaves the new-webhook form.
  for (const std::string& q : {std::string("9999"), std::string("x"), std::to_string(chat)}) {
    // The button tells the two forms apart: "Save webhook" belongs to a new one, "Update webhook"
    // to an edit. The id in chat exists, but under app, so on notes it does no more than 9999 or
    // x.
    auto other = site.Get(&ann, "/ann/notes/-/settings?tab=webhooks&hook=" + q)->Body();
    EXPECT_THAT(other, HasSubstr("Save webhook")) << q;
  }
  // The id is valid for this repository, so it is the tab alone that keeps the edit form away.
  auto wrongTab =
      site.Get(&ann, "/team/app/-/settings?tab=general&hook=" + std::to_string(chat))->Body();
  EXPECT_THAT(wrongTab, Not(HasSubstr("Update webhook")));
}

}  // namespace
}  // namespace wendrix::server
