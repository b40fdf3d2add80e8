// Merge requests in the real wendrix serve, over branches pushed by the real git client over
// HTTP: opening them from the form as the owner, two developers, a reporter and a visitor;
// descriptions with placeholders; comments of every form as one table; closing; and the board
// with its counts, links, order, rows and badge, in curl and in headless Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "gitsite.h"
#include "http/form.h"
#include "store/ci/pipelines.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "support/browser.h"
#include "support/gitfixture.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each suite gets one running server, one public repository and four users, all held in static
// members that the tests share. Setup pushes a small history of four branches; the tests then send
// forms through post() or open(), read pages through get(), and check the rows behind them with
// stored(). Merge requests pile up over a suite, so a test looks at the numbers it opened itself
// and takes no fixed number for granted. Board builds on the same setup and statics.
class MRBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new GitSite();
    ann_ = site_->User("ann");
    bob_ = site_->User("bob");
    carol_ = site_->User("carol");
    rita_ = site_->User("rita");
    repo_ = site_->Repo(ann_, "web", "public");
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::string>>{
             {"bob", "developer"}, {"carol", "developer"}, {"rita", "reporter"}}) {
      site_->Member(repo_, name, role);
    }
    site_->Start();
    work_ = site_->dir.Sub("work");
    token_ = site_->Token(ann_);
    // The branch is named here because git's own default depends on its configuration, and the
    // rest of the setup checks out and pushes main by name.
    ASSERT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
    CommitFile(*site_, work_, "README.md", "hello\n", "Start");
    ASSERT_TRUE(base::MakeDirs(work_ + "/dir", 0755));
    // The Comments test names this file as dir\b.txt and expects dir/b.txt to be stored, so it has
    // to exist on main under exactly this path.
    CommitFile(*site_, work_, "dir/b.txt", "bee\n", "Add b");
    // Two commits keep the sources of the placeholders apart: the branch name gives issue 42, the
    // older commit gives the subject "Fix the login form", and only the newer one carries the
    // Co-authored-by trailer. OpeningFromTheForm compares the expanded text word for word, so a
    // change here changes that expectation.
    branch("42-fix-login", [] {
      CommitFile(*site_, work_, "login.txt", "v1\n", "Fix the login form");
      CommitFile(*site_, work_, "login.txt", "v2\n",
                 "Explain the fix\n\nBecause it broke.\n\nCo-authored-by: Bea <bea@x.test>");
    });
    branch("feature",
           [] { CommitFile(*site_, work_, "app.txt", "one\ntwo\nthree", "Add the app"); });
    // This branch stays directly ahead of main until AMergeMadeOutsideIsShownMerged fast-forwards
    // main to it. Another commit on main before that would make its --ff-only merge fail.
    branch("outside", [] { CommitFile(*site_, work_, "out.txt", "out\n", "Outside work"); });
    push({"main", "42-fix-login", "feature", "outside"});
  }
  // Board inherits this and its setup fills the same static site_ again, so the site has to be
  // freed at the end of each suite or the next one would leak it.
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // A branch off main with the commits the function makes; main is checked out again after.
  template <class F>
  static void branch(const std::string& name, F commits) {
    // Naming main as the start point makes the new branch independent of what was checked out
    // before. A failed assertion returns from this helper only, so the caller still runs on; its
    // later steps then report failures that follow from the first.
    ASSERT_EQ(site_->Git({"checkout", "-q", "-b", name, "main"}, work_).exit_code, 0);
    commits();
    ASSERT_EQ(site_->Git({"checkout", "-q", "main"}, work_).exit_code, 0);
  }
  // The refs go to the server in one push with ann's token. Waiting for the pushes to be processed
  // matters as much as the push: without it a test could read the board before the server has
  // dealt with the new branches.
  static void push(std::vector<std::string> refs) {
    std::vector<std::string> args = {"push", "-q", site_->URL(repo_, "ann", token_)};
    args.insert(args.end(), refs.begin(), refs.end());
    auto out = site_->Git(args, work_);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    ASSERT_TRUE(site_->PushesProcessed());
  }
  // The path is what follows the board's address: an empty one posts the form that opens a merge
  // request, "/5/close" closes number 5. Tests that want a request without a valid form token call
  // Curl directly instead.
  static CurlAnswer post(const store::User& u, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> form) {
    return PostForm(*site_, u, "/ann/web/-/merge-requests" + path, form);
  }
  // Without extra arguments the request carries no session, so it sees the page as a visitor does;
  // that works because the repository is public.
  static CurlAnswer get(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Curl(site_->URL("/ann/web/-/merge-requests" + path), extra);
  }
  // Headless Chromium with the user's session; null (and a failure) when it cannot start.
  static std::unique_ptr<testing::Browser> signedInBrowser(const store::User& u) {
    auto started = testing::Browser::Start();
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return nullptr;
    }
    // SessionOf gives the cookie as name=value, while the browser helper takes the value alone.
    // Cutting after the first '=' keeps a value that itself contains one: "name=abc=" gives
    // "abc=".
    const std::string cookie = SessionOf(*site_, u).cookie;
    if (!testing::SetSessionCookie(**started, site_->URL("/healthz"),
                                   cookie.substr(cookie.find('=') + 1))) {
      ADD_FAILURE() << "the session cookie was not set";
      return nullptr;
    }
    return std::move(*started);
  }
  static CurlAnswer getAs(const store::User& u, const std::string& path) {
    return get(path, {"-b", SessionOf(*site_, u).cookie});
  }
  // Opens a merge request through the form; its number (0 when that failed).
  static std::int64_t open(const store::User& u,
                           std::vector<std::pair<std::string, std::string>> form) {
    CurlAnswer a = post(u, "", form);
    EXPECT_EQ(a.code, 303) << a.body;
    const std::string to = CurlHeader(a, "Location");
    const std::string prefix = "/ann/web/-/merge-requests/";
    if (!to.starts_with(prefix)) {
      ADD_FAILURE() << "redirected to " << to << ": " << ErrorOf(a);
      return 0;
    }
    // The number is whatever follows the prefix: "/ann/web/-/merge-requests/12" gives 12.
    return std::stoll(to.substr(prefix.size()));
  }
  // Reads the database directly and not through a page. That difference counts where a page view
  // changes the state, as in AMergeMadeOutsideIsShownMerged. A missing row is a failure, and the
  // empty value returned lets the caller's remaining checks run.
  static store::MergeRequest stored(std::int64_t number) {
    auto mr = store::MergeRequestByNumber(*site_->db, Ctx(), repo_.ID, number);
    EXPECT_TRUE(mr) << number;
    return mr ? *mr : store::MergeRequest{};
  }

  // These are static because the suite's setup and teardown run without a test object.
  static GitSite* site_;
  static store::User ann_, bob_, carol_, rita_;
  static store::Repo repo_;
  static std::string work_, token_;
};
GitSite* MRBoard::site_ = nullptr;
store::User MRBoard::ann_, MRBoard::bob_, MRBoard::carol_, MRBoard::rita_;
store::Repo MRBoard::repo_;
std::string MRBoard::work_, MRBoard::token_;

