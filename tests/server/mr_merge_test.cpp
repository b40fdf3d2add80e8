// Merging's server side over a bare repository filled by the real git client: a source branch
// that moved after its merge stays, the branches page marks merged what the target holds, the
// review flags of the merge-request page, and the approval rules panel as the settings pages
// show it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "push_site.h"
#include "server/core/pipeline.h"
#include "server/core/render.h"
#include "server/core/view.h"
#include "server/mr/approvals.h"
#include "server/mr/mr_merged.h"
#include "server/mr/reviews.h"
#include "store/approvals.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/mr_events.h"
#include "store/reviews.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the stored user, because the tests pass it on as the acting person or take its ID for a
// review. If the insert fails, the test is marked failed and an empty user comes back. The counter
// starts from 700 and has to stay below 800, the number another test gives to eve by hand.
store::User member(PushSite& push, const std::string& name, const std::string& role) {
  static std::int64_t auth = 700;
  auto u = store::UpsertUser(push.site_.Store(), Ctx(), ++auth, name, "", false);
  EXPECT_TRUE(u);
  EXPECT_TRUE(store::SetMember(push.site_.Store(), Ctx(), store::ScopeKind::kRepo, push.repo_.ID,
                               name, role));
  return u ? *u : store::User{};
}

// The order of calls matters: the refusals need the branch to exist, and the last row of the table
// deletes it.
TEST(DeleteMergedSource, OnlyWhileTheBranchNamesTheMergedCommit) {
  PushSite push;
  push.Commit({{"a.txt", "a\n"}});
  push.Send("main");
  // Feature returns the commit it made. Nothing is merged in this test; the id just plays the part
  // of the merged commit.
  const std::string merged = push.Feature("feature", {{"f.txt", "1\n"}});
  store::User bob = member(push, "bob", "developer");
  store::User rita = member(push, "rita", "reporter");
  // More work lands on the branch after the commit that was merged.
  push.work_.Checkout("feature");
  // Now the tip of the branch, so merged names its parent and no longer the branch itself.
  const std::string later = push.Commit({{"f.txt", "2\n"}});
  push.Send("feature");
  push.work_.Checkout("main");
  auto& srv = push.site_.srv;
  const access::Role dev("developer");
  // The role and the branch would both allow deletion, as the last row below shows, so the error
  // comes from the commit alone.
  EXPECT_EQ(deleteMergedSource(srv, Ctx(), dev, "feature", merged, bob, push.repo_), "error");
  EXPECT_EQ(push.work_.RevParse("feature"), later);
  // Asks the bare repository, where a deletion would take place; the line above reads the working
  // clone, which could still hold the branch after it was gone from the server.
  EXPECT_EQ(wendrix::testing::Git({"-C", push.bare_, "rev-parse", "refs/heads/feature"}),
            later + "\n");
  struct Case {
    std::string name, branch, role, want;
  };
  // Names are trimmed first, so two spaces count as missing and " feature " finds the branch. The
  // default branch is refused even to a maintainer.
  const Case kCases[] = {
      {"missing", "nope", "developer", "missing"},
      {"empty", "  ", "developer", "missing"},
      {"the default branch", "main", "maintainer", "default"},
      {"a reporter", "feature", "reporter", "forbidden"},
      {"deleted", " feature ", "developer", ""},
  };
  for (const auto& c : kCases) {
    // Passing later makes the commit match the tip, which leaves the name and the role as the
    // reasons for a refusal.
    EXPECT_EQ(deleteMergedSource(srv, Ctx(), access::Role(c.role), c.branch, later,
                                 c.role == "reporter" ? rita : bob, push.repo_),
              c.want)
        << c.name;
  }
  // Git prints nothing when no branch matches the pattern, so an empty output proves the deletion.
  EXPECT_EQ(wendrix::testing::Git({"-C", push.bare_, "branch", "--list", "feature"}), "");
}

