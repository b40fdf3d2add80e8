// Refused forms keep what was typed: every form that goes back to its page with a one-shot error
// comes back filled in (texts, ticked boxes, chosen options, the open dialog or panel), once,
// with the error; a second visit of the page shows the form as it was. Secret values and
// "csrf" never come back. The forms run against a real repository on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authored_repo.h"
#include "store/admins.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/secrets.h"
#include "store/webhooks.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One post that must be refused, with what the page it leads back to must and must not hold.
// Refuse() runs it. A string in shown has to be missing from the plain page as well, because
// Refuse() looks for it again on the second visit and expects it gone; text that the stored data
// already puts on the page cannot be used there.
struct RefusedForm {
  std::string name;
  // The post goes to this route, but the page that is checked is the one the redirect names, which
  // may be another.
  std::string post;                // The form's route.
  Fields fields;                   // What was typed.
  std::vector<std::string> shown;  // Page text only the draft brings (HTML as served).
  // Strings that must be missing while the draft is shown, such as a typed secret value or a tick
  // that only the stored webhook has. Empty by default, so a case without such strings leaves it
  // out.
  std::vector<std::string> never = {};
};

// The page a redirect leads to, without its fragment.
std::string pathOfLocation(const http::Recorder& w) {
  // The query stays, since it can choose the tab that holds the form; the fragment goes, since a
  // browser does not send it to the server.
  std::string to = w.SentHeaders().Get("Location");
  // Without a '#', find gives npos and substr returns the whole location.
  return to.substr(0, to.find('#'));
}

// The "Cookie" header of a session with the cookies a response set.
std::string cookieLine(const store::Session& s, const http::Recorder& w) {
  // The session cookie is written by hand, because the response to a form carries only the cookies
  // it sets itself.
  std::string line = "wendrix_session=" + s.ID;
  // The separator is added only when there is something to follow it, so a response without
  // cookies leaves a plain session line.
  if (std::string more = CookiesFrom(w); !more.empty()) line += "; " + more;
  return line;
}

// Builds the one site that all the cases post to. The numbers and paths in the cases (issue 1,
// merge request 1, group team, fork /team/web) depend on what SetUp creates, so a change there can
// break cases far below.
class FormDrafts : public ::testing::Test {
 protected:
  // The setup is here and not in a constructor because the ASSERT macros need a function that
  // returns void. A fatal failure here also keeps the test body from running.
  void SetUp() override {
    // The first commit comes before the branch is made, so that the branch has a commit to point
    // at.
    repo.Commit("Ann", "ann@example.test", "README.md", "Hello");
    // A second branch, behind the default one: a merge request from the default branch into it
    // stays open.
    auto feature = site().Post(&repo.ann, "/ann/web/-/branches", {{"name", "feature"}});
    ASSERT_EQ(feature->Code(), 303);
    // This commit has to follow the creation of feature: it puts the default branch one commit
    // ahead, which gives the merge request below something to merge.
    repo.Commit("Ann", "ann@example.test", "NOTES.md", "More");
    // The first merge request of the repository, which the cases reach as /merge-requests/1. Its
    // source is the default branch and its target is feature.
    auto mr = store::CreateMergeRequest(st(), Ctx(), repo.repo.ID, repo.ann.UserID, "Change", "",
                                        repo.repo.DefaultBranch, "feature");
    ASSERT_TRUE(mr) << mr.error().Text();
    store::NewIssue in;
    in.Title = "First issue";
    // The first issue of the repository, which the edit, triage and comment cases reach as
    // /issues/1.
    ASSERT_TRUE(store::CreateIssue(st(), Ctx(), repo.repo.ID, repo.ann.UserID, in));
    // Made before the member and the fork below, which both need the group to exist.
    auto group = site().Post(&repo.ann, "/new/group", {{"name", "team"}});
    ASSERT_EQ(group->Code(), 303);
    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = repo.repo.ID;
    h.Name = "Stored hook";
    h.Preset = "custom";
    h.Method = "POST";
    h.URLTemplate = "http://127.0.0.1:9/stored";
    // Push is the only stored event. The edit case sends two other events and expects push to come
    // back unticked, which shows that the form is filled from the draft and not mixed with the
    // stored webhook.
    h.Events = {"push"};
    auto hook = store::CreateWebhook(st(), Ctx(), h);
    ASSERT_TRUE(hook) << hook.error().Text();
    // Kept for the cases that edit and copy this webhook, which send its id as a form field.
    hookID = *hook;
    // The secret that the blank-value case tries to update. Its stored value is on that case's
    // never list, so a refusal must not print it either.
    ASSERT_TRUE(store::CreateSecret(st(), Ctx(), store::ScopeKind::kRepo, repo.repo.ID, "KEEP",
                                    "kept-value", false, store::SecretKind::kVisible));
    // Ann needs this for the case that posts to /admin/pipelines.
    ASSERT_TRUE(store::SetInstanceAdmin(st(), Ctx(), repo.ann.UserID, repo.ann.UserID,
                                        store::AdminChange::kGrant));
    // A member who could take the group over, and a fork of the repository in the group.
    bert = site().As("bert");
    // The membership makes bert an option in the form that hands the group over; that case expects
    // his option to come back selected.
    auto member = site().Post(&repo.ann, "/groups/team/members",
                              {{"username", "bert"}, {"role", "maintainer"}});
    ASSERT_EQ(member->Code(), 303);
    // Gives the case for merge requests to the upstream a fork to post from.
    auto fork = site().Post(&repo.ann, "/ann/web/-/fork", {{"namespace", "team"}, {"name", "web"}});
    ASSERT_EQ(fork->Code(), 303);
    // A refused form answers 303 too, so the target is what proves that the fork was made at the
    // path used later.
    ASSERT_EQ(fork->SentHeaders().Get("Location"), "/team/web");
  }

