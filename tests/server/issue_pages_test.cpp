// The issue pages in memory: the rights of every action, the events and notices of a filing
// and its follow-ups, the creation form's triage rule and prefills, confidential issues on
// every page, description templates on a real repository, the commits a merge request's
// placeholders see, and task toggles with their rights. The page flow in a browser is
// tests/e2e/issue_pages_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gitrepo/bare.h"
#include "server/mr/mr_ops.h"
#include "site.h"
#include "store/issues.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "store/repos.h"
#include "store/webhooks.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A public repository ann/garden with a readonly member olly and a second one otto, a reporter
// rita, a maintainer mark and a signed-in stranger nina; a webhook whose delivery rows record
// every issue event (loopback is refused, so nothing is sent).
class IssuePages : public ::testing::Test {
 protected:
  // People first, then the repository that ann owns, then the roles in it and the hook on it; each
  // step uses what the one before made. nina gets no role on purpose.
  void SetUp() override {
    site_.srv.Git = "git";
    // A day is far longer than a test runs, so no session lapses halfway.
    for (const char* name : {"ann", "olly", "otto", "rita", "dave", "mark", "nina"})
      people_[name] = site_.SignIn(name, base::Now() + std::chrono::hours(24));
    repo_ = MakeRepo("garden", "public");
    Member("olly", "readonly");
    Member("otto", "readonly");
    Member("rita", "reporter");
    Member("dave", "developer");
    Member("mark", "maintainer");
    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = repo_.ID;
    h.Name = "count";
    h.URLTemplate = "http://127.0.0.1:9/hook";
    h.Events = {"issue"};
    auto id = store::CreateWebhook(st(), Ctx(), h);
    ASSERT_TRUE(id) << id.error().Text();
    hook_ = *id;
  }

  store::Store& st() { return site_.Store(); }

  // Makes a repository of ann's in the store. A test that needs branches or files builds the git
  // repository itself, at the folder gitrepo::Dir gives.
  store::Repo MakeRepo(const std::string& name, const std::string& visibility,
                       const std::string& branch = "main") {
    auto repo = store::CreateRepo(st(), Ctx(), store::RepoOwner::kUser, people_["ann"].UserID, name,
                                  "", branch, visibility);
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? *repo : store::Repo{};
  }
  // Works on repo_, so that must be set first. A failed ASSERT leaves just this helper and not the
  // setup that called it, though the test is marked as failed.
  void Member(const std::string& name, const std::string& role) {
    ASSERT_TRUE(store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, repo_.ID, name, role));
  }

  // Writes straight to the store: no rights are checked and no event is raised, so a test can give
  // an issue to anyone, nina included, without upsetting its event count.
  store::Issue Issue(const std::string& author, const std::string& title,
                     const std::string& description = "", bool confidential = false) {
    store::NewIssue in;
    in.Title = title;
    in.Description = description;
    in.Confidential = confidential;
    auto is = store::CreateIssue(st(), Ctx(), repo_.ID, people_[author].UserID, in);
    EXPECT_TRUE(is) << is.error().Text();
    return is ? *is : store::Issue{};
  }
  // Reads the saved issue past the pages; an issue that is not there is a recorded failure and an
  // empty result.
  store::Issue Stored(std::int64_t number) {
    auto is = store::IssueByNumber(st(), Ctx(), repo_.ID, number);
    EXPECT_TRUE(is) << is.error().Text();
    return is ? *is : store::Issue{};
  }

  // A request as the user ("" for a visitor); a POST carries the user's form token.
  std::unique_ptr<http::Recorder> As(const std::string& who, const std::string& method,
                                     const std::string& path, const std::string& body = "",
                                     http::Headers headers = {}) {
    std::string form = body;
    if (!who.empty()) {
      // The session goes into the caller's own headers, so a test can add a User-Agent next to it.
      headers.Set("Cookie", "wendrix_session=" + people_[who].ID);
      // The token becomes the last field, with a & only when there are others: "action=close" is
      // sent as "action=close&csrf=...", an empty body as "csrf=...".
      if (method == "POST") form += (form.empty() ? "" : "&") + ("csrf=" + people_[who].CSRF);
    }
    // Reached only for a visitor without a body, as a signed-in POST has its token by now. The
    // filler keeps the form from being empty.
    if (method == "POST" && form.empty()) form = "x=1";
    return site_.Do(method, path, headers, form);
  }

  // The events delivered so far, oldest first (each row names the event "issue").
  std::vector<std::string> Events() {
    auto rows = store::RecentDeliveries(st(), Ctx(), hook_);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (!rows) return out;
    // The rows come newest first, so they are walked backwards.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->EventType);
    return out;
  }

  // Must stay above site_, which takes its storage folder from it: members are built in this order
  // and destroyed in reverse, so the folder is there for as long as the site is.
  wendrix::testing::TempDir dir_;
  Site site_{{.storage = dir_.Sub("storage")}};
  // The sessions by name: ID goes into the cookie, CSRF into forms and UserID into calls on the
  // store. Looking up a name that never signed in adds an empty session instead of failing.
  std::map<std::string, store::Session> people_;
  store::Repo repo_;
  std::int64_t hook_ = 0;
};

// The text a redirect leaves for the next page, still encoded as in the cookie: "Issue updated"
// reads "Issue+updated". It is empty when the answer sets no notice.
std::string Notice(const http::Recorder& w) { return SetCookieOf(w, "wendrix_notice"); }
std::string ErrorCookie(const http::Recorder& w) { return SetCookieOf(w, "wendrix_error"); }

