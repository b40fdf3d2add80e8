// The compare page, the new merge-request form, the Markdown preview and the merge-request page
// over a bare repository filled by the real git client: what each shows for whom, the timeline's
// order, the events of edits and pushes, and a merged request whose branches are gone.
#include "server/mr/mr_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "push_site.h"
#include "server/mr/mr_timeline.h"
#include "store/issues.h"
#include "store/members.h"
#include "store/mr_events.h"
#include "store/notes.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the site through whole HTTP requests and judges the answer by status code and by
// fragments of the HTML, mostly data attributes and ids. Tests push branches, sign users in and
// then use get and post, which identify the user by session cookie. Markup that renames one of
// those attributes breaks the tests, and a check that something is absent then passes without
// proving anything.
class MRPages : public ::testing::Test {
 protected:
  MRPages() {
    push_.Commit({{"app.txt", "one\ntwo\nthree\n"}});
    push_.Send("main");
    // The site numbers its sign-ins from 1, which is ann's: she signs in first.
    ann_ = push_.site_.SignIn("ann", base::Now() + std::chrono::hours(1));
  }
  // A signed-in user with that role on the repository ("" for none); the cookie header.
  store::Session as(const std::string& name, const std::string& role) {
    // The session expires an hour from now, so it outlasts the test. The role is set on this
    // repository alone; an empty one skips the membership and leaves a signed-in user without
    // rights here.
    store::Session s = push_.site_.SignIn(name, base::Now() + std::chrono::hours(1));
    if (!role.empty()) {
      EXPECT_TRUE(store::SetMember(push_.site_.Store(), Ctx(), store::ScopeKind::kRepo,
                                   push_.repo_.ID, name, role));
    }
    return s;
  }
  std::unique_ptr<http::Recorder> get(const std::string& target, const store::Session& s) {
    return push_.site_.Do("GET", target, {{"Cookie", "wendrix_session=" + s.ID}});
  }
  // The token comes from the same session as the cookie and goes in front of the given form. The
  // form text must already be URL-encoded, and it may be empty for actions that need no fields.
  std::unique_ptr<http::Recorder> post(const std::string& target, const store::Session& s,
                                       const std::string& form) {
    return push_.site_.Do("POST", target, {{"Cookie", "wendrix_session=" + s.ID}},
                          "csrf=" + s.CSRF + "&" + form);
  }
  // A branch off main with commits of the given subjects, oldest first, pushed.
  void branch(const std::string& name, const std::vector<std::string>& subjects) {
    // Starting from main and going back to it keeps branches independent of each other: commits of
    // an earlier branch don't show up in a later one. A test that wants to add to a branch has to
    // check it out again.
    auto& w = push_.work_;
    w.Checkout("main");
    w.Branch(name, "main");
    w.Checkout(name);
    for (const std::string& subject : subjects) {
      // The file holds the latest subject as its whole content, so each commit changes something
      // as long as neighbouring subjects differ. It also means that the last subject appears in
      // the branch's diff, which CompareListsTheNewestFifty has to allow for.
      w.Write(name + ".txt", subject + "\n");
      // The counter runs on across the branches of a test, so commit times rise by one second each
      // and "newest first" has one definite order.
      w.Commit(subject, 1'700'000'000 + ++n_);
    }
    push_.Send(name);
    w.Checkout("main");
  }
  // The search resumes one character after each hit, so overlapping occurrences are counted too.
  static int count(const std::string& body, const std::string& part) {
    int n = 0;
    for (std::size_t at = body.find(part); at != std::string::npos; at = body.find(part, at + 1))
      ++n;
    return n;
  }

  PushSite push_;
  store::Session ann_;
  int n_ = 0;
};

TEST_F(MRPages, CompareCases) {
  branch("one", {"only change"});
  branch("two", {"first", "second"});
  store::Session dev = as("bob", "developer");
  store::Session reader = as("rob", "readonly");
  struct Case {
    std::string name, query;
    const store::Session* who;
    std::vector<std::string> has, lacks;
  };
  // In a comparison "to" is the branch with the new work and "from" the one it is measured
  // against: from=main and to=one leads to source=one and target=main. The link is matched with
  // "&amp;" because it stands inside an HTML attribute. "a%20b" decodes to a name with a blank,
  // and the comparison still works because main is used in its place.
  const Case kCases[] = {
      {"no parameters", "", &dev, {"Choose two different branches"}, {"data-create-mr"}},
      {"a branch with itself",
       "?from=main&to=main",
       &dev,
       {"Choose two different branches"},
       {"data-create-mr"}},
      {"an unsafe to",
       "?from=main&to=-x",
       &dev,
       {"Choose two different branches"},
       {"data-create-mr"}},
      {"a to with dots", "?to=one..two", &dev, {"Choose two different branches"}, {}},
      {"an unsafe from falls back", "?from=a%20b&to=one", &dev, {"only change"}, {}},
      {"one commit proposes its subject",
       "?from=main&to=one",
       &dev,
       {"only change", "data-create-mr", "source=one&amp;target=main"},
       {"Merge one into main"}},
      {"two commits", "?from=main&to=two", &dev, {"first", "second"}, {}},
      {"a reader gets no button",
       "?from=main&to=one",
       &reader,
       {"only change"},
       {"data-create-mr"}},
  };
  // Bad or missing parameters still answer 200, with a hint to choose branches, so the status
  // alone tells nothing and the fragments carry the test.
  for (const auto& c : kCases) {
    auto w = get("/ann/site/-/compare" + c.query, *c.who);
    EXPECT_EQ(w->Code(), 200) << c.name;
    for (const auto& s : c.has) EXPECT_THAT(w->Body(), HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(w->Body(), Not(HasSubstr(s))) << c.name;
  }
  // The title a two-commit comparison proposes reaches the new form.
  auto w = get("/ann/site/-/merge-requests/new?source=two&target=main", dev);
  EXPECT_THAT(w->Body(), HasSubstr("value=\"Merge two into main\""));
}

TEST_F(MRPages, CompareListsTheNewestFifty) {
  std::vector<std::string> subjects;
  // The full stop ends the number, so "commit number 1." can't also match numbers such as 10 or
  // 11.
  for (int i = 1; i <= 60; ++i) subjects.push_back("commit number " + std::to_string(i) + ".");
  branch("long", subjects);
  store::Session dev = as("bob", "developer");
  const std::string body = get("/ann/site/-/compare?from=main&to=long", dev)->Body();
  // The list is cut out between two markers, since the diff further down contains the last subject
  // again and would raise the count to 51. A missing first marker gives npos, the largest value,
  // and fails the assertion.
  const auto from = body.find("comparecommits"), to = body.find("comparechanges");
  ASSERT_LT(from, to);
  const std::string list = body.substr(from, to - from);
  // Of 60 commits the newest 50 are numbers 60 down to 11, so 11 is the last one listed and 10 the
  // first one left out.
  EXPECT_EQ(count(list, "commit number "), 50);
  EXPECT_THAT(list, HasSubstr("commit number 60."));
  EXPECT_THAT(list, HasSubstr("commit number 11."));
  EXPECT_THAT(list, Not(HasSubstr("commit number 10.")));
}

TEST_F(MRPages, NewFormChoicesTemplatesAndRoles) {
  // The templates are pushed to main before feat branches off. A template is chosen by its file
  // name without the ending, and Default is used when the address has no template parameter.
  push_.Commit({{".wendrix/merge_request_templates/Default.md", "default body"},
                {".wendrix/merge_request_templates/Bug.md", "bug body"}});
  push_.Send("main");
  branch("feat", {"feature work"});
  store::Session dev = as("bob", "developer");
  store::Session rep = as("rita", "reporter");
  EXPECT_EQ(get("/ann/site/-/merge-requests/new", rep)->Code(), 403);

  auto w = get("/ann/site/-/merge-requests/new", dev);
  ASSERT_EQ(w->Code(), 200);
  // Without parameters the form preselects the other branch as source and the default branch as
  // target.
  EXPECT_THAT(w->Body(), HasSubstr("<option value=\"feat\" selected>"));
  EXPECT_THAT(w->Body(), HasSubstr("<option value=\"main\" selected>"));
  EXPECT_THAT(w->Body(), HasSubstr(">default body</textarea>"));
  EXPECT_THAT(get("/ann/site/-/merge-requests/new?template=Bug", dev)->Body(),
              HasSubstr(">bug body</textarea>"));
  // A name that is not found changes nothing, and no default steps in.
  EXPECT_THAT(get("/ann/site/-/merge-requests/new?template=Nope", dev)->Body(),
              HasSubstr("name=\"description\" rows=\"8\"></textarea>"));
  // An empty template parameter is not the same as a missing one: it asks for no template, so the
  // default stays out. The last check makes sure that the form was really shown, as a page without
  // it would lack the default text too.
  auto cleared = get("/ann/site/-/merge-requests/new?template=", dev);
  EXPECT_THAT(cleared->Body(), Not(HasSubstr("default body</textarea>")));
  EXPECT_THAT(cleared->Body(), HasSubstr("data-new-mr"));
}

TEST_F(MRPages, NewFormWithOnlyTheDefaultBranch) {
  // Main is the sole branch at this point, so there is no second one to propose, and a developer
  // who may open requests gets the hint in place of the form.
  store::Session dev = as("bob", "developer");
  auto w = get("/ann/site/-/merge-requests/new", dev);
  EXPECT_THAT(w->Body(), HasSubstr("Choose two different branches"));
  EXPECT_THAT(w->Body(), Not(HasSubstr("data-new-mr")));
}

TEST_F(MRPages, Preview) {
  store::Session rob = as("rob", "readonly");
  // The form decodes to "**hi** <script>". The Markdown must become markup, while the tag typed by
  // the user must not come back as one. A role that can merely read is enough for a preview.
  auto w = post("/ann/site/-/markdown", rob, "body=**hi**+%3Cscript%3E");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(w->Body(), HasSubstr("<strong>hi</strong>"));
  EXPECT_THAT(w->Body(), Not(HasSubstr("<script>")));
  // Nobody signed in, even on a public repository: the form token fails.
  ASSERT_TRUE(store::UpdateRepo(push_.site_.Store(), Ctx(), push_.repo_.ID, "", "public"));
  EXPECT_EQ(push_.site_.Do("POST", "/ann/site/-/markdown", {}, "csrf=x&body=a")->Code(), 400);
  // A long body is cut at 20,000 bytes, never inside a character.
  std::string body = std::string(19999, 'a') + "%C3%A9" + std::string(10000, 'b');
  auto cut = post("/ann/site/-/markdown", rob, "body=" + body);
  EXPECT_THAT(cut->Body(), HasSubstr(std::string(19999, 'a')));
  // This works because the answer is just the rendered fragment. Any wrapping markup with a letter
  // b in it would fail the check.
  EXPECT_THAT(cut->Body(), Not(HasSubstr("b")));
  EXPECT_THAT(cut->Body(), Not(HasSubstr("\xC3")));
}

TEST_F(MRPages, PageStatesAndRoles) {
  branch("feat", {"feature work"});
  const store::Session& ann = ann_;
  store::Session dev = as("bob", "developer");
  store::Session nobody = as("nick", "");
  // Public visibility is what lets nick, who has no role, open the page at all. Without it the
  // checks on what an outsider sees would have no page to look at.
  ASSERT_TRUE(store::UpdateRepo(push_.site_.Store(), Ctx(), push_.repo_.ID, "", "public"));
  store::MergeRequest mr = push_.Open("feat");
  // The draft flag blocks the ordinary merge. The owner is therefore offered the force form and
  // not the merge form, and the developer isn't offered the force form.
  ASSERT_TRUE(store::SetDraft(push_.site_.Store(), Ctx(), mr.ID, true));
  const std::string page = "/ann/site/-/merge-requests/" + std::to_string(mr.Number);

  EXPECT_EQ(get("/ann/site/-/merge-requests/99", dev)->Code(), 404);
  // Text that isn't a number is answered like an unknown number, with 404.
  EXPECT_EQ(get("/ann/site/-/merge-requests/x1", dev)->Code(), 404);

  auto owner = get(page, ann);
  ASSERT_EQ(owner->Code(), 200);
  EXPECT_THAT(owner->Body(), HasSubstr("data-mr-state>Open<"));
  EXPECT_THAT(owner->Body(), HasSubstr("id=\"comment-form\""));
  EXPECT_THAT(owner->Body(), HasSubstr("data-force-form"))
      << "a draft blocks; the maintainer may force";
  EXPECT_THAT(owner->Body(), Not(HasSubstr("data-merge-form")));
  EXPECT_THAT(owner->Body(), HasSubstr("1 commit"));

  auto developer = get(page, dev);
  EXPECT_THAT(developer->Body(), Not(HasSubstr("data-force-form")));
  EXPECT_THAT(developer->Body(), Not(HasSubstr("data-close-form")));

  ASSERT_TRUE(post(page + "/notes", ann, "body=first+thought")->Code() == 303);
  auto outsider = get(page, nobody);
  // The comment is visible to the outsider, which shows that the page was served in full. The
  // missing comment form, reply buttons and close form are then a matter of rights.
  EXPECT_THAT(outsider->Body(), HasSubstr("first thought"));
  EXPECT_THAT(outsider->Body(), Not(HasSubstr("id=\"comment-form\"")));
  EXPECT_THAT(outsider->Body(), Not(HasSubstr("data-reply=")));
  EXPECT_THAT(outsider->Body(), Not(HasSubstr("data-close-form")));

  // The close form has no fields besides the token. Success is a redirect, so the page is fetched
  // again to see the new state and the event.
  ASSERT_EQ(post(page + "/close", ann, "")->Code(), 303);
  auto closed = get(page, ann);
  EXPECT_THAT(closed->Body(), HasSubstr("data-mr-state>Closed<"));
  EXPECT_THAT(closed->Body(), HasSubstr("data-reopen-form"));
  EXPECT_THAT(closed->Body(), HasSubstr("closed this merge request"));
}

TEST_F(MRPages, EditsLeaveEventsInOrder) {
  branch("feat", {"feature work"});
  const store::Session& ann = ann_;
  store::MergeRequest mr = push_.Open("feat");
  const std::string page = "/ann/site/-/merge-requests/" + std::to_string(mr.Number);
  // The labels decode to "ui, ,  backend ,,", and the stored text shows the same normalising as in
  // the operation: blank entries are gone and the rest is joined with a comma and a space.
  auto w = post(page, ann, "title=New+title&description=d&labels=ui%2C+%2C++backend+%2C%2C");
  EXPECT_EQ(w->Code(), 303);
  auto got = store::MergeRequestByNumber(push_.site_.Store(), Ctx(), push_.repo_.ID, mr.Number);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Labels, "ui, backend");
  ASSERT_EQ(post(page + "/notes", ann, "body=a+comment")->Code(), 303);
  auto body = get(page, ann)->Body();
  EXPECT_THAT(body, HasSubstr("<span class=\"pill label\" data-label>ui</span>"));
  EXPECT_THAT(body, HasSubstr("<span class=\"pill label\" data-label>backend</span>"));
  // Opened, then the events, then the comment, though all may share one second.
  const auto opened = body.find("data-kind=\"opened\"");
  const auto retitled = body.find("data-kind=\"retitled\"");
  const auto relabeled = body.find("data-kind=\"relabeled\"");
  const auto comment = body.find("data-kind=\"comment\"");
  // Checking the last position is enough. A missing item gives npos, the largest value, so the
  // chain of comparisons below it fails for any earlier item that isn't there.
  ASSERT_NE(comment, std::string::npos);
  EXPECT_LT(opened, retitled);
  EXPECT_LT(retitled, relabeled);
  EXPECT_LT(relabeled, comment);
  EXPECT_THAT(body, HasSubstr("changed the title"));
  EXPECT_THAT(body, HasSubstr("<pre class=\"pushlist\">ui, backend</pre>"));
}

TEST(MRTimeline, SortsByTimeThenRank) {
  const base::Time t0 = base::FromUnix(100), t1 = base::FromUnix(101);
  std::vector<TimelineItem> items;
  auto add = [&](std::string kind, base::Time at, int rank) {
    TimelineItem it;
    it.Kind = std::move(kind);
    it.At = at;
    it.Rank = rank;
    items.push_back(it);
  };
  // Time decides first: closed has rank 2 but comes after the comment of rank 4, which is one
  // second older. Within t0 the ranks 0 to 4 give the order. Closed and reopened tie in both, so
  // they must keep the order in which they were added, and that needs a stable sort.
  add("opened", t0, 0);
  add("closed", t1, 2);
  add("reopened", t1, 2);
  add("comment", t0, 4);
  add("review", t0, 3);
  add("pipeline", t0, 1);
  add("retitled", t0, 2);
  sortTimeline(items);
  std::vector<std::string> kinds;
  for (const auto& it : items) kinds.push_back(it.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"opened", "pipeline", "retitled", "review", "comment",
                                             "closed", "reopened"}));
}