TEST(BranchesPage, MarksMergedWhatTheTargetHolds) {
  PushSite push;
  push.Commit({{"a.txt", "a\n"}});
  push.Send("main");
  push.Feature("feature", {{"f.txt", "1\n"}});
  // The request is opened after its branch reached main, so no push marked it.
  wendrix::testing::Git({"-C", push.work_.work(), "merge", "-q", "--ff-only", "feature"});
  // After the fast-forward main and feature name the same commit, so the target holds all of the
  // source once this push arrives.
  push.Send("main");
  store::MergeRequest mr = push.Open("feature");
  // Turns on removal of the source branch, with no squash and no message. Without that option the
  // last check would prove little, as nothing would have asked for the deletion.
  ASSERT_TRUE(store::SetMergeOptions(push.site_.Store(), Ctx(), mr.ID, true, false, ""));
  store::Session s = push.site_.SignIn("ann", base::Now() + std::chrono::hours(1));
  // Viewing the page is what marks the request merged; no other call between Open and the check
  // below does it.
  auto w = push.site_.Do("GET", "/ann/site/-/branches", {{"Cookie", "wendrix_session=" + s.ID}});
  EXPECT_EQ(w->Code(), 200);
  // Read again from the store, because mr is a copy taken before the page was viewed.
  auto got = store::MergeRequestByNumber(push.site_.Store(), Ctx(), push.repo_.ID, mr.Number);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, store::MRStatus::kMerged);
  EXPECT_NE(wendrix::testing::Git({"-C", push.bare_, "branch", "--list", "feature"}), "")
      << "a page view deletes no branch";
}

// The link that opens a merge request from a branch is offered to those the new merge-request
// page lets in, and to nobody it would refuse.
TEST(BranchesPage, OffersAMergeRequestOnlyToWhoMayOpenOne) {
  PushSite push;
  push.Commit({{"a.txt", "a\n"}});
  push.Send("main");
  push.Feature("feature", {{"f.txt", "1\n"}});
  // Made public so that a visitor and eve, who have no role here, still get the branches page and
  // the test can look for the link on it.
  ASSERT_TRUE(store::UpdateRepo(push.site_.Store(), Ctx(), push.repo_.ID, "", "public"));
  member(push, "rita", "reporter");
  member(push, "bob", "developer");
  ASSERT_TRUE(store::UpsertUser(push.site_.Store(), Ctx(), 800, "eve", "", false));  // No role.
  const std::string link = "/ann/site/-/merge-requests/new?source=feature";
  // The empty name stands for a visitor and sends no cookie; ann is the owner and needs no
  // membership.
  for (const char* name : {"", "eve", "rita", "bob", "ann"}) {
    SCOPED_TRACE(name[0] == '\0' ? "a visitor" : name);
    http::Headers h;
    if (name[0] != '\0') {
      auto user = store::UserByUsername(push.site_.Store(), Ctx(), name);
      ASSERT_TRUE(user);
      auto s = store::CreateSession(push.site_.Store(), Ctx(), user->ID, "token",
                                    base::Now() + std::chrono::hours(1));
      ASSERT_TRUE(s);
      h.Set("Cookie", "wendrix_session=" + s->ID);
    }
    auto page = push.site_.Do("GET", "/ann/site/-/branches", h);
    ASSERT_EQ(page->Code(), 200);
    // The link holds no ampersand, so HTML escaping leaves it unchanged and a plain search finds
    // it. The target is added just for the request below.
    const bool offered = base::Contains(page->Body(), link);
    auto target = push.site_.Do("GET", link + "&target=main", h);
    // Ties the link to what the page behind it answers for the same person. The check on the names
    // further down is needed as well: if the link and the page were both wrong in the same way,
    // this comparison would still hold.
    EXPECT_EQ(offered, target->Code() == 200) << "the page answers " << target->Code();
    const std::string_view who = name;
    EXPECT_EQ(offered, who == "bob" || who == "ann");
  }
}