// Every caller on every action of an issue that the readonly member olly wrote, each cell on a
// fresh issue: the status, and for a refusal its text.
TEST_F(IssuePages, ActionRights) {
  // The order matters: the letters in kWant are read by position in this list, so a new action
  // needs a new letter in every row.
  const std::vector<std::string> actions = {"close", "reopen", "update", "meta", "note", "delete"};
  // The fields sent besides the action's name. An action missing here makes at() throw.
  const std::map<std::string, std::string> form = {
      {"close", ""},          {"reopen", ""},         {"update", "title=T&description=D"},
      {"meta", "milestone="}, {"note", "body=hello"}, {"delete", ""},
  };
  // One letter per action: "+" 303, "F" 403 "no access", "C" 400 for the missing form token.
  const std::map<std::string, std::string> kWant = {
      {"olly", "+++F+F"},  // The readonly author.
      {"otto", "FFFF+F"},  // Another readonly member.
      {"rita", "+++++F"},  // Reporter.
      {"mark", "++++++"},  // Maintainer.
      {"nina", "FFFFFF"},  // Signed in, no role on the public repository.
      {"", "CCCCCC"},      // Visitor.
  };
  // For olly, "+++F+F" means that she may close, reopen, edit and comment on her own issue, but
  // not triage or delete it.
  for (const auto& [who, want] : kWant) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
      // A new issue for each cell, because a deletion or a closing that succeeds would change what
      // the next cell finds.
      store::Issue is = Issue("olly", "by olly");
      // Closed through the store, so the caller's rights play no part in the preparation.
      if (actions[i] == "reopen") {
        ASSERT_TRUE(store::SetIssueState(st(), Ctx(), is.ID, "closed"));
      }
      const std::string path = "/ann/garden/-/issues/" + std::to_string(is.Number);
      std::string body = "action=" + actions[i];
      // Joined only when the action has fields: "action=update&title=T&description=D", but plain
      // "action=close".
      if (!form.at(actions[i]).empty()) body += "&" + form.at(actions[i]);
      auto w = As(who, "POST", path, body);
      const std::string cell = who + " " + actions[i];
      switch (want[i]) {
        case '+':
          EXPECT_EQ(w->Code(), 303) << cell << ": " << w->Body();
          break;
        case 'F':
          EXPECT_EQ(w->Code(), 403) << cell;
          EXPECT_EQ(w->Body(), "no access\n") << cell;
          break;
        default:
          EXPECT_EQ(w->Code(), 400) << cell;
      }
    }
  }
  store::Issue is = Issue("olly", "by olly");
  // The action's name is compared with its case. mark may close issues, so the 400 for "Close" is
  // about the name, and the issue stays open.
  auto odd =
      As("mark", "POST", "/ann/garden/-/issues/" + std::to_string(is.Number), "action=Close");
  EXPECT_EQ(odd->Code(), 400);
  EXPECT_EQ(odd->Body(), "invalid form\n");
  EXPECT_EQ(Stored(is.Number).Status, "open");
  // The first three are no issue numbers and 999 is not in use; reading and posting both give 404.
  for (const std::string path : {"0", "-1", "x", "999"}) {
    EXPECT_EQ(As("mark", "GET", "/ann/garden/-/issues/" + path)->Code(), 404) << path;
    EXPECT_EQ(As("mark", "POST", "/ann/garden/-/issues/" + path, "action=close")->Code(), 404)
        << path;
  }
}