TEST_F(MRBoard, OpeningFromTheForm) {
  // Numbers follow those of the merge requests other tests of this process opened.
  const std::int64_t n0 =
      static_cast<std::int64_t>(store::ListMergeRequests(*site_->db, Ctx(), repo_.ID)
                                    .value_or(std::vector<store::MergeRequest>{})
                                    .size());
  // Numbers in a repository run on without gaps here, so the count of existing requests is also
  // the highest number. With 3 requests already there, nth(1) is 4.
  auto nth = [&](std::int64_t i) { return n0 + i; };
  CurlAnswer first =
      post(bob_, "", {{"source", "feature"}, {"target", "main"}, {"title", "Add the app"}});
  ASSERT_EQ(first.code, 303) << first.body;
  EXPECT_EQ(CurlHeader(first, "Location"), "/ann/web/-/merge-requests/" + std::to_string(nth(1)));
  EXPECT_EQ(NoticeOf(first), "Merge request opened");

  // The description's placeholders are expanded from the branches and their commits; the
  // form's merge options are stored.
  const std::int64_t fix =
      open(carol_, {{"source", "42-fix-login"},
                    {"target", "main"},
                    {"title", "Fix login"},
                    {"description", "%{closes_issue}\n\n%{first_commit}\n\n%{co_authored_by}"},
                    {"remove_source_branch", "1"},
                    {"squash", "1"},
                    {"squash_commit_message", "One commit"}});
  EXPECT_EQ(fix, nth(2));
  store::MergeRequest two = stored(fix);
  // The three placeholders resolve in turn: the 42 at the start of the branch name becomes "Closes
  // #42", the older of the two commits gives its subject, and the trailer of the newer one is
  // copied. The blank lines typed between them stay.
  EXPECT_EQ(two.Description,
            "Closes #42\n\nFix the login form\n\nCo-authored-by: Bea <bea@x.test>");
  EXPECT_TRUE(two.RemoveSourceBranch);
  EXPECT_TRUE(two.Squash);
  EXPECT_EQ(two.SquashMessage, "One commit");
  EXPECT_EQ(two.Author, "carol");

  // This form leaves out both the target and the boxes, so one request checks the default branch
  // and the unticked options together.
  EXPECT_EQ(open(ann_, {{"source", "outside"}, {"title", "Draft work"}, {"draft", "1"}}), nth(3));
  EXPECT_TRUE(stored(nth(3)).Draft);
  EXPECT_FALSE(stored(nth(3)).RemoveSourceBranch) << "an unticked box is off";
  EXPECT_EQ(stored(nth(3)).TargetBranch, "main") << "no target: the default branch";
  // The source need not exist on the server yet; the request is still opened and takes the next
  // number.
  EXPECT_EQ(open(bob_, {{"source", "not-pushed-yet"}, {"target", "main"}, {"title", "Later"}}),
            nth(4));

  // Refusals, each with its answer; none uses up a number.
  CurlAnswer reporter = post(rita_, "", {{"source", "feature"}, {"title", "x"}});
  // Someone without the right to open gets a plain 403 page, unlike the refusals below, which
  // redirect back to the form with an error.
  EXPECT_EQ(reporter.code, 403);
  EXPECT_EQ(base::Trim(reporter.body), "no access");
  // A refusal goes back to the form of the pair, which shows what was typed.
  struct Refusal {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    const char* want;
    const char* pair;
  };
  // The pair shows which branches the server settled on, not what was sent. In the first row
  // "a..b" is replaced by main, which then equals the source, so the complaint is about two equal
  // branches. The last row sends no target and comes back with main filled in.
  const Refusal kRefusals[] = {
      {"an unsafe target is the default branch",
       {{"source", "main"}, {"target", "a..b"}, {"title", "x"}},
       "choose two different branches",
       "source=main&target=main"},
      {"no source",
       {{"target", "main"}, {"title", "x"}},
       "choose two different branches",
       "source=&target=main"},
      {"empty title",
       {{"source", "feature"}, {"title", ""}},
       "a merge request needs a title",
       "source=feature&target=main"},
  };
  for (const auto& c : kRefusals) {
    CurlAnswer a = post(bob_, "", c.form);
    EXPECT_EQ(a.code, 303) << c.name;
    EXPECT_EQ(CurlHeader(a, "Location"), std::string("/ann/web/-/merge-requests/new?") + c.pair)
        << c.name;
    EXPECT_EQ(ErrorOf(a), c.want) << c.name;
  }
  // The last number given out was nth(4). Getting nth(5) after a reporter's attempt and three
  // refusals shows that they used up none. It also shows that a second open request for the same
  // pair of branches is accepted.
  EXPECT_EQ(open(bob_, {{"source", "feature"}, {"title", "Again"}}), nth(5));

  // The board's search finds the expanded description.
  CurlAnswer found = get("?q=closes+%2342");
  // The query decodes to "closes #42", while the stored text begins with a capital, so the search
  // ignores case. The words were never typed into the form; they exist only in the expanded
  // description.
  ASSERT_EQ(found.code, 200);
  EXPECT_THAT(found.body, HasSubstr(">Fix login</a>"));
  EXPECT_THAT(found.body, Not(HasSubstr(">Add the app</a>")));

  // Forms of a merge request that does not exist, or whose number is not one.
  for (const std::string path : {"/abc/notes", "/99/notes", "/1x/close", "/99/close"}) {
    // "/1x" must not be read as number 1, which may well exist. "/99" stands for a well-formed
    // number with nothing behind it, so the tests of this suite have to stay below 99 requests in
    // this repository.
    CurlAnswer a = post(bob_, path, {{"body", "hi"}});
    EXPECT_EQ(a.code, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

// Prepares a comment and a reply to it, then sends the table of forms as bob against the same
// merge request. The stored notes are listed before and after each form, so a refused one is shown
// to store nothing and an accepted one to store exactly one note.
TEST_F(MRBoard, Comments) {
  const std::int64_t n = open(bob_, {{"source", "feature"}, {"title", "To comment on"}});
  const std::string notes = "/" + std::to_string(n) + "/notes";
  CurlAnswer plain = post(rita_, notes, {{"body", "first"}});
  ASSERT_EQ(plain.code, 303);
  EXPECT_EQ(CurlHeader(plain, "Location"), "/ann/web/-/merge-requests/" + std::to_string(n));
  EXPECT_EQ(NoticeOf(plain), "Comment posted");
  const std::int64_t mr_id = stored(n).ID;
  // The test relies on the notes coming oldest first: at(0) is the first comment, at(1) its reply,
  // and back() the one just posted. A failed listing becomes an empty vector.
  auto list = [&] {
    return store::ListNotes(*site_->db, Ctx(), mr_id).value_or(std::vector<store::Note>{});
  };
  const std::int64_t first = list().at(0).ID;
  ASSERT_EQ(post(bob_, notes, {{"body", "reply"}, {"parent", std::to_string(first)}}).code, 303);
  const std::int64_t reply = list().at(1).ID;

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    const char* error;  // The one-shot error; null for a stored comment.
    // The path expected on the stored note; empty for a comment that is not on a file.
    const char* path = "";
    int parent = -1;  // -1: not checked; 0: top-level; 1: a reply to the first comment.
  };
  // Three rows store something other than what was sent. A parent that is no number is dropped and
  // the comment becomes top-level. A comment on lines ignores its parent, so "the last line"
  // expects 0 although it names the first comment. A backslash in the path is stored as a slash.
  // Replies go one level deep: a reply cannot itself be a parent.
  const Case kCases[] = {
      {"plain", {{"body", "plain"}}, nullptr, "", 0},
      {"reply", {{"body", "r"}, {"parent", std::to_string(first)}}, nullptr, "", 1},
      {"reply to a reply",
       {{"body", "r"}, {"parent", std::to_string(reply)}},
       "That comment does not exist"},
      {"a parent that is no number", {{"body", "p"}, {"parent", "abc"}}, nullptr, "", 0},
      {"line 0",
       {{"body", "b"}, {"path", "app.txt"}, {"line_start", "0"}, {"line_end", "1"}},
       "those lines are not in the file"},
      {"reversed",
       {{"body", "b"}, {"path", "app.txt"}, {"line_start", "3"}, {"line_end", "2"}},
       "those lines are not in the file"},
      {"the last line",
       {{"body", "b"},
        {"path", "app.txt"},
        {"line_start", "3"},
        {"line_end", "3"},
        {"parent", std::to_string(first)}},
       nullptr,
       "app.txt",
       0},
      {"one past it",
       {{"body", "b"}, {"path", "app.txt"}, {"line_start", "4"}, {"line_end", "4"}},
       "those lines are not in the file"},
      {"an absolute path",
       {{"body", "b"}, {"path", "/x"}, {"line_start", "1"}, {"line_end", "1"}},
       "that file is not available"},
      {"two dots",
       {{"body", "b"}, {"path", ".."}, {"line_start", "1"}, {"line_end", "1"}},
       "that file is not available"},
      {"a backslash",
       {{"body", "b"}, {"path", "dir\\b.txt"}, {"line_start", "1"}, {"line_end", "1"}},
       nullptr,
       "dir/b.txt",
       0},
      {"a missing file",
       {{"body", "b"}, {"path", "nope.txt"}, {"line_start", "1"}, {"line_end", "1"}},
       "that file is not available"},
      {"an empty body", {{"body", " \n "}}, "a comment is empty"},
  };
  for (const auto& c : kCases) {
    const std::size_t before = list().size();
    CurlAnswer a = post(bob_, notes, c.form);
    EXPECT_EQ(a.code, 303) << c.name;
    // An accepted form has to leave no error, so the null in the table is compared as an empty
    // string.
    EXPECT_EQ(ErrorOf(a), c.error ? c.error : "") << c.name;
    const std::vector<store::Note> after = list();
    if (c.error) {
      EXPECT_EQ(after.size(), before) << c.name;
      continue;
    }
    // Fatal on purpose: without a new note, back() would be an older comment, or nothing at all,
    // and the checks below would judge the wrong one.
    ASSERT_EQ(after.size(), before + 1) << c.name;
    EXPECT_EQ(after.back().FilePath, c.path) << c.name;
    if (c.parent >= 0) {
      // The table cannot know the ids, so 1 stands for the id of the first comment and 0 for no
      // parent.
      EXPECT_EQ(after.back().ParentID, c.parent ? first : 0) << c.name;
    }
  }

  // A visitor posts nothing; a closed merge request still takes comments.
  CurlAnswer visitor =
      Curl(site_->URL("/ann/web/-/merge-requests" + notes), {"--data", "body=hi&csrf=x"});
  // The --data option makes curl send a POST. With no session and a made-up token the request is
  // turned down as a bad one before the rights of the visitor matter.
  EXPECT_EQ(visitor.code, 400);
  ASSERT_EQ(post(bob_, "/" + std::to_string(n) + "/close", {}).code, 303);
  CurlAnswer closed = post(rita_, notes, {{"body", "after closing"}});
  EXPECT_EQ(NoticeOf(closed), "Comment posted");
  EXPECT_EQ(list().back().Body, "after closing");
}

// The order of the attempts carries the test: first another developer, then the author without a
// form token, then a look that the request is still open, and only then the author's real close.
TEST_F(MRBoard, Closing) {
  const std::int64_t n = open(bob_, {{"source", "feature"}, {"title", "To close"}});
  const std::string close = "/" + std::to_string(n) + "/close";
  CurlAnswer other = post(carol_, close, {});
  EXPECT_EQ(other.code, 403);
  EXPECT_EQ(base::Trim(other.body), "no access");
  // Curl is called directly to leave the form token out. The session is bob's own and he may close
  // this request, so the 400 can only come from the missing token.
  CurlAnswer no_token = Curl(site_->URL("/ann/web/-/merge-requests" + close),
                             {"-b", SessionOf(*site_, bob_).cookie, "--data", "x=1"});
  EXPECT_EQ(no_token.code, 400);
  EXPECT_EQ(stored(n).Status, store::MRStatus::kOpen);
  CurlAnswer author = post(bob_, close, {});
  EXPECT_EQ(author.code, 303);
  EXPECT_EQ(CurlHeader(author, "Location"), "/ann/web/-/merge-requests/" + std::to_string(n));
  EXPECT_EQ(NoticeOf(author), "Closed");
  EXPECT_EQ(stored(n).Status, store::MRStatus::kClosed);
  CurlAnswer twice = post(bob_, close, {});
  // A request that is already closed answers like one that does not exist, so a doubled click
  // changes nothing.
  EXPECT_EQ(twice.code, 404);
  EXPECT_EQ(twice.body, "404 page not found\n");
}

// The board over a repository of its own, whose merge requests are made in the store with
// chosen times: five whose titles say "fix" (three open, two closed) and two others.
class Board : public MRBoard {
 protected:
  // MRBoard's setup has to run first, since it makes the server and the users that everything
  // below needs. The order of the mk calls fixes the numbers !1 to !7, which the tests compare
  // literally; a new request belongs at the end, and the expected counts change with it.
  static void SetUpTestSuite() {
    MRBoard::SetUpTestSuite();
    auto mk = [](const std::string& title, const std::string& source, std::int64_t at,
                 store::MRStatus status) {
      auto mr = store::CreateMergeRequest(*site_->db, Ctx(), repo2_.ID, bob_.ID, title, "", source,
                                          "main");
      EXPECT_TRUE(mr);
      EXPECT_TRUE(store::SetMergeRequestStatus(*site_->db, Ctx(), mr->ID, status));
      const std::string t = base::FormatRFC3339(base::FromUnix(1'700'000'000 + at));
      // The times are written straight into the table, and last, so that they replace whatever
      // creating the request and setting its status stored there. Both columns get the same time,
      // so sorting by creation and by update gives the same order. An offset of 100 means
      // 1,700,000,100 seconds.
      EXPECT_TRUE(site_->db->Exec(Ctx(),
                                  "UPDATE merge_requests SET created_at = ?, updated_at = ? "
                                  "WHERE id = ?",
                                  {t, t, mr->ID}));
      return *mr;
    };
    repo2_ = site_->Repo(ann_, "board", "public");
    site_->Member(repo2_, "bob", "developer");
    site_->Member(repo2_, "rita", "reporter");
    using S = store::MRStatus;
    // The titles mix "Fix", "fix" and "FIX" so that a search for fix has to ignore case. It
    // matches 3 open, 0 merged and 2 closed requests, 5 in all; without a search the counts are 4,
    // 1, 2 and 7.
    mk("Fix one", "a", 100, S::kOpen);            // !1
    mk("Fix two", "b", 100, S::kOpen);            // !2, the same instant as !1
    mk("Fix three", "c", 300, S::kOpen);          // !3
    mk("fix closed", "d", 400, S::kClosed);       // !4
    mk("FIX closed too", "e", 500, S::kClosed);   // !5
    mk("Other", "f", 600, S::kMerged);            // !6
    // The highest number has the earliest time, so an order by number and an order by time give
    // different results: newest first puts !7 last.
    open_ = mk("Other open", "g", 50, S::kOpen);  // !7
    // Comments and a pipeline on an open one and a closed one.
    for (std::int64_t number : {7, 4}) {
      // Both requests get the same two comments and a pipeline each. Rows can then show that the
      // closed one lacks these marks because of its status and not because there was nothing to
      // show.
      auto mr = store::MergeRequestByNumber(*site_->db, Ctx(), repo2_.ID, number);
      EXPECT_TRUE(store::AddNote(*site_->db, Ctx(), repo2_.ID, mr->ID, bob_.ID, "n1"));
      EXPECT_TRUE(store::AddNote(*site_->db, Ctx(), repo2_.ID, mr->ID, bob_.ID, "n2"));
      auto pipe = store::CreatePipeline(*site_->db, Ctx(), repo2_.ID, std::string(40, 'a'),
                                        "refs/heads/g", "merge_request_event", "bob", "t", {});
      EXPECT_TRUE(pipe);
      EXPECT_TRUE(store::AttachPipelineMR(*site_->db, Ctx(), *pipe, mr->ID));
      // Only the pipeline of !7 is kept, as its row is the one whose link Rows checks.
      if (number == 7) pipe_ = *pipe;
    }
  }
  static CurlAnswer board(const std::string& query, const std::string& cookie = "") {
    std::vector<std::string> extra;
    // An empty cookie means a visitor; the -b option is then left out altogether.
    if (!cookie.empty()) extra = {"-b", cookie};
    return Curl(site_->URL("/ann/board/-/merge-requests" + query), extra);
  }
  // The refs of the rows in display order ("!3 !2 !1").
  static std::string refs(const std::string& body) {
    std::string out;
    // The expression is a named variable because the iterator keeps a pointer to it while it walks
    // the page. The group takes the bang along with the digits, so the result reads "!3 !2".
    std::regex re("class=\"flowref\">(![0-9]+)<");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it) {
      if (!out.empty()) out += ' ';
      out += (*it)[1];
    }
    return out;
  }
  // The numbers come in the order of the tabs on the page: open, merged, closed, all. "4 1 2 7"
  // thus means 4 open and 7 in total.
  static std::string counts(const std::string& body) {
    std::string out;
    std::regex re("class=\"flowcount\">([0-9]+)<");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it) {
      if (!out.empty()) out += ' ';
      out += (*it)[1];
    }
    return out;
  }

  static store::Repo repo2_;
  static store::MergeRequest open_;
  static std::int64_t pipe_;
};
store::Repo Board::repo2_;
store::MergeRequest Board::open_;
std::int64_t Board::pipe_ = 0;

// The four counts must be the same whichever tab is chosen, as only the search narrows them. The
// link of the chosen tab is the one marked as current, and it carries the search along; its
// ampersand is escaped because the check runs on the raw page.
TEST_F(Board, CountsFollowTheSearchNotTheTab) {
  for (const std::string state : {"open", "merged", "closed", "all"}) {
    CurlAnswer a = board("?q=fix&state=" + state);
    ASSERT_EQ(a.code, 200) << state;
    EXPECT_EQ(counts(a.body), "3 0 2 5") << state;
    EXPECT_THAT(a.body, HasSubstr("href=\"/ann/board/-/merge-requests?q=fix&amp;state=" + state +
                                  "\" class=\"on\" aria-current=\"page\""))
        << state;
  }
  EXPECT_EQ(counts(board("").body), "4 1 2 7");
}

// Covers what the board does when parts of the address are absent, unusual or unknown. Values
// equal to the default are left out of some links, so the expected addresses differ between the
// two directions.
TEST_F(Board, LinksOrderAndFallbacks) {
  CurlAnswer plain = board("");
  for (const std::string state : {"open", "merged", "closed", "all"}) {
    EXPECT_THAT(plain.body, HasSubstr("href=\"/ann/board/-/merge-requests?state=" + state + "\""));
  }
  EXPECT_THAT(plain.body, HasSubstr("class=\"button flowdir\" href=\"/ann/board/-/merge-requests?"
                                    "dir=asc&amp;state=open\" aria-label=\"Oldest first\">↓"));
  // Newest first by time: 300, then the two at 100, then 50. The tie between !1 and !2 goes to the
  // higher number.
  EXPECT_EQ(refs(plain.body), "!3 !2 !1 !7");
  CurlAnswer asc = board("?dir=asc&sort=updated&q=+fix+");
  // The direction turns the tie round as well: !1 comes before !2, then !3 at 300. The plus signs
  // are spaces around the word, and the links below carry the trimmed "q=fix". Their address has
  // no dir, because newest first is the default.
  EXPECT_EQ(refs(asc.body), "!1 !2 !3");
  EXPECT_THAT(asc.body, HasSubstr("href=\"/ann/board/-/merge-requests?q=fix&amp;sort=updated&amp;"
                                  "state=open\" aria-label=\"Newest first\">↑"));
  EXPECT_THAT(asc.body, HasSubstr("<option value=\"updated\" selected>"));
  // States are matched exactly; anything else falls back to the open ones instead of failing.
  EXPECT_EQ(refs(board("?state=MERGED").body), "!3 !2 !1 !7") << "a state in other letters";
  EXPECT_EQ(refs(board("?state=merged").body), "!6");
  // %21 is the bang, so the query is "!2". It finds the request with that number, not a title
  // containing the text.
  EXPECT_EQ(refs(board("?q=%212").body), "!2") << "a bang before the number";
}

TEST_F(Board, Rows) {
  CurlAnswer all = board("?state=all");
  ASSERT_EQ(all.code, 200);
  // The open row with comments, target and pipeline badge.
  const std::string open_row = all.body.substr(all.body.find(">Other open</a>"));
  // Cutting at the end of the list item keeps a match in a later row from satisfying the checks.
  // The piece starts at the title link, so markup before it is not covered. If the title is
  // missing, substr throws and the test fails.
  const std::string row7 = open_row.substr(0, open_row.find("</li>"));
  EXPECT_THAT(row7, HasSubstr("href=\"/ann/board/-/pipelines/" + std::to_string(pipe_) + "\""));
  EXPECT_THAT(row7, HasSubstr("class=\"flowpipe status "));
  EXPECT_THAT(row7, HasSubstr("aria-label=\"2 comments\""));
  EXPECT_THAT(row7, HasSubstr("<span class=\"flowtarget\">main</span>"));
  EXPECT_THAT(row7, HasSubstr("by <a href=\"/users/bob\">bob</a>"));
  EXPECT_THAT(row7, HasSubstr("<span class=\"flowbadge open\">Open</span>"));
  // The closed one with the same has none of them.
  const std::string closed_row = all.body.substr(all.body.find(">fix closed</a>"));
  const std::string row4 = closed_row.substr(0, closed_row.find("</li>"));
  EXPECT_THAT(row4, Not(HasSubstr("flowpipe")));
  EXPECT_THAT(row4, Not(HasSubstr("flowcomments")));
  EXPECT_THAT(row4, Not(HasSubstr("flowtarget")));
  EXPECT_THAT(row4, HasSubstr("<span class=\"flowbadge closed\">Closed</span>"));
  // The whole page can be searched here, since !6 is the only merged request.
  EXPECT_THAT(all.body, HasSubstr("<span class=\"flowbadge merged\">Merged</span>"));
}

// The link is shown to the owner and a developer and hidden from a reporter and a visitor. The
// visitor still gets the page itself, as the repository is public.
TEST_F(Board, NewButtonForDevelopersOnly) {
  const std::string button = "href=\"/ann/board/-/merge-requests/new\"";
  EXPECT_THAT(board("", SessionOf(*site_, bob_).cookie).body, HasSubstr(button));
  EXPECT_THAT(board("", SessionOf(*site_, ann_).cookie).body, HasSubstr(button));
  EXPECT_THAT(board("", SessionOf(*site_, rita_).cookie).body, Not(HasSubstr(button)));
  EXPECT_THAT(board("").body, Not(HasSubstr(button)));
}

// A merge made with the git client before anyone opened its merge request shows as merged on
// the next look at the board, and the source branch stays although the request asks for its
// removal: a page view deletes no branch.
TEST_F(MRBoard, AMergeMadeOutsideIsShownMerged) {
  // The merge is pushed before the request is opened, so the push cannot be what marks it; that is
  // left to the view of the board. Main moves forward for the tests that run after this one.
  ASSERT_EQ(site_->Git({"merge", "-q", "--ff-only", "outside"}, work_).exit_code, 0);
  push({"main"});
  const std::int64_t n = open(
      bob_, {{"source", "outside"}, {"title", "Merged by hand"}, {"remove_source_branch", "1"}});
  EXPECT_EQ(stored(n).Status, store::MRStatus::kOpen) << "nothing looked yet";
  // This view both finds the merge and already lists the request under merged, so no second load
  // is needed.
  CurlAnswer merged = get("?state=merged");
  ASSERT_EQ(merged.code, 200);
  EXPECT_THAT(merged.body, HasSubstr(">Merged by hand</a>"));
  EXPECT_EQ(stored(n).Status, store::MRStatus::kMerged);
  // Rev gives an empty string for a branch that is gone.
  EXPECT_NE(site_->Rev(repo_, "refs/heads/outside"), "");
}

// A task list looks the same in an open merge request's description as in an issue's: a small
// box on the line of its text, at both widths.
TEST_F(MRBoard, TaskListsLookAsOnIssues) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  const store::Repo tasks = site_->Repo(ann_, "tasks", "public");
  site_->Member(tasks, "bob", "developer");
  // The same working copy is pushed to a second repository, with main and feature only. Ann's
  // token works for it because she owns both.
  auto pushed =
      site_->Git({"push", "-q", site_->URL(tasks, "ann", token_), "main", "feature"}, work_);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  ASSERT_TRUE(site_->PushesProcessed());
  // One open and one ticked item, so both looks of the box are compared. The same text goes into
  // the merge request and the issue.
  const std::string list =
      "Before merging:\n\n- [ ] review the new app file with care\n"
      "- [x] run the tests\n";
  auto mr = store::CreateMergeRequest(*site_->db, Ctx(), tasks.ID, bob_.ID, "Add the app", list,
                                      "feature", "main");
  ASSERT_TRUE(mr) << mr.error().Text();
  store::NewIssue in;
  in.Title = "Ship the app";
  in.Description = list;
  auto issue = store::CreateIssue(*site_->db, Ctx(), tasks.ID, bob_.ID, in);
  ASSERT_TRUE(issue) << issue.error().Text();

  auto browser = signedInBrowser(bob_);
  ASSERT_TRUE(browser);
  testing::Browser& b = *browser;
  // Each box: its size, its background, and whether its item holds one line (the box beside
  // the text, not above it).
  const std::string measure = R"((function () {
    return Array.from(document.querySelectorAll('ul.tasks > li')).map(function (li) {
      var box = li.querySelector('.taskbox, .tasktick');
      if (!box) return 'no box';
      var r = box.getBoundingClientRect(), s = getComputedStyle(box);
      var line = parseFloat(getComputedStyle(li).lineHeight) || 1.6 * parseFloat(getComputedStyle(li).fontSize);
      return Math.round(r.width) + 'x' + Math.round(r.height) + ' ' + s.backgroundColor + ' ' +
             (li.getBoundingClientRect().height < 1.5 * line ? 'one line' : 'wrapped');
    }).join('; ');
  })())";
  // Each page gives one string with an entry for each item, such as its box size, colour and "one
  // line". An item counts as one line below 1.5 line heights. When the line height is not a number
  // the script takes 1.6 times the font size: 16px text gives 25.6px and a limit of 38.4px, so a
  // box on a line above its text would go over it.
  for (int width : {1400, 700}) {
    ASSERT_TRUE(b.SetViewport(width, 900));
    std::string seen[2];
    const std::string pages[2] = {"/ann/tasks/-/merge-requests/" + std::to_string(mr->Number),
                                  "/ann/tasks/-/issues/" + std::to_string(issue->Number)};
    for (int i = 0; i < 2; ++i) {
      auto problems = b.Load(site_->URL(pages[i]));
      ASSERT_TRUE(problems) << problems.error().Text();
      EXPECT_THAT(*problems, ::testing::IsEmpty()) << pages[i];
      ASSERT_TRUE(b.SetViewport(width, 900));
      auto got = b.Eval(measure);
      ASSERT_TRUE(got) << got.error().Text();
      seen[i] = *got;
    }
    // The issue page is the reference and is checked by itself first. Comparing the two strings
    // alone would also pass if both pages were wrong in the same way.
    EXPECT_THAT(seen[1], HasSubstr("one line")) << "issue at " << width;
    EXPECT_THAT(seen[1], Not(HasSubstr("wrapped"))) << "issue at " << width;
    EXPECT_EQ(seen[0], seen[1]) << "merge request against issue at " << width;
  }
}