TEST(MRNotes, RepliesAndLineComments) {
  // A single line number serves as both start and end, so a line comment made here covers one
  // line. A path that is left empty makes a general comment.
  auto note = [](std::int64_t id, std::int64_t parent, std::string path, int end) {
    store::Note n;
    n.ID = id;
    n.AuthorID = 1;
    n.Author = "ann";
    n.Body = "note " + std::to_string(id);
    n.ParentID = parent;
    n.FilePath = std::move(path);
    n.LineStart = end;
    n.LineEnd = end;
    return n;
  };
  // 2 answers 1; 3 answers a reply; 4 answers nothing known; 5 and 6 are line comments.
  const std::vector<store::Note> notes = {note(1, 0, "", 0),      note(2, 1, "", 0),
                                          note(3, 2, "", 0),      note(4, 99, "", 0),
                                          note(5, 0, "a.txt", 2), note(6, 0, "a.txt", 9)};
  std::vector<NoteRow> rows = buildNoteRows(notes, i18n::Lang(), NoteRender{});
  // The rows stay a flat list of six, with a reply also hung under its parent. Note 3 answers a
  // reply and note 4 an unknown note, so both have their parent reset to 0 and stand at the top
  // level, where they remain visible.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Replies.size(), 1u);
  EXPECT_EQ(rows[1].ParentID, 1);
  EXPECT_EQ(rows[2].ParentID, 0);
  EXPECT_EQ(rows[3].ParentID, 0);

  CommitDiff diff;
  CommitFile f;
  f.Path = "a.txt";
  // The two numbers are the line in the old and in the new file, with 0 where the line doesn't
  // exist. The deleted and the added line are both number 2 on their own side, which lets the test
  // tell the sides apart.
  f.Lines = {{"ctx", 1, 1, "x", {}}, {"del", 2, 0, "y", {}}, {"add", 0, 2, "z", {}}};
  diff.Files.push_back(f);
  std::vector<NoteRow> loose = stampNotes(&diff, rows, true, false);
  std::vector<std::int64_t> ids;
  for (const auto& r : loose) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4, 6}));
  EXPECT_EQ(diff.Files[0].Lines[2].Notes.size(), 1u);
  EXPECT_TRUE(diff.Files[0].Lines[1].Notes.empty());
  // Without a diff nothing is placed.
  EXPECT_EQ(stampNotes(nullptr, rows, true, false).size(), 5u);
}