// A reporter files an issue, comments a quick action, closes twice and reopens; a maintainer
// deletes it: the events, notices and stored state of each step.
TEST_F(IssuePages, FilingAndFollowUps) {
  // The label must exist for the comment "/label ~bug" below to find it.
  ASSERT_TRUE(store::UpsertLabel(st(), Ctx(), repo_.ID, "bug", ""));
  // Decoded, the description is two open tasks, "- [ ] oil it" and "- [ ] paint it", which is what
  // brings the task form onto the page.
  auto made = As("rita", "POST", "/ann/garden/-/issues",
                 "title=Broken+gate&description=-+%5B+%5D+oil+it%0A-+%5B+%5D+paint+it");
  ASSERT_EQ(made->Code(), 303) << made->Body();
  EXPECT_EQ(made->SentHeaders().Get("Location"), "/ann/garden/-/issues/1");
  EXPECT_THAT(Notice(*made), HasSubstr("Issue"));
  store::Issue is = Stored(1);
  EXPECT_EQ(is.Author, "rita");

  // Read as rita, the author, who may tick the boxes; the form tells the server with its kind that
  // the text belongs to an issue.
  auto page = As("rita", "GET", "/ann/garden/-/issues/1");
  ASSERT_EQ(page->Code(), 200);
  EXPECT_THAT(page->Body(), HasSubstr("Broken gate"));
  EXPECT_THAT(page->Body(), HasSubstr("class=\"taskform\""));
  EXPECT_THAT(page->Body(), HasSubstr("name=\"kind\" value=\"issue\""));

  // Decoded "/label ~bug". The notice speaks of the issue, since there is no comment to speak of.
  auto note = As("rita", "POST", "/ann/garden/-/issues/1", "action=note&body=%2Flabel+~bug");
  ASSERT_EQ(note->Code(), 303);
  EXPECT_THAT(Notice(*note), HasSubstr("Issue+updated"));
  ASSERT_EQ(Stored(1).Labels.size(), 1u);
  EXPECT_EQ(Stored(1).Labels[0].Name, "bug");
  auto notes = store::ListIssueNotes(st(), Ctx(), is.ID);
  ASSERT_TRUE(notes);
  EXPECT_THAT(*notes, IsEmpty()) << "a comment of only quick actions stores no comment";

  // A space and a line end. A form sends the reader back with an error in a cookie, where the API
  // answers the same mistake with a 400.
  auto blank = As("rita", "POST", "/ann/garden/-/issues/1", "action=note&body=+%0A");
  EXPECT_EQ(blank->Code(), 303);
  EXPECT_THAT(ErrorCookie(*blank), HasSubstr("a+comment+needs+text"));

  EXPECT_EQ(As("rita", "POST", "/ann/garden/-/issues/1", "action=close")->Code(), 303);
  // Closing a closed issue succeeds with the same notice, but adds nothing to the events counted
  // at the end.
  auto again = As("rita", "POST", "/ann/garden/-/issues/1", "action=close");
  EXPECT_EQ(again->Code(), 303);
  EXPECT_THAT(Notice(*again), HasSubstr("Issue+closed"));
  EXPECT_EQ(As("rita", "POST", "/ann/garden/-/issues/1", "action=reopen")->Code(), 303);
  // The readonly role is enough to comment, also on an issue of someone else.
  EXPECT_EQ(As("olly", "POST", "/ann/garden/-/issues/1", "action=note&body=seen")->Code(), 303);
  auto gone = As("mark", "POST", "/ann/garden/-/issues/1", "action=delete");
  EXPECT_EQ(gone->Code(), 303);
  // The issue's own page is gone, so the redirect goes to the list.
  EXPECT_EQ(gone->SentHeaders().Get("Location"), "/ann/garden/-/issues");
  EXPECT_THAT(Notice(*gone), HasSubstr("Issue+deleted"));
  EXPECT_EQ(As("mark", "GET", "/ann/garden/-/issues/1")->Code(), 404);
  // Opened, updated, closed, reopened, commented: nothing for the blank comment, the second
  // close or the deletion (the receiver's test in the browser checks the kinds).
  EXPECT_EQ(Events().size(), 5u);
}

// Triage fields need a reporter even when empty; quick actions and the confidential box still
// work for a readonly author; a failure goes back to the form and stores nothing.
TEST_F(IssuePages, CreationRules) {
  // The milestone is empty, yet the field is there, and that is enough for a refusal.
  auto empty_field = As("olly", "POST", "/ann/garden/-/issues", "title=A&milestone=");
  EXPECT_EQ(empty_field->Code(), 403);
  // The same rule holds for a field in the address instead of the form.
  auto in_query = As("olly", "POST", "/ann/garden/-/issues?label=", "title=A");
  EXPECT_EQ(in_query->Code(), 403);
  // No triage field this time, so olly may file. The label "bug" does not exist in this test; her
  // "/label" is not carried out, so that is no error.
  auto plain = As("olly", "POST", "/ann/garden/-/issues",
                  "title=A&description=secret+stuff%0A%2Fconfidential%0A%2Flabel+~bug");
  ASSERT_EQ(plain->Code(), 303) << plain->Body();
  // Number 1, so the two refused attempts used none.
  store::Issue a = Stored(1);
  EXPECT_TRUE(a.Confidential);
  EXPECT_THAT(a.Description, HasSubstr("/label ~bug")) << "a readonly member's triage stays text";
  // The line that was carried out is taken from the text, the one that was not stays in.
  EXPECT_THAT(a.Description, Not(HasSubstr("/confidential")));

  // A name that does not resolve, in a field or in a quick action.
  auto quick = As("rita", "POST", "/ann/garden/-/issues", "title=B&description=%2Flabel+~nope");
  // An unknown label in a quick action leads back to the form, just as one in the label field does
  // below.
  EXPECT_EQ(quick->SentHeaders().Get("Location"), "/ann/garden/-/issues/new");
  auto unknown = As("rita", "POST", "/ann/garden/-/issues", "title=B&label=nope");
  EXPECT_EQ(unknown->Code(), 303);
  EXPECT_EQ(unknown->SentHeaders().Get("Location"), "/ann/garden/-/issues/new");
  EXPECT_THAT(ErrorCookie(*unknown), Not(IsEmpty()));
  EXPECT_FALSE(store::IssueByNumber(st(), Ctx(), repo_.ID, 2)) << "nothing stored";

  // Needed by the next form, which names it by title.
  ASSERT_TRUE(store::UpsertMilestone(st(), Ctx(), repo_.ID, "v1", ""));
  auto triaged =
      As("rita", "POST", "/ann/garden/-/issues",
         "title=C&assignee=olly&milestone=v1&due_on=2027-03-01&description=%2Fconfidential");
  EXPECT_EQ(triaged->Code(), 303);
  // The two failed attempts left number 2 free.
  store::Issue c = Stored(2);
  EXPECT_THAT(c.Assignees, ElementsAre("olly"));
  EXPECT_EQ(c.Milestone, "v1");
  EXPECT_EQ(c.DueOn, "2027-03-01");
  EXPECT_TRUE(c.Confidential);
  // The text was nothing but a quick action, so nothing remains of it.
  EXPECT_EQ(c.Description, "");

  // The title inputs of the new issue and of the edit hold no more than a title may: a browser
  // stops the typing where the store would cut.
  const std::string titleInput = R"(name="title" required maxlength="200")";
  auto form = As("rita", "GET", "/ann/garden/-/issues/new");
  ASSERT_EQ(form->Code(), 200);
  EXPECT_THAT(form->Body(), HasSubstr(titleInput)) << "new issue";
  // Issue 2 is confidential by now; ann owns the repository and still gets its page with the edit
  // form.
  auto page = As("ann", "GET", "/ann/garden/-/issues/2");
  ASSERT_EQ(page->Code(), 200);
  EXPECT_THAT(page->Body(), HasSubstr(titleInput)) << "issue edit";

  // The repository is public, but reading it does not give the right to file: a visitor and a
  // stranger are refused, on the form as well as on the post.
  EXPECT_EQ(As("", "GET", "/ann/garden/-/issues/new")->Code(), 403);
  EXPECT_EQ(As("nina", "GET", "/ann/garden/-/issues/new")->Code(), 403);
  EXPECT_EQ(As("nina", "POST", "/ann/garden/-/issues", "title=x")->Code(), 403);
}