// Choosing an issue template reloads the form with the template's text and keeps what was typed
// into the other fields, whether the choice is sent by the select or by its Apply button.
TEST_F(MRBoard, ApplyingATemplateKeepsTheTypedFields) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  const store::Repo repo = site_->Repo(ann_, "forms", "public");
  site_->Member(repo, "bob", "developer");
  // A separate repository, so that the template files do not appear in the working copy the other
  // tests push from.
  testing::RepoBuilder work(site_->dir.Sub("forms-work"));
  work.Write(".wendrix/issue_templates/Bug.md", "## What broke\n");
  work.Write(".wendrix/issue_templates/Idea.md", "## What could be\n");
  work.Commit("issue templates", 1700000000);
  auto pushed = site_->Git({"push", "-q", site_->URL(repo, "ann", token_), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  ASSERT_TRUE(site_->PushesProcessed());

  auto browser = signedInBrowser(bob_);
  ASSERT_TRUE(browser);
  testing::Browser& b = *browser;
  // Runs a script in the page and returns its result as JSON text, which is why expected strings
  // carry their own quotes and an escaped newline. A failure is recorded with the script and gives
  // an empty string, so the test goes on.
  auto eval = [&](const std::string& js) {
    auto v = b.Eval(js);
    EXPECT_TRUE(v) << js << ": " << (v ? "" : v.error().Text());
    return v ? *v : std::string();
  };
  // Reads title, confidential box and description in one go as "title|true|text", so one
  // comparison shows what survived a reload.
  auto typed = [&] {
    return eval(
        "[document.querySelector('form.issueform input[name=title]').value,"
        " document.querySelector('form.issueform input[name=confidential]').checked,"
        " document.querySelector('form.issueform textarea[name=description]').value].join('|')");
  };
  auto problems = b.Load(site_->URL("/ann/forms/-/issues/new"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, ::testing::IsEmpty());
  eval(
      "document.querySelector('form.issueform input[name=title]').value = 'Door & hinge squeak';"
      "document.querySelector('form.issueform input[name=confidential]').checked = true; true");

  // The select sends its form as soon as it changes.
  eval(
      "var s = document.querySelector('form.tplpick select[name=template]'); s.value = 'Bug';"
      "s.dispatchEvent(new Event('change')); true");
  // The select starts the page load itself and nothing here waits for it, so the address is polled
  // for up to 20 seconds. The script answers with an empty string until the page is complete. An
  // evaluation that fails is simply tried again, as the page may be changing under it.
  std::string where;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline && where.find("Bug") == std::string::npos;) {
    auto loc = b.Eval("document.readyState === 'complete' ? location.search : ''");
    if (loc) where = *loc;
  }
  EXPECT_THAT(where, HasSubstr("template=Bug"));
  // The fields travel in the address, where the form token must not appear.
  EXPECT_THAT(where, Not(HasSubstr("csrf")));
  // The ampersand in the title is the hard part: unless it is encoded, it would end the title's
  // value in the address and leave only "Door ".
  EXPECT_EQ(typed(), "\"Door & hinge squeak|true|## What broke\\n\"");

  // The Apply button does the same, with what was typed since.
  eval(
      "document.querySelector('form.issueform input[name=title]').value = 'Door squeaks';"
      "document.querySelector('form.tplpick select[name=template]').value = 'Idea'; true");
  // Setting the select from a script fires no change event, so this click is what sends the form.
  auto applied = b.Click("form.tplpick button[type=submit]");
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_THAT(*applied, ::testing::IsEmpty());
  // The confidential box was ticked only once, before the first reload, so it has now been carried
  // through two.
  EXPECT_EQ(typed(), "\"Door squeaks|true|## What could be\\n\"");
}

TEST_F(Board, InTheBrowser) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  auto browser = signedInBrowser(bob_);
  ASSERT_TRUE(browser);
  testing::Browser& b = *browser;
  auto problems = b.Load(site_->URL("/ann/board/-/merge-requests?q=fix"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, ::testing::IsEmpty());
  // Choosing another sort reloads the board with it, keeping the search.
  ASSERT_TRUE(
      b.Eval("var s = document.querySelector('select[name=sort]'); s.value = 'updated';"
             "s.dispatchEvent(new Event('change')); true"));
  // As the reload is started by the page, the address is polled until it is complete and has the
  // new sort. After 20 seconds without it the string stays empty and the next check fails.
  std::string where;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    auto loc = b.Eval("document.readyState === 'complete' ? location.search : ''");
    if (loc && loc->find("sort=updated") != std::string::npos) {
      where = *loc;
      break;
    }
  }
  EXPECT_THAT(where, HasSubstr("q=fix"));
  // The load was not made through Load, so the problems of the new page have to be asked for
  // separately.
  auto after = b.Problems();
  ASSERT_TRUE(after);
  EXPECT_THAT(*after, ::testing::IsEmpty());
  auto selected = b.Eval("document.querySelector('select[name=sort]').value");
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, "\"updated\"");
  const std::string dir = ::testing::TempDir();
  for (int w : {1400, 700}) {
    const std::string file = dir + "/mrs-" + std::to_string(w) + ".png";
    auto shot =
        testing::Screenshot(site_->URL("/ann/board/-/merge-requests?state=all"), file, w, 900);
    ASSERT_TRUE(shot) << shot.error().Text();
    // The first four bytes of a PNG file are 0x89 and the letters PNG. A missing file is read as
    // empty and fails the same check.
    EXPECT_TRUE(base::ReadFile(file).value_or("").starts_with("\x89PNG"));
  }
}

}  // namespace
}  // namespace wendrix::e2e