TEST_F(MRPages, PushedEvents) {
  branch("feat", {"start"});
  store::MergeRequest mr = push_.Open("feat");
  std::vector<std::string> subjects;
  auto& w = push_.work_;
  // The helper went back to main after pushing, so feat has to be checked out again. Its first
  // push came before the request was opened and left no event on it; the 25 commits go out in one
  // push and make one event.
  w.Checkout("feat");
  for (int i = 1; i <= 25; ++i) {
    w.Write("feat.txt", std::to_string(i));
    w.Commit("pushed " + std::to_string(i) + ".", 1'700'001'000 + i);
  }
  push_.Send("feat");
  // A new branch that an open request already names: one subject.
  w.Branch("later", "feat");
  // The request is opened before its source branch is pushed, so that the push creating the branch
  // finds it waiting.
  store::MergeRequest later = push_.Open("later");
  push_.Send("later");
  w.Checkout("main");

  auto events = store::ListMREvents(push_.site_.Store(), Ctx(), mr.ID);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const std::string body = events->front().Body;
  // Subjects are joined by newlines without a final one, so 19 newlines mean 20 subjects. Of 25
  // pushed commits those are numbers 25 down to 6.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 19);
  EXPECT_THAT(body, HasSubstr("pushed 25."));
  EXPECT_THAT(body, HasSubstr("pushed 6."));
  EXPECT_THAT(body, Not(HasSubstr("pushed 5.")));
  auto fresh = store::ListMREvents(push_.site_.Store(), Ctx(), later.ID);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  // The branch carries all the commits of feat, yet the event names just the newest. A branch that
  // is new to the repository has no earlier head from which to count what was pushed.
  EXPECT_EQ(fresh->front().Body, "pushed 25.");
}

TEST_F(MRPages, MergedWithTheBranchGone) {
  branch("feat", {"feature one", "feature two"});
  branch("sq", {"squashed work"});
  const store::Session& ann = ann_;
  store::MergeRequest plain = push_.Open("feat");
  store::MergeRequest squash = push_.Open("sq");
  ASSERT_TRUE(store::SetMergeOptions(push_.site_.Store(), Ctx(), squash.ID, true, true, ""));
  // The merges run one after the other, so the second request meets a main that has already moved.
  // The branches write to different files, feat.txt and sq.txt, and so don't conflict.
  for (const auto* mr : {&plain, &squash}) {
    auto w = post("/ann/site/-/merge-requests/" + std::to_string(mr->Number) + "/merge", ann,
                  mr == &squash ? "remove_source_branch=1&squash=1" : "remove_source_branch=1");
    ASSERT_EQ(w->Code(), 303);
  }
  // This confirms that the source branch is really gone before the page is read. Otherwise the
  // commit list below could still come from the branch.
  ASSERT_EQ(wendrix::testing::Git({"-C", push_.bare_, "branch", "--list", "feat"}), "");
  auto merged = get("/ann/site/-/merge-requests/" + std::to_string(plain.Number), ann)->Body();
  EXPECT_THAT(merged, HasSubstr("data-mr-state>Merged<"));
  EXPECT_THAT(merged, HasSubstr("Merged by <a href=\"/users/ann\">ann</a>"));
  std::smatch m;
  // The pattern takes the run of hex digits right up to the next tag, so the length check shows
  // that the page prints a commit id of exactly eight digits and not the full one.
  ASSERT_TRUE(std::regex_search(merged, m, std::regex("data-merge-sha>([0-9a-f]+)<")));
  EXPECT_EQ(m[1].length(), 8);
  EXPECT_THAT(merged, HasSubstr("data-copy"));
  EXPECT_THAT(merged, HasSubstr("2 commits"));
  EXPECT_THAT(merged, HasSubstr(">feature one</a>"));

  auto squashed =
      get("/ann/site/-/merge-requests/" + std::to_string(squash.Number) + "?tab=commits", ann)
          ->Body();
  // A squashed request shows the commits it merged, from the head and base recorded then.
  EXPECT_THAT(squashed, HasSubstr("1 commit"));
  // Squashing puts a new commit on main, so the branch's own commit is not part of main's history.
  // The page has to list it all the same.
  EXPECT_THAT(squashed, HasSubstr(">squashed work</a>"));
  EXPECT_EQ(count(squashed, "no commits ahead of the target branch"), 0);
}

TEST_F(MRPages, AMergeClosesTheIssuesItsTextsName) {
  auto& w = push_.work_;
  w.Checkout("main");
  w.Branch("fix", "main");
  w.Checkout("fix");
  w.Write("fix.txt", "x\n");
  // Issue 2 is named in the body of this commit and nowhere else, and issue 1 just in the
  // request's description. Each closing therefore proves that its own text was read, even though
  // the request is merged as a squash.
  w.Commit("Repair it\n\nCloses #2", 1'700'000'500);
  push_.Send("fix");
  w.Checkout("main");
  // Issues are numbered from 1 in the order of creation, which the "#1" and "#2" in the texts rely
  // on. The third is named nowhere and shows that a merge leaves other issues open.
  for (const char* title : {"first", "second", "third"}) {
    store::NewIssue in;
    in.Title = title;
    ASSERT_TRUE(
        store::CreateIssue(push_.site_.Store(), Ctx(), push_.repo_.ID, push_.owner_.ID, in));
  }
  // The request is created through the store, because this test needs a description with a closing
  // phrase in it.
  auto mr = store::CreateMergeRequest(push_.site_.Store(), Ctx(), push_.repo_.ID, push_.owner_.ID,
                                      "Fix", "Fixes #1", "fix", "main");
  ASSERT_TRUE(mr);
  ASSERT_TRUE(store::SetMergeOptions(push_.site_.Store(), Ctx(), mr->ID, false, true, ""));
  ASSERT_EQ(
      post("/ann/site/-/merge-requests/" + std::to_string(mr->Number) + "/merge", ann_, "squash=1")
          ->Code(),
      303);
  auto status = [&](std::int64_t n) {
    return store::IssueByNumber(push_.site_.Store(), Ctx(), push_.repo_.ID, n)->Status;
  };
  EXPECT_EQ(status(1), "closed");
  EXPECT_EQ(status(2), "closed");
  EXPECT_EQ(status(3), "open");
}

}  // namespace
}  // namespace wendrix::server::testing