// A confidential issue on every page: the list, the page, a crawler, a related link, the
// relate prefill and the create form's "relate".
TEST_F(IssuePages, ConfidentialIssues) {
  // Made first, because the requests below use the numbers 1 and 2 literally.
  store::Issue hidden = Issue("rita", "Hidden matter", "", true);  // #1
  store::Issue open = Issue("olly", "Open matter");                // #2
  // The link gives the page of issue 2 something it has to leave out for readers who may not see
  // issue 1.
  ASSERT_TRUE(store::LinkIssues(st(), Ctx(), repo_.ID, hidden.ID, open.ID));

  // With state=all no filter on state can be the reason that the hidden issue is missing.
  auto list = As("", "GET", "/ann/garden/-/issues?state=all");
  ASSERT_EQ(list->Code(), 200);
  EXPECT_THAT(list->Body(), HasSubstr("Open matter"));
  EXPECT_THAT(list->Body(), Not(HasSubstr("Hidden matter")));
  // The counterpart for rita, who wrote it: the issue is there, so the check above is not met by a
  // list that simply lacks it.
  EXPECT_THAT(As("rita", "GET", "/ann/garden/-/issues?state=all")->Body(),
              HasSubstr("Hidden matter"));

  // These readers get the same text as for an issue that does not exist, so the answer does not
  // tell them that there is one. The readonly role is not enough to see it.
  for (const std::string who : {"", "olly", "nina"}) {
    auto w = As(who, "GET", "/ann/garden/-/issues/1");
    EXPECT_EQ(w->Code(), 404) << who;
    EXPECT_EQ(w->Body(), "404 page not found\n") << who;
  }
  http::Headers bot;
  bot.Set("User-Agent", "Slackbot-LinkExpanding 1.0");
  // A link preview gets a card instead of the 404, without the title and marked to stay out of
  // search results.
  auto card = As("", "GET", "/ann/garden/-/issues/1", "", bot);
  EXPECT_EQ(card->Code(), 200);
  EXPECT_EQ(card->SentHeaders().Get("X-Robots-Tag"), "noindex");
  EXPECT_THAT(card->Body(), Not(HasSubstr("Hidden")));
  // There is no issue 9, and the crawler is told so.
  EXPECT_EQ(As("", "GET", "/ann/garden/-/issues/9", "", bot)->Code(), 404);

  // olly may read this issue, and its link to the hidden one is left out of her page without a
  // word.
  auto other = As("olly", "GET", "/ann/garden/-/issues/2");
  ASSERT_EQ(other->Code(), 200);
  EXPECT_THAT(other->Body(), Not(HasSubstr("Hidden matter")));
  EXPECT_THAT(As("rita", "GET", "/ann/garden/-/issues/2")->Body(), HasSubstr("#1 Hidden matter"));

  // A prefill that points at an issue olly cannot see is dropped and the form still opens; for
  // issue 2 the field is filled in.
  auto form = As("olly", "GET", "/ann/garden/-/issues/new?relate=1");
  ASSERT_EQ(form->Code(), 200);
  EXPECT_THAT(form->Body(), Not(HasSubstr("name=\"relate\"")));
  EXPECT_THAT(As("olly", "GET", "/ann/garden/-/issues/new?relate=2")->Body(),
              HasSubstr("name=\"relate\" value=\"2\""));
  ASSERT_EQ(As("olly", "POST", "/ann/garden/-/issues", "title=Linked&relate=1")->Code(), 303);
  // The post succeeded as issue 3, but without the link. Read from the store, this shows that the
  // link was not made, rather than made and hidden.
  auto related = store::RelatedIssues(st(), Ctx(), repo_.ID, Stored(3).ID);
  ASSERT_TRUE(related);
  EXPECT_THAT(*related, IsEmpty());
  // The same form with an issue she can see, filed as number 4, does make the link.
  ASSERT_EQ(As("olly", "POST", "/ann/garden/-/issues", "title=Linked&relate=2")->Code(), 303);
  related = store::RelatedIssues(st(), Ctx(), repo_.ID, Stored(4).ID);
  ASSERT_TRUE(related);
  ASSERT_EQ(related->size(), 1u);
  EXPECT_EQ(related->front().Number, 2);

  // The triage form without the box makes the issue public.
  ASSERT_EQ(As("rita", "POST", "/ann/garden/-/issues/1", "action=meta&milestone=")->Code(), 303);
  // Browsers leave an unticked box out of a form, so a triage form without the field means "not
  // confidential".
  EXPECT_FALSE(Stored(1).Confidential);
}