  CreateSite& site() { return repo.site; }
  store::Store& st() { return site().st(); }

  // Sends the form; checks it went back with an error, that the page it went to shows what
  // was typed and the error, and that the next visit shows neither.
  void Refuse(const RefusedForm& c) {
    // Adds the case's name to each failure below, since all cases share these lines.
    SCOPED_TRACE(c.name);
    auto sent = site().Post(&repo.ann, c.post, c.fields);
    ASSERT_EQ(sent->Code(), 303) << sent->Body();
    // The status alone does not tell a refusal from a success: the accepted posts in SetUp answer
    // 303 as well. The error cookie does.
    ASSERT_THAT(SetCookieOf(*sent, "wendrix_error"), Not(""));
    const std::string draft_cookie = SetCookieOf(*sent, "wendrix_draft");
    // HttpOnly keeps page scripts from reading the cookie.
    ASSERT_THAT(draft_cookie, HasSubstr("HttpOnly"));
    // Lax still lets the browser send the cookie when it follows a link or redirect to the page.
    ASSERT_THAT(draft_cookie, HasSubstr("SameSite=Lax"));
    // 600 seconds, so a draft that is not fetched lapses in the browser after ten minutes.
    ASSERT_THAT(draft_cookie, HasSubstr("Max-Age=600"));
    const std::string page = pathOfLocation(*sent);
    // A cookie path has no query, so it is cut off: /ann/web/-/settings?tab=webhooks must give
    // Path=/ann/web/-/settings. The cookie then goes to the page that shows the form and not to
    // the whole site.
    EXPECT_THAT(draft_cookie, HasSubstr("Path=" + page.substr(0, page.find('?'))));
    // Values of up to three characters are skipped because they can turn up by chance: "1" may be
    // part of the id, and "web" is part of the cookie's own path.
    for (const auto& [key, value] : c.fields) {
      // The cookie holds a sealed id, no field.
      if (value.size() > 3) {
        // The escaped form is searched because spaces, semicolons and line breaks could not stand
        // in a cookie as typed.
        EXPECT_THAT(draft_cookie, Not(HasSubstr(http::QueryEscape(value))));
      }
    }

    // Nothing here stores cookies as a browser would, so the session, error and draft cookies are
    // sent back by hand.
    http::Headers h;
    h.Add("Cookie", cookieLine(repo.ann, *sent));
    auto first = site().site->Do("GET", page, h);
    ASSERT_EQ(first->Code(), 200) << page;
    EXPECT_THAT(first->Body(), HasSubstr("flash flash-error"));
    const std::string body = first->Body();
    // With find, a failure prints just the missing string; a HasSubstr matcher would print the
    // whole page, which can hold more than 20000 characters of typed text.
    for (const std::string& s : c.shown) EXPECT_TRUE(body.find(s) != std::string::npos) << s;
    for (const std::string& s : c.never) EXPECT_EQ(body.find(s), std::string::npos) << s;
    // Max-Age=0 makes the browser drop the cookie as soon as the draft has been shown.
    EXPECT_THAT(SetCookieOf(*first, "wendrix_draft"), HasSubstr("Max-Age=0"));
    // A stored copy of this page would show the draft again after it was used up, so no cache may
    // keep it.
    EXPECT_EQ(first->SentHeaders().Get("Cache-Control"), "no-store");

    // A browser that sends the cookie once more gets the plain form.
    auto again = site().site->Do("GET", page, h);
    // The request repeats h with the same draft cookie, so a plain form here means that the draft
    // itself is spent, not just that the browser forgot its cookie.
    ASSERT_EQ(again->Code(), 200);
    for (const std::string& s : c.shown) EXPECT_EQ(again->Body().find(s), std::string::npos) << s;
  }