TEST(FillReviews, RowsAndWhatTheViewerMayDo) {
  PushSite push;
  store::User bob = member(push, "bob", "developer");
  store::User rita = member(push, "rita", "reporter");
  store::MergeRequest mr = push.Open("feature");
  ASSERT_TRUE(store::UpsertReview(push.site_.Store(), Ctx(), push.repo_.ID, mr.ID, bob.ID,
                                  store::ReviewStatus::kChanges));
  // The role is given apart from the viewer, and the two needn't agree. The row with nobody signed
  // in still passes maintainer, so its refusals come from the absent viewer; the merged row does
  // the same for bob, leaving the status as the reason.
  struct Case {
    std::string name;
    std::optional<store::User> viewer;
    std::string role;
    bool developers_approve = false;
    store::MRStatus status = store::MRStatus::kOpen;
    bool review, approve, dismiss;
  };
  // The last three values are review, approve and dismiss. The author may review and dismiss but
  // not approve, whatever the role; a developer gains approval when developers_approve is set.
  const Case kCases[] = {
      {"the author, a maintainer", push.owner_, "maintainer", false, store::MRStatus::kOpen, true,
       false, true},
      {"a developer", bob, "developer", false, store::MRStatus::kOpen, true, false, false},
      {"a developer where developers approve", bob, "developer", true, store::MRStatus::kOpen, true,
       true, false},
      {"a reporter", rita, "reporter", true, store::MRStatus::kOpen, false, false, false},
      {"nobody signed in", std::nullopt, "maintainer", false, store::MRStatus::kOpen, false, false,
       false},
      {"a merged request", bob, "maintainer", true, store::MRStatus::kMerged, false, false, false},
  };
  for (const auto& c : kCases) {
    // Saved anew for each row, since all rows share one repository and a flag left over from the
    // row before would change the result.
    ASSERT_TRUE(store::SaveApproval(push.site_.Store(), Ctx(), store::ScopeKind::kRepo,
                                    push.repo_.ID, {.DevelopersApprove = c.developers_approve}));
    auto r = http::Request::Make("GET", "/ann/site/-/merge-requests/1");
    View v;
    v.User = c.viewer;
    // The status is changed on a copy, while the stored request stays open. fillReviews therefore
    // has to judge by the request it is handed.
    store::MergeRequest shown = mr;
    shown.Status = c.status;
    fillReviews(push.site_.srv, r, v, access::Role(c.role), push.repo_, shown);
    const tmpl::Value model = v.ToValue();
    EXPECT_EQ(model.Get("CanReview").AsBool(), c.review) << c.name;
    EXPECT_EQ(model.Get("CanApprove").AsBool(), c.approve) << c.name;
    EXPECT_EQ(model.Get("CanDismiss").AsBool(), c.dismiss) << c.name;
    const tmpl::List& rows = model.Get("Reviews").AsList();
    // The row is there for each viewer, including nobody signed in and a merged request: the flags
    // limit the actions, not what is shown.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].Get("Username").Text(), "bob");
    EXPECT_EQ(rows[0].Get("Label").Text(), "Request changes");
  }
}

// The panel rendered as the settings pages include it.
std::string panel(Server& srv, View& v) {
  std::string out;
  // The language is fixed to English, which the texts compared in these tests rely on.
  auto done = srv.tmpl->Execute(out, "approvalform", v.ToValue(), "en");
  EXPECT_TRUE(done) << done.error().Text();
  return out;
}

TEST(ApprovalPanel, RepositoryGroupAndLock) {
  PushSite push;
  Server& srv = push.site_.srv;
  auto r = http::Request::Make("GET", "/ann/site/-/settings");
  // The repository's own rules: two approvals, one maintainer (ann).
  ASSERT_TRUE(store::SaveApproval(push.site_.Store(), Ctx(), store::ScopeKind::kRepo, push.repo_.ID,
                                  {.MaintainerRequired = true, .RequiredCount = 2}));
  View v;
  v.CSRF = "tok";
  // Set by hand because the template builds the form's action from it: OwnerPath ann and Name site
  // give /ann/site/-/approvals.
  v.Set("Repo", tmpl::Value(tmpl::Map{{"OwnerPath", "ann"}, {"Name", "site"}}));
  fillApproval(srv, r, v, push.repo_);
  std::string html = panel(srv, v);
  // Two approvals are required and ann is the one maintainer, so the rule can't be met and the
  // panel says so.
  EXPECT_THAT(html, HasSubstr("This requires 2 approvals, and there is 1 maintainer."));
  EXPECT_THAT(html, HasSubstr("action=\"/ann/site/-/approvals\""));
  EXPECT_THAT(html,
              HasSubstr("name=\"required_count\" min=\"1\" max=\"100\" required value=\"2\""));
  EXPECT_THAT(html, HasSubstr("name=\"maintainer_required\" value=\"1\" checked"));

  // A group's rules lock the panel of its repository; the group's own panel warns.
  auto group =
      store::CreateGroup(push.site_.Store(), Ctx(), push.owner_.ID, "Team", "team", "", "");
  ASSERT_TRUE(group);
  auto app = store::CreateRepo(push.site_.Store(), Ctx(), store::RepoOwner::kGroup, group->ID,
                               "app", "", "main", "private");
  ASSERT_TRUE(app);
  // Saved for the group alone. The repository app has no rules of its own, so what its panel shows
  // has to come from here.
  ASSERT_TRUE(store::SaveApproval(
      push.site_.Store(), Ctx(), store::ScopeKind::kGroup, group->ID,
      {.MaintainerRequired = true, .RequiredCount = 2, .DevelopersApprove = true}));
  View locked;
  locked.Set("Repo", tmpl::Value(tmpl::Map{{"OwnerPath", "team"}, {"Name", "app"}}));
  fillApproval(srv, r, locked, *app);
  html = panel(srv, locked);
  EXPECT_THAT(html, HasSubstr("These rules come from the group and cannot be changed here."));
  EXPECT_THAT(html, HasSubstr("href=\"/groups/team?tab=settings#approvals\">team</a>"));
  // A locked panel lists the rules as plain text, so there must be no form to send them with.
  EXPECT_THAT(html, Not(HasSubstr("<form")));
  EXPECT_THAT(html, HasSubstr("<dt>Developers may approve</dt><dd>On</dd>"));

  // The same rules as in the locked panel, now seen from the group that owns them, where they can
  // be edited. The action is built from Path.
  View g;
  g.Set("Group", tmpl::Value(tmpl::Map{{"Path", "team"}}));
  fillGroupApproval(srv, r, g, *group);
  html = panel(srv, g);
  EXPECT_THAT(html, HasSubstr("This requires 2 approvals, and there is 1 maintainer."));
  EXPECT_THAT(html, HasSubstr("action=\"/groups/team/approvals\""));

  // No rules saved: no warning, a count of 1.
  View plain;
  fillGroupApproval(
      srv, r, plain,
      *store::CreateGroup(push.site_.Store(), Ctx(), push.owner_.ID, "Other", "other", "", ""));
  html = panel(srv, plain);
  EXPECT_THAT(html, Not(HasSubstr("flash-error")));
  EXPECT_THAT(html, HasSubstr("value=\"1\""));
}