// What people write reaches the pages inert; filters are trimmed; the label and milestone forms
// are for maintainers.
TEST_F(IssuePages, TextsFiltersAndForms) {
  // A script in the title, and a script address and an image with a handler in the Markdown of the
  // description: the two texts take different ways to the page.
  Issue("olly", "<script>alert(1)</script>", "[x](javascript:alert(2)) <img src=x onerror=y>");
  auto page = As("olly", "GET", "/ann/garden/-/issues/1");
  ASSERT_EQ(page->Code(), 200);
  EXPECT_THAT(page->Body(), Not(HasSubstr("<script>alert")));
  // The title is there in escaped form, so it was shown and not dropped.
  EXPECT_THAT(page->Body(), HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page->Body(), Not(HasSubstr("href=\"javascript:")));
  EXPECT_THAT(page->Body(), Not(HasSubstr("<img src=x")));
  EXPECT_THAT(As("olly", "GET", "/ann/garden/-/issues")->Body(), Not(HasSubstr("<script>alert")));

  ASSERT_TRUE(store::UpsertLabel(st(), Ctx(), repo_.ID, "bug", "#ff0000"));
  store::Issue tagged = Issue("olly", "Tagged one");
  // Labels are put on an issue by ID, so the name is looked up first.
  auto bug = store::LabelByName(st(), Ctx(), repo_.ID, "bug");
  ASSERT_TRUE(bug);
  ASSERT_TRUE(store::SetIssueLabels(st(), Ctx(), repo_.ID, tagged.ID, {bug->ID}));
  // Two comments, for the "2 comments" that the list shows below.
  for (const char* body : {"one", "two"}) {
    ASSERT_TRUE(
        store::AddIssueNote(st(), Ctx(), repo_.ID, tagged.ID, people_["olly"].UserID, body));
  }
  // The plus signs are spaces, so the filter is " bug " and finds the label only after trimming.
  auto filtered = As("", "GET", "/ann/garden/-/issues?label=+bug+");
  ASSERT_EQ(filtered->Code(), 200);
  EXPECT_THAT(filtered->Body(), HasSubstr("Tagged one"));
  EXPECT_THAT(filtered->Body(), HasSubstr("aria-label=\"2 comments\""));
  // The other issue has no label. Its title would show "alert(1)" even when escaped, so this shows
  // that the filter left it out.
  EXPECT_THAT(filtered->Body(), Not(HasSubstr("alert(1)")));
  // The form to make labels is not offered to a visitor, while mark, a maintainer, gets it.
  EXPECT_THAT(As("", "GET", "/ann/garden/-/issues")->Body(), Not(HasSubstr("/-/issues/labels")));
  const std::string board = As("mark", "GET", "/ann/garden/-/issues")->Body();
  EXPECT_THAT(board, HasSubstr("/-/issues/labels"));
  // The new-label form names its fields for what they are.
  EXPECT_THAT(board, HasSubstr("<label>Label name <input type=\"text\" name=\"name\""));
  EXPECT_THAT(board, HasSubstr("<label>Color <input type=\"color\" name=\"color\""));

  // %23 is the # of the color, which an address or form cannot carry bare in every place.
  auto label = As("mark", "POST", "/ann/garden/-/issues/labels", "name=feature&color=%2300ff00");
  EXPECT_EQ(label->Code(), 303);
  EXPECT_THAT(Notice(*label), HasSubstr("Label+saved"));
  auto bad = As("mark", "POST", "/ann/garden/-/issues/milestones", "title=%3F%3F&due_on=");
  EXPECT_EQ(bad->Code(), 303);
  EXPECT_THAT(ErrorCookie(*bad), Not(IsEmpty()));
  auto ms = As("mark", "POST", "/ann/garden/-/issues/milestones", "title=v2&due_on=2027-01-01");
  EXPECT_THAT(Notice(*ms), HasSubstr("Milestone+saved"));
  // The names are valid, so the refusal is about the role.
  EXPECT_EQ(As("rita", "POST", "/ann/garden/-/issues/labels", "name=x")->Code(), 403);
  EXPECT_EQ(As("rita", "POST", "/ann/garden/-/issues/milestones", "title=x")->Code(), 403);
  EXPECT_TRUE(store::MilestoneByTitle(st(), Ctx(), repo_.ID, "v2"));
  // The refused form stored nothing.
  EXPECT_FALSE(store::LabelByName(st(), Ctx(), repo_.ID, "x"));
}