  AuthoredRepo repo;
  store::Session bert;
  // Zero until SetUp has stored the webhook.
  std::int64_t hookID = 0;
};

// All cases run one after another on the same site. They stay independent only because a refused
// form changes nothing stored; a case that was accepted by mistake could alter the pages that
// later cases read.
TEST_F(FormDrafts, RefusedFormsComeBackFilledInOnce) {
  // Long enough to be refused as a description, and far beyond the roughly 4 KB a browser keeps in
  // one cookie, so the draft cannot travel inside it. The page must return the text whole. The
  // parentheses matter: with braces the compiler would try a list of characters and reject 20001.
  const std::string long_text(20001, 'w');
  const std::string hook = std::to_string(hookID);
  // Taken from the repository, so the cases do not depend on what the default branch is called.
  const std::string main = repo.repo.DefaultBranch;
  // Built inside the test because the webhook's id and the branch name are known only after SetUp.
  // Expected strings are markup as served, so typed text appears escaped: Draft <b>title</b> & 41
  // must come back as Draft &lt;b&gt;title&lt;/b&gt; &amp; 41. They also depend on attribute order
  // and spacing, so a template change may require changes here. A new case needs fields that are
  // surely refused, and typed words that the plain page does not contain; the numbers at the end
  // of many values help with that.
  const std::vector<RefusedForm> cases = {
      {"new issue with a label that does not exist",
       "/ann/web/-/issues",
       {{"title", "Draft <b>title</b> & 41"},
        {"description", "Steps to see it\n/label ~bug"},
        {"confidential", "1"},
        {"template", "Bug report"},
        {"due_on", "2031-02-03"}},
       {"value=\"Draft &lt;b&gt;title&lt;/b&gt; &amp; 41\"", "Steps to see it\n/label ~bug",
        "name=\"confidential\" value=\"1\" checked>", "name=\"template\" value=\"Bug report\"",
        "name=\"due_on\" value=\"2031-02-03\""}},
      {"issue edit with a description over the limit",
       "/ann/web/-/issues/1",
       {{"action", "update"}, {"title", "Edited title 52"}, {"description", long_text}},
       {"<details class=\"card issueedit\" open>", "value=\"Edited title 52\"", long_text}},
      {"issue triage with an unknown milestone",
       "/ann/web/-/issues/1",
       {{"action", "meta"},
        {"milestone", "No such milestone"},
        {"due_on", "2032-04-05"},
        {"confidential", "1"}},
       {"name=\"due_on\" value=\"2032-04-05\"", "name=\"confidential\" value=\"1\" checked>"}},
      {"issue comment with an unknown label",
       "/ann/web/-/issues/1",
       {{"action", "note"}, {"body", "A comment with words 63\n/label ~nope"}},
       {"A comment with words 63"}},
      {"label with a bad colour",
       "/ann/web/-/issues/labels",
       {{"name", "Label name 74"}, {"color", "red"}},
       {"value=\"Label name 74\"", "value=\"red\""}},
      {"milestone with a day that does not exist",
       "/ann/web/-/issues/milestones",
       {{"title", "Milestone 85"}, {"due_on", "2030-02-31"}},
       {"value=\"Milestone 85\"", "value=\"2030-02-31\""}},
      {"new webhook without events",
       "/ann/web/-/webhooks",
       {{"name", "Hook name 96"},
        {"preset", "discord"},
        {"url", "https://discord.example/api/webhooks/1/abc"},
        {"username", "Bot 17"},
        {"branch_filter", "release/*"}},
       {"value=\"Hook name 96\"", "<option value=\"discord\" selected>", "data-preset=\"discord\"",
        "value=\"https://discord.example/api/webhooks/1/abc\"", "value=\"Bot 17\"",
        "value=\"release/*\""}},
      {"webhook edit with a bad branch filter",
       "/ann/web/-/webhooks",
       {{"id", hook},
        {"name", "Renamed hook 28"},
        {"preset", "custom"},
        {"url", "http://127.0.0.1:9/typed"},
        {"method", "PUT"},
        {"branch_filter", "re:("},
        {"event_merge_request", "1"},
        {"event_issue_closed", "1"}},
       {"<h3>Edit webhook</h3>", "name=\"id\" value=\"" + hook + "\">\n  <div class=\"row\">",
        "value=\"Renamed hook 28\"", "value=\"http://127.0.0.1:9/typed\"",
        "<option selected>PUT</option>", "name=\"event_merge_request\" value=\"1\" checked>",
        "name=\"event_issue_closed\" value=\"1\" checked>"},
       // The stored webhook's own event is not ticked: the form says what was sent.
       {"name=\"event_push\" value=\"1\" checked>"}},
      {"webhook copy to a scope of no kind",
       "/ann/web/-/webhooks/copy",
       {{"id", hook}, {"target", "bogus:x"}, {"name", "Copy name 6"}},
       {"aria-labelledby=\"hookcopy-title\" open>",
        "name=\"id\" value=\"" + hook + "\" data-hookcopy-id>", "value=\"Copy name 6\""}},
      {"secret with a bad name",
       "/ann/web/-/secrets",
       {{"name", "9BAD NAME"},
        {"value", "hunter2-value-secret"},
        {"protected", "1"},
        {"expand", "1"}},
       {"value=\"9BAD NAME\"", "name=\"protected\" value=\"1\" checked>",
        "name=\"expand\" value=\"1\" checked>"},
       {"hunter2-value-secret"}},
      {"secret edit with a blank value",
       "/ann/web/-/secrets",
       {{"mode", "update"}, {"name", "KEEP"}, {"value", " "}, {"protected", "1"}},
       {"<details open><summary class=\"button small\">",
        "name=\"protected\" value=\"1\" checked>"},
       {"kept-value"}},
      {"member with a bad name",
       "/ann/web/-/members",
       {{"username", "no such user!"}, {"role", "maintainer"}},
       {"value=\"no such user!\"", "<option value=\"maintainer\" selected>"}},
      {"group member with a bad name",
       "/groups/team/members",
       {{"username", "not a name!"}, {"role", "reporter"}},
       {"value=\"not a name!\"", "<option value=\"reporter\" selected>"}},
      {"protected branch pattern",
       "/ann/web/-/protected",
       {{"pattern", "rel..x"}},
       {"value=\"rel..x\""}},
      {"protected tag pattern",
       "/ann/web/-/protected-tags",
       {{"pattern", "v..1"}},
       {"value=\"v..1\""}},
      {"repository settings with a bad day count",
       "/ann/web/-/settings",
       {{"description", "Described 39"}, {"visibility", "public"}, {"stale_manual_days", "-7"}},
       {"name=\"stale_manual_days\" min=\"0\" max=\"3650\" value=\"-7\""}},
      {"group settings with an unknown role",
       "/groups/team/settings",
       {{"description", "Team words 50"}, {"visibility", "private"}, {"default_role", "boss"}},
       {"value=\"Team words 50\""}},
      {"profile with a bio over the limit",
       "/settings/profile",
       {{"name", "Ann Draft 61"}, {"bio", std::string(300, 'b')}},
       {"value=\"Ann Draft 61\"", std::string(300, 'b')}},
      {"token with a name over the limit",
       "/settings/tokens",
       {{"name", std::string(81, 't')}},
       {"value=\"" + std::string(81, 't') + "\""}},
      {"SSH key that does not parse",
       "/settings/ssh",
       {{"name", "Laptop 72"}, {"key", "ssh-ed25519 not-a-key"}},
       {"value=\"Laptop 72\"", "ssh-ed25519 not-a-key</textarea>"}},
      {"new repository with a bad name",
       "/new/repo",
       {{"name", "!!!"}, {"description", "Repo words 83"}, {"group", ""}, {"visibility", "public"}},
       {"id=\"new-repo\" aria-labelledby=\"new-repo-title\" open>", "value=\"!!!\"",
        "value=\"Repo words 83\"", "name=\"visibility\" value=\"public\" checked>"}},
      {"new group with a bad name",
       "/new/group",
       {{"name", "??"}, {"description", "Group words 94"}, {"default_role", "maintainer"}},
       {"id=\"new-group\" aria-labelledby=\"new-group-title\" open>", "value=\"Group words 94\"",
        "<option value=\"maintainer\" selected>"}},
      {"branch with a bad name",
       "/ann/web/-/branches",
       {{"name", "bad..name"}, {"from", "feature"}},
       {"aria-labelledby=\"dlg-create-title\" open>", "value=\"bad..name\"",
        "name=\"from\" value=\"feature\""}},
      {"branch renamed to a bad name",
       "/ann/web/-/branches/rename",
       {{"name", "feature"}, {"new_name", "bad..new"}, {"confirm", "feature"}},
       {"aria-labelledby=\"dlg-rename-title\" open>", "value=\"bad..new\""}},
      {"tag with a bad name",
       "/ann/web/-/tags",
       {{"name", "bad..tag"}, {"target", "feature"}, {"message", "Tag message 16"}},
       {"aria-labelledby=\"dlg-tag-title\" open>", "value=\"bad..tag\"",
        "Tag message 16</textarea>"}},
      {"merge request with a description over the limit",
       "/ann/web/-/merge-requests",
       {{"source", "feature"},
        {"target", main},
        {"title", "MR title 27"},
        {"description", long_text},
        {"squash", "1"},
        {"squash_commit_message", "Squashed 49"}},
       {"value=\"MR title 27\"", long_text + "</textarea>", "name=\"squash\" value=\"1\" checked>",
        "Squashed 49</textarea>", "name=\"remove_source_branch\" value=\"1\"> "}},
      {"merge request edit with a description over the limit",
       "/ann/web/-/merge-requests/1",
       {{"title", "MR edited 59"}, {"description", long_text}, {"labels", "typed-label"}},
       {"<details class=\"card mredit\" open>", "value=\"MR edited 59\"", long_text,
        "value=\"typed-label\""}},
      {"reply to a comment that does not exist",
       "/ann/web/-/merge-requests/1/notes",
       {{"body", "Reply words 83"}, {"parent", "999"}},
       {"Reply words 83</textarea>", "name=\"parent\" value=\"999\""}},
      {"line comment on lines the file does not have",
       "/ann/web/-/merge-requests/1/notes",
       {{"path", "README.md"}, {"line_start", "5"}, {"line_end", "9"}, {"body", "Line words 94"}},
       {"data-tab=\"changes\">", "data-line-form>", "name=\"path\" value=\"README.md\"",
        "name=\"line_start\" value=\"5\"", "name=\"line_end\" value=\"9\"",
        "Line words 94</textarea>"}},
      {"suggestions applied without a title",
       "/ann/web/-/merge-requests/1/suggestions",
       {{"title", " "}, {"description", "Suggested words 5"}},
       {"Suggested words 5</textarea>"}},
      {"merge request from a fork with a description over the limit",
       "/team/web/-/upstream-merge-requests",
       {{"source", main},
        {"target", main},
        {"title", "Fork MR 81"},
        {"description", long_text},
        {"draft", "1"}},
       {"value=\"Fork MR 81\"", long_text + "</textarea>", "name=\"draft\" value=\"1\" checked>"}},
      {"group handed over without the right confirmation",
       "/groups/team/owner",
       {{"username", "bert"}, {"confirm", "not the name"}},
       {"<option value=\"bert\" selected>"},
       {"not the name"}},
      {"pipeline file saved to a bad branch",
       "/ann/web/-/ci/editor",
       {{"base", main},
        {"branch", "bad..b"},
        {"message", "CI message 50"},
        {"body", "stages: [build]\n# typed 61\n"}},
       {"value=\"CI message 50\"", "value=\"bad..b\"", "# typed 61"}},
      {"pipeline for a ref that does not exist",
       "/ann/web/-/pipelines",
       {{"ref", "nope-ref-72"}},
       {"value=\"nope-ref-72\""}},
      {"fork onto a name that is taken",
       "/ann/web/-/fork",
       {{"namespace", ""}, {"name", "web"}},
       {"<details class=\"forkmenu\" open>", "<option value=\"\" selected>"}},
      {"stale-job days out of range",
       "/admin/pipelines",
       {{"stale_manual_days", "99999"}},
       {"value=\"99999\""}},
  };
  // A failed ASSERT inside Refuse() returns only from that call, so the remaining cases still run.
  for (const RefusedForm& c : cases) Refuse(c);
}

}  // namespace
}  // namespace wendrix::server::testing