// A plain Site is enough: the template is run on a value built by hand, with no repository or
// stored request behind it.
TEST(MergeOptions, TheStoredOptionsFillTheForm) {
  Site site;
  struct Case {
    const char* name;
    bool remove, squash;
    const char* message;
    // The text as it stands in the HTML. An empty message falls back to the title, and the angle
    // brackets of a stored one come out escaped.
    const char* want_message;
  };
  const Case kCases[] = {
      {"defaults of a new request", true, false, "", "The title"},
      {"a message of its own", false, true, "Squashed <work>", "Squashed &lt;work&gt;"},
  };
  for (const auto& c : kCases) {
    std::string out;
    const tmpl::Value mr(tmpl::Map{{"RemoveSourceBranch", c.remove},
                                   {"Squash", c.squash},
                                   {"SquashMessage", c.message},
                                   {"Title", "The title"}});
    auto done = site.srv.tmpl->Execute(out, "mergeopts",
                                       tmpl::Value(tmpl::Map{{"MR", mr}, {"Form", "merge"}}), "en");
    ASSERT_TRUE(done) << done.error().Text();
    // Compares in both directions: the box has to be checked when the option is on and unchecked
    // when it is off.
    EXPECT_EQ(out.find("name=\"remove_source_branch\" value=\"1\" checked") != std::string::npos,
              c.remove)
        << c.name;
    EXPECT_EQ(out.find("name=\"squash\" value=\"1\" checked") != std::string::npos, c.squash)
        << c.name;
    // Matches from the end of the opening tag to the closing one, so extra text or white space
    // around the message would fail too.
    EXPECT_THAT(out, HasSubstr(std::string("rows=\"3\">") + c.want_message + "</textarea>"))
        << c.name;
    EXPECT_THAT(out, HasSubstr("Delete source branch"));
  }
}

// Each half of the sentence takes its own number: approval follows the required count, while the
// verb and maintainer follow the other, so 0 gives "are 0 maintainers" and 1 gives "is 1
// maintainer".
TEST(ApprovalPanel, WarningTexts) {
  struct Case {
    int required, maintainers;
    const char* want;
  };
  const Case kCases[] = {
      {1, 0, "This requires 1 approval, and there are 0 maintainers."},
      {1, 1, ""},
      {2, 1, "This requires 2 approvals, and there is 1 maintainer."},
      {3, 2, "This requires 3 approvals, and there are 2 maintainers."},
  };
  auto r = http::Request::Make("GET", "/");
  for (const auto& c : kCases) {
    ApprovalView a;
    a.MaintainerRequired = true;
    a.RequiredCount = c.required;
    a.Maintainers = c.maintainers;
    // Set here because paintApprovalWarn is called without the code that fills the view. The
    // comparison is strict: one required with one maintainer gives no warning, and WarnText stays
    // empty.
    a.Warn = c.maintainers < c.required;
    paintApprovalWarn(r, a);
    EXPECT_EQ(a.WarnText, c.want) << c.required << " " << c.maintainers;
  }
}

}  // namespace
}  // namespace wendrix::server::testing