// The new-issue form's merge-request prefill and the Markdown preview.
TEST_F(IssuePages, PrefillAndPreview) {
  // The first merge request of the repository, so the queries below can call it mr=1.
  auto mr = store::CreateMergeRequest(st(), Ctx(), repo_.ID, people_["ann"].UserID, "MR", "",
                                      "feature", "main");
  ASSERT_TRUE(mr) << mr.error().Text();
  // The spaces around the text are there to be trimmed: the prefill shows "quoted" without them.
  auto note = store::AddNote(st(), Ctx(), repo_.ID, mr->ID, people_["ann"].UserID, "  quoted  ");
  ASSERT_TRUE(note);
  struct Case {
    std::string name, query, body;
  };
  // The prefill is the comment, an empty line and the reference !1. It falls back in steps:
  // without the comment the reference remains, and without the merge request nothing does. "MR" in
  // capitals is not recognized and prefills nothing.
  const Case kCases[] = {
      {"comment", "from=mr&mr=1&note=" + std::to_string(note->ID), "quoted\n\n!1"},
      {"unknown comment", "from=mr&mr=1&note=999", "!1"},
      {"no such merge request", "from=mr&mr=7", ""},
      {"from in capitals", "from=MR&mr=1", ""},
  };
  for (const Case& c : kCases) {
    auto w = As("olly", "GET", "/ann/garden/-/issues/new?" + c.query);
    ASSERT_EQ(w->Code(), 200) << c.name;
    // The match runs from the opening tag to the closing one, so nothing may stand before or after
    // the expected text, and an empty body means an empty field.
    EXPECT_THAT(w->Body(), HasSubstr("name=\"description\" rows=\"8\">" + c.body + "</textarea>"))
        << c.name;
  }

  // Decoded "- [x] done #1", one ticked task.
  auto preview = As("olly", "POST", "/ann/garden/-/markdown", "body=-+%5Bx%5D+done+%231");
  ASSERT_EQ(preview->Code(), 200);
  EXPECT_EQ(preview->SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(preview->Body(), HasSubstr("1 of 1 tasks completed"));
  // The preview counts the tasks but offers no boxes to tick, as there is no stored text to change
  // yet.
  EXPECT_THAT(preview->Body(), Not(HasSubstr("taskform")));
  // A visitor has no form token and is stopped there.
  EXPECT_EQ(As("", "POST", "/ann/garden/-/markdown", "body=x")->Code(), 400);
}

// The template picker on a repository whose default branch holds issue templates.
TEST_F(IssuePages, DescriptionTemplates) {
  // The templates are written and committed in a work folder before Bare puts the repository where
  // the site looks for ann/garden.
  wendrix::testing::RepoBuilder work(dir_.Sub("work"));
  work.Write(".wendrix/issue_templates/Default.md", "default body");
  work.Write(".wendrix/issue_templates/Bug.md", "bug body");
  // This name and the next differ only in case, so the test needs a file system that keeps them
  // apart.
  work.Write(".wendrix/issue_templates/feature.md", "feature lower");
  work.Write(".wendrix/issue_templates/FEATURE.md", "feature upper");
  work.Commit("templates", 1700000000);
  work.Bare(*gitrepo::Dir(dir_.Sub("storage"), "ann", "garden"));
  struct Case {
    std::string name, query, body, chosen;
  };
  // Without a template in the query, Default fills an empty form; an empty choice switches that
  // off. A name is first matched exactly and then in any case, provided one template fits: "bug"
  // finds Bug, "feature" finds itself, and "Feature" fits two and chooses none. Text from a merge
  // request is not replaced by Default.
  const Case kCases[] = {
      {"default into an empty form", "", "default body", "Default"},
      {"the empty choice", "template=", "", ""},
      {"other letter case", "template=bug", "bug body", "Bug"},
      {"exact among two", "template=feature", "feature lower", "feature"},
      {"ambiguous", "template=Feature", "", ""},
      {"unknown", "template=nope", "", ""},
      {"a prefill stays", "from=mr&mr=1", "!1", ""},
  };
  // Used by the last case alone, which needs something to prefill.
  auto mr = store::CreateMergeRequest(st(), Ctx(), repo_.ID, people_["ann"].UserID, "MR", "",
                                      "feature", "main");
  ASSERT_TRUE(mr);
  for (const Case& c : kCases) {
    auto w = As("olly", "GET", "/ann/garden/-/issues/new?" + c.query);
    ASSERT_EQ(w->Code(), 200) << c.name;
    const std::string& b = w->Body();
    EXPECT_THAT(b, HasSubstr("name=\"description\" rows=\"8\">" + c.body + "</textarea>"))
        << c.name;
    // The picker lists the templates whichever one was chosen, also when none was.
    EXPECT_THAT(b, HasSubstr("<option value=\"Bug\"")) << c.name;
    if (c.chosen.empty()) {
      // No option may be marked as selected, the empty one included.
      EXPECT_THAT(b, Not(HasSubstr("\" selected>"))) << c.name;
    } else {
      EXPECT_THAT(b, HasSubstr("<option value=\"" + c.chosen + "\" selected>")) << c.name;
    }
  }
  // No default branch yet: no picker and nothing applied.
  store::Repo bare = MakeRepo("bare", "public", "trunk");
  // A repository without commits, so its default branch trunk does not exist yet.
  wendrix::testing::EmptyBare(*gitrepo::Dir(dir_.Sub("storage"), "ann", "bare"));
  auto w = As("ann", "GET", "/ann/bare/-/issues/new");
  ASSERT_EQ(w->Code(), 200);
  EXPECT_THAT(w->Body(), Not(HasSubstr("name=\"template\"")));
  EXPECT_THAT(w->Body(), HasSubstr("rows=\"8\"></textarea>"));
  (void)bare;
}

// A branch 150 commits ahead: its newest 100, oldest first; none for a missing target.
TEST_F(IssuePages, MergeRequestVariables) {
  wendrix::testing::RepoBuilder work(dir_.Sub("work"));
  work.Commit("base", 1700000000);
  work.Branch("feature");
  work.Checkout("feature");
  // Each commit is a second later than the one before, so their order by time is the order in
  // which they were made.
  for (int i = 1; i <= 150; ++i) work.Commit("c" + std::to_string(i), 1700000000 + i);
  work.Bare(*gitrepo::Dir(dir_.Sub("storage"), "ann", "garden"));
  // Called directly, without a page. Of c1 to c150 the newest hundred are c51 to c150, which is
  // why the first subject is c51 and not c1.
  std::vector<desctpl::Commit> commits = mrVars(site_.srv, Ctx(), "feature", "main", repo_);
  ASSERT_EQ(commits.size(), 100u);
  EXPECT_EQ(commits.front().Subject, "c51");
  EXPECT_EQ(commits.back().Subject, "c150");
  // Without a target to compare with there are no commits to give, and the same goes for an empty
  // source.
  EXPECT_THAT(mrVars(site_.srv, Ctx(), "feature", "gone", repo_), IsEmpty());
  EXPECT_THAT(mrVars(site_.srv, Ctx(), "", "main", repo_), IsEmpty());
}

// Builds the form of one toggle. The index counts from 0 and checked is the state asked for, not a
// flip: Toggle("issue", 1, 2) asks that the third box of issue 1 be ticked.
std::string Toggle(const std::string& kind, std::int64_t id, int index, bool checked = true) {
  return "kind=" + kind + "&id=" + std::to_string(id) + "&index=" + std::to_string(index) +
         "&checked=" + (checked ? "1" : "0");
}

// Who may tick which box, and the requests refused before anything is read.
TEST_F(IssuePages, ToggleRights) {
  // Three boxes, so that a toggle of the wrong one shows in the text.
  const std::string tasks = "- [ ] one\n- [ ] two\n- [ ] three";
  store::Issue annes = Issue("ann", "ann's", tasks);           // #1
  store::Issue ninas = Issue("nina", "nina's", tasks);         // #2
  store::Issue hidden = Issue("rita", "hidden", tasks, true);  // #3
  auto ann_note =
      store::AddIssueNote(st(), Ctx(), repo_.ID, annes.ID, people_["ann"].UserID, tasks);
  auto hidden_note =
      store::AddIssueNote(st(), Ctx(), repo_.ID, hidden.ID, people_["rita"].UserID, tasks);
  ASSERT_TRUE(ann_note && hidden_note);
  // Merge requests are rows in the store here; the branches f1 and f2 need not exist.
  auto open_mr = store::CreateMergeRequest(st(), Ctx(), repo_.ID, people_["ann"].UserID, "open",
                                           tasks, "f1", "main");
  auto merged_mr = store::CreateMergeRequest(st(), Ctx(), repo_.ID, people_["dave"].UserID,
                                             "merged", tasks, "f2", "main");
  ASSERT_TRUE(open_mr && merged_mr);
  // dave wrote this one, so it is the merged state that refuses him and not his role.
  ASSERT_TRUE(store::SetMergeRequestStatus(st(), Ctx(), merged_mr->ID, store::MRStatus::kMerged));
  auto mr_note = store::AddNote(st(), Ctx(), repo_.ID, open_mr->ID, people_["ann"].UserID, tasks);
  ASSERT_TRUE(mr_note);
  // Another repository's comment.
  store::Repo elsewhere = MakeRepo("elsewhere", "public");
  // ann wrote this issue and its comment too, so the repository is all that can keep her from
  // ticking it through ann/garden.
  auto far = store::CreateIssue(st(), Ctx(), elsewhere.ID, people_["ann"].UserID, {"far", tasks});
  ASSERT_TRUE(far);
  auto far_note =
      store::AddIssueNote(st(), Ctx(), elsewhere.ID, far->ID, people_["ann"].UserID, tasks);
  ASSERT_TRUE(far_note);

  struct Case {
    std::string name, who, form;
    int status;
    std::string text;  // The body of a refusal.
  };
  const std::string kForbidden = "no access\n", kMissing = "404 page not found\n",
                    kTask = "that task was not found\n";
  // For issues and merge requests the id is the number, for comments it is the comment's own ID. A
  // comment can be ticked by its author and not even by a maintainer, while nina may tick her own
  // issue without a role. What the reader may not see is a 404, and a malformed kind, id or index
  // is a 400.
  const Case kCases[] = {
      {"reporter, another's issue", "rita", Toggle("issue", 1, 0), 303, ""},
      {"readonly member, another's issue", "olly", Toggle("issue", 1, 0), 403, kForbidden},
      {"non-member, own issue", "nina", Toggle("issue", 2, 1), 303, ""},
      {"maintainer, another's comment", "mark", Toggle("issue-note", ann_note->ID, 0), 403,
       kForbidden},
      {"author of the comment", "ann", Toggle("issue-note", ann_note->ID, 2), 303, ""},
      {"maintainer, another's merge-request comment", "mark", Toggle("mr-note", mr_note->ID, 0),
       403, kForbidden},
      {"author of a merged merge request", "dave", Toggle("mr", merged_mr->Number, 0), 403,
       kForbidden},
      {"developer, another's open merge request", "dave", Toggle("mr", open_mr->Number, 1), 303,
       ""},
      {"reporter, another's open merge request", "rita", Toggle("mr", open_mr->Number, 1), 403,
       kForbidden},
      {"hidden issue", "olly", Toggle("issue", 3, 0), 404, kMissing},
      {"comment of a hidden issue", "olly", Toggle("issue-note", hidden_note->ID, 0), 404,
       kMissing},
      {"another repository's comment", "ann", Toggle("issue-note", far_note->ID, 0), 404, kMissing},
      {"no such issue", "ann", Toggle("issue", 99, 0), 404, kMissing},
      {"index -1", "ann", Toggle("issue", 1, -1), 400, kTask},
      {"id 0", "ann", Toggle("issue", 0, 0), 400, kTask},
      {"kind in capitals", "ann", Toggle("Issue", 1, 0), 400, kTask},
      {"index not a number", "ann", "kind=issue&id=1&index=x&checked=1", 400, kTask},
      {"visitor", "", Toggle("issue", 1, 0), 400, "invalid form, reload the page\n"},
  };
  for (const Case& c : kCases) {
    auto w = As(c.who, "POST", "/ann/garden/-/tasks", c.form);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    // A success is a redirect, whose body is of no interest.
    if (c.status != 303) {
      EXPECT_EQ(w->Body(), c.text) << c.name;
      EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // Exactly the box rita ticked; the refused requests for the same issue changed nothing.
  EXPECT_EQ(Stored(1).Description, "- [x] one\n- [ ] two\n- [ ] three");
  EXPECT_EQ(Stored(2).Description, "- [ ] one\n- [x] two\n- [ ] three");
  EXPECT_EQ(Stored(3).Description, tasks);
  EXPECT_EQ(store::IssueNoteByID(st(), Ctx(), repo_.ID, ann_note->ID)->Body,
            "- [ ] one\n- [ ] two\n- [x] three");
  // dave's box, the second, is ticked; rita's refused request asked for that same one.
  auto mr_now = store::MergeRequestByID(st(), Ctx(), repo_.ID, open_mr->ID);
  EXPECT_EQ(mr_now->Description, "- [ ] one\n- [x] two\n- [ ] three");
  EXPECT_EQ(store::MergeRequestByID(st(), Ctx(), repo_.ID, merged_mr->ID)->Description, tasks);
  EXPECT_EQ(store::NoteByID(st(), Ctx(), repo_.ID, mr_note->ID)->Body, tasks);
  // Only the issue descriptions raised events.
  EXPECT_EQ(Events().size(), 2u);
}

// The text change: the redirect back, an index past the last task, a box already in the asked
// state, and CRLF line ends.
TEST_F(IssuePages, ToggleText) {
  // There are three tasks, so index 3 is the first one past the end.
  Issue("ann", "crlf", "intro\r\n- [x] one\r\n- [ ] two\r\n- [ ] three\r\n");
  auto past = As("ann", "POST", "/ann/garden/-/tasks", Toggle("issue", 1, 3));
  // An index that is too high is found out only when the text is read, so it leads back to the
  // issue with an error; a negative one gets a 400 at once.
  EXPECT_EQ(past->Code(), 303);
  EXPECT_EQ(past->SentHeaders().Get("Location"), "/ann/garden/-/issues/1");
  EXPECT_THAT(ErrorCookie(*past), HasSubstr("that+task+was+not+found"));
  // The failed toggle did not touch the text, so its CRLF line ends are still there.
  EXPECT_EQ(Stored(1).Description, "intro\r\n- [x] one\r\n- [ ] two\r\n- [ ] three\r\n");
  EXPECT_THAT(Events(), IsEmpty());

  auto same = As("ann", "POST", "/ann/garden/-/tasks", Toggle("issue", 1, 0, true));
  EXPECT_EQ(same->Code(), 303);
  // The box was ticked already, and the reader gets no notice.
  EXPECT_EQ(Notice(*same), "");
  // The text was saved nevertheless, with plain line ends, and that counts as an update: one
  // event.
  EXPECT_EQ(Stored(1).Description, "intro\n- [x] one\n- [ ] two\n- [ ] three\n");
  EXPECT_EQ(Events().size(), 1u);
  ASSERT_EQ(As("ann", "POST", "/ann/garden/-/tasks", Toggle("issue", 1, 0, false))->Code(), 303);
  // Asking for 0 clears the box, and the other two stay as they were.
  EXPECT_EQ(Stored(1).Description, "intro\n- [ ] one\n- [ ] two\n- [ ] three\n");
}

// Two toggles of different boxes of one text at the same moment both land.
TEST_F(IssuePages, ConcurrentToggles) {
  const std::string tasks = "- [ ] a\n- [ ] b";
  store::Issue is = Issue("ann", "race", tasks);
  // Whether the two requests overlap depends on timing, so one round would prove little.
  for (int round = 0; round < 20; ++round) {
    // Puts both boxes back to open; otherwise the later rounds would pass without any toggle
    // landing.
    ASSERT_TRUE(store::UpdateIssueText(st(), Ctx(), is.ID, "race", tasks));
    // Both threads look up "ann", who is in people_ already, so neither of them adds to the map
    // while the other reads it.
    std::thread first([&] { As("ann", "POST", "/ann/garden/-/tasks", Toggle("issue", 1, 0)); });
    std::thread second([&] { As("ann", "POST", "/ann/garden/-/tasks", Toggle("issue", 1, 1)); });
    // Both requests must have ended before the text is read.
    first.join();
    second.join();
    // If one request saved over the other, a box would still be open, as in "- [x] a\n- [ ] b".
    // The test stops at the first round where that happens.
    ASSERT_EQ(Stored(1).Description, "- [x] a\n- [x] b") << "round " << round;
  }
}

}  // namespace
}  // namespace wendrix::server::testing
