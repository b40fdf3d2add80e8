// The commit list and page, the branch and tag forms and the archives in the real wendrix
// serve, over repositories made by real pushes: forms sent with a session cookie and its form
// token, the operations' access rights and name rules as a table, archives listed with unzip
// and tar, and a repository in the SHA-256 object format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "gitrepo/bare.h"
#include "gitsite.h"
#include "http/form.h"
#include "i18n/i18n.h"
#include "store/merge_requests.h"
#include "store/patterns.h"
#include "store/users.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The one-shot cookie of that name in the answer, unescaped; "" when it was not set.
std::string flashCookie(const CurlAnswer& a, const std::string& name) {
  // A cookie the server clears arrives as an empty value; such lines are passed over so that a
  // filled cookie of the same name further down is still found.
  for (const std::string& line : base::Split(a.headers, "\r\n")) {
    // Header names have no fixed case, so the comparison is made in lower case while the value is
    // cut from the untouched line.
    if (!base::ToLower(line).starts_with("set-cookie:")) continue;
    // 11 is the length of "set-cookie:". For "Set-Cookie: wendrix_notice=Tag%20created; Path=/"
    // the steps leave "wendrix_notice=Tag%20created; Path=/", then "Tag%20created; Path=/", then
    // "Tag%20created", which unescapes to "Tag created".
    std::string v = base::Trim(line.substr(11));
    if (!v.starts_with(name + "=")) continue;
    v = v.substr(name.size() + 1);
    v = v.substr(0, v.find(';'));
    if (v.empty()) continue;
    // When the value is not valid escaping the raw text is returned, so a failing comparison still
    // shows what the server sent.
    return http::QueryUnescape(v).value_or(v);
  }
  return "";
}

// One server, database and working clone shared by all tests of the suite. Branches, tags and
// patterns a test makes stay for the tests after it, so each test uses names of its own, and none
// may move main or remove feature/login or release/1. The leading colons in ::testing matter:
// plain testing:: in this namespace finds the project's own helpers before GoogleTest's.
class RefPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new GitSite();
    ann_ = site_->User("ann");
    dev_ = site_->User("dev");
    rep_ = site_->User("rep");
    // The repository is public, so the tests can read its pages without a session. Ann owns it and
    // acts as the maintainer; dev and rep get their lower roles just below.
    repo_ = site_->Repo(ann_, "web", "public");
    site_->Member(repo_, "dev", "developer");
    site_->Member(repo_, "rep", "reporter");
    // Both patterns are in place before the first push. They decide the 403 rows further down:
    // release/2 and v1 are refused to dev and granted to ann.
    ASSERT_TRUE(store::AddProtected(*site_->db, Ctx(), repo_.ID, "release/*"));
    ASSERT_TRUE(store::AddProtectedTag(*site_->db, Ctx(), repo_.ID, "v*"));
    site_->Start();
    work_ = site_->dir.Sub("work");
    ASSERT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
    // 25 commits on main, the fifth and the twentieth with "Fix" in their subject.
    for (int i = 1; i <= 25; ++i) {
      // The content differs at each turn, because git refuses a commit without changes. Each
      // commit therefore touches exactly n.txt, which the commit page test relies on.
      put("n.txt", std::to_string(i) + "\n");
      std::string msg =
          i == 5 || i == 20 ? "Fix the thing " + std::to_string(i) : "commit " + std::to_string(i);
      ASSERT_EQ(site_->Git({"add", "-A"}, work_).exit_code, 0);
      ASSERT_EQ(site_->Git({"commit", "-q", "-m", msg}, work_).exit_code, 0);
    }
    // Pushes go over HTTP as ann with this token, since she may also push the protected release/1.
    token_ = site_->Token(ann_);
    // Main goes up alone and first; the two branches made next point at the same commit, number
    // 25, so pushing them adds no commits to the list.
    push({"main"});
    ASSERT_EQ(site_->Git({"branch", "feature/login"}, work_).exit_code, 0);
    ASSERT_EQ(site_->Git({"branch", "release/1"}, work_).exit_code, 0);
    push({"feature/login", "release/1"});
  }
  static void TearDownTestSuite() {
    // The tests have finished with the shared site by now; nulling the pointer keeps a stale
    // address from being used if the suite is set up again.
    delete site_;
    site_ = nullptr;
  }

  // Writes a file in the working clone, making its parent directories first. The assertions here,
  // as in push, end only the helper: the failure is recorded but the calling test runs on.
  static void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(
        base::MakeDirs(std::filesystem::path(work_ + "/" + name).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(work_ + "/" + name, content, 0644));
  }
  // Pushes by URL, so the clone needs no configured remote. There is no force option: a branch
  // that already exists on the server must fast-forward or the push fails.
  static void push(std::vector<std::string> refs) {
    std::vector<std::string> args = {"push", "-q", site_->URL(repo_, "ann", token_)};
    args.insert(args.end(), refs.begin(), refs.end());
    ASSERT_EQ(site_->Git(args, work_).exit_code, 0);
  }

  // A session for the user; the cookie argument and the form token.
  static std::pair<std::string, std::string> session(const store::User& u) {
    WebSession w = SessionOf(*site_, u);
    // The cookie comes as name=value, the form curl's -b option takes directly; the browser tests
    // cut it at the first '=' because they need the value alone.
    return {w.cookie, w.csrf};
  }
  // Sends the form as that user, with the session's cookie and token. Redirects are not followed,
  // so callers see the 303 itself with its location and one-shot cookies.
  static CurlAnswer post(const store::User& u, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> form) {
    return PostForm(*site_, u, path, form);
  }
  // Without extra arguments this is an anonymous visitor; pass {"-b", cookie} to read a page as a
  // signed-in user.
  static CurlAnswer get(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Curl(site_->URL(path), extra);
  }
  // The path of the repository, "/ann/web". Sharing its name with the base namespace does no harm:
  // a name before :: is looked up among namespaces and types only, so base::Split still works
  // inside the class.
  static std::string base() { return "/" + repo_.FullPath(); }

  static GitSite* site_;
  static store::User ann_, dev_, rep_;
  static store::Repo repo_;
  static std::string work_, token_;
};
GitSite* RefPages::site_ = nullptr;
store::User RefPages::ann_, RefPages::dev_, RefPages::rep_;
store::Repo RefPages::repo_;
std::string RefPages::work_, RefPages::token_;

TEST_F(RefPages, CommitListPagesAndSearch) {
  // The page size is 20: of 25 commits, newest first, page one holds 25 down to 6 and page two 5
  // down to 1. The expectations sit on both sides of that border.
  CurlAnswer p1 = get(base() + "/-/commits");
  ASSERT_EQ(p1.code, 200) << p1.body;
  EXPECT_THAT(p1.body, HasSubstr("commit 25"));
  // The '<' that follows the subject ends the match, so a number cannot match as the start of a
  // longer one: "commit 1<" does not match "commit 10<".
  EXPECT_THAT(p1.body, HasSubstr("commit 6<"));
  EXPECT_THAT(p1.body, Not(HasSubstr("Fix the thing 5<")));
  // The link names the branch although the request did not, and its ampersand is escaped as HTML
  // requires.
  EXPECT_THAT(p1.body, HasSubstr("href=\"/ann/web/-/commits?page=2&amp;rev=main\""));
  EXPECT_THAT(p1.body, Not(HasSubstr("rel=\"prev\"")));

  CurlAnswer p2 = get(base() + "/-/commits?page=2");
  ASSERT_EQ(p2.code, 200);
  EXPECT_THAT(p2.body, HasSubstr("Fix the thing 5<"));
  EXPECT_THAT(p2.body, HasSubstr("commit 1<"));
  EXPECT_THAT(p2.body, HasSubstr("rel=\"prev\""));
  EXPECT_THAT(p2.body, Not(HasSubstr("rel=\"next\"")));

  // Beyond the last page: empty, saying so, with the way back to the first page; never that
  // the repository has no commits.
  CurlAnswer far = get(base() + "/-/commits?page=5000");
  ASSERT_EQ(far.code, 200);
  EXPECT_THAT(far.body, HasSubstr("This page lies past the end of the list. <a "
                                  "href=\"/ann/web/-/commits?rev=main\">Go to the first page</a>"));
  EXPECT_THAT(far.body, Not(HasSubstr("No commits yet")));

  // The plus signs are encoded spaces, so the search text is " Fix ". The box must come back
  // holding "Fix", which shows that the text is trimmed before use.
  CurlAnswer found = get(base() + "/-/commits?q=+Fix+");
  ASSERT_EQ(found.code, 200);
  EXPECT_THAT(found.body, HasSubstr("Fix the thing 20"));
  EXPECT_THAT(found.body, HasSubstr("Fix the thing 5<"));
  EXPECT_THAT(found.body, Not(HasSubstr("commit 7<")));
  EXPECT_THAT(found.body, HasSubstr("value=\"Fix\""));

  std::string sha = site_->Rev(repo_, "refs/heads/main");
  // The search does not look at commit ids: even ten digits of an existing commit find nothing.
  CurlAnswer bySha = get(base() + "/-/commits?q=" + sha.substr(0, 10));
  EXPECT_THAT(bySha.body, HasSubstr("No commits match your search."));

  // The quotes on both sides of the 200 letters make the match exact; a box holding 201 or more
  // would not contain this text.
  CurlAnswer long_q = get(base() + "/-/commits?q=" + std::string(300, 'x'));
  // The search box holds the cut text (the language picker's way back keeps the address).
  EXPECT_THAT(long_q.body, HasSubstr("name=\"q\" value=\"" + std::string(200, 'x') + "\""));

  // An unknown revision is answered as an empty list with code 200, not as a missing page.
  CurlAnswer unknown = get(base() + "/-/commits?rev=nothing-here");
  EXPECT_EQ(unknown.code, 200);
  EXPECT_THAT(unknown.body, HasSubstr("No commits yet"));
}

TEST_F(RefPages, CommitPage) {
  std::string sha = site_->Rev(repo_, "refs/heads/main");
  CurlAnswer full = get(base() + "/-/commit/" + sha);
  ASSERT_EQ(full.code, 200) << full.body;
  EXPECT_THAT(full.body, HasSubstr("<h1 class=\"commitsubject\">commit 25</h1>"));
  // The anchor is made from the file name with its dot turned into a dash: n.txt becomes
  // diff-n-txt.
  EXPECT_THAT(full.body, HasSubstr("id=\"diff-n-txt\""));
  EXPECT_THAT(full.body, HasSubstr("/ann/web/-/blob/n.txt?rev=" + sha));
  std::string parent = site_->Rev(repo_, "refs/heads/main~1");
  // The link carries the parent's whole id while the text shows its first 8 digits.
  EXPECT_THAT(full.body, HasSubstr("/-/commit/" + parent + "\"><code>" + parent.substr(0, 8)));
  EXPECT_THAT(full.body, HasSubstr("class=\"diff side\""));

  // Ids the commit page must take or refuse. Seven digits is the shortest accepted prefix, and
  // case does not matter. "g" plus nine digits is long enough and fails on its letter alone; forty
  // times "e" is well formed but names no commit.
  struct Case {
    const char* name;
    std::string sha;
    int code;
  };
  std::string upper = sha;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"seven digits", sha.substr(0, 7), 200},       {"upper case", upper, 200},
      {"six digits", sha.substr(0, 6), 404},         {"a g", "g" + sha.substr(1, 9), 404},
      {"no such commit", std::string(40, 'e'), 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(base() + "/-/commit/" + c.sha).code, c.code) << c.name;
  }
}

TEST_F(RefPages, BranchAndTagOperations) {
  const std::string branches = base() + "/-/branches";
  const std::string tags = base() + "/-/tags";
  // The renames work on a branch of their own; the suite's other tests read feature/login.
  ASSERT_EQ(site_->Git({"branch", "-f", "feature/logout", "feature/login"}, work_).exit_code, 0);
  // Neither "logout" nor the later "signout" contains "login", so the browser test's filter on
  // that word still finds one row.
  push({"feature/logout"});
  struct Case {
    const char* name;
    const store::User* who;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    int code;
    std::string notice;  // Expected one-shot notice; empty when none.
    std::string error;   // Part of the expected one-shot error; empty when none.
  };
  // The rows run in order on one repository and build on each other: "exists already" needs the
  // topic branch made just before, "delete" removes it, v1 must exist before dev is refused its
  // deletion, and t1 is missing at the end because the row above deleted it. Missing rights give
  // 403; a bad name, a wrong confirmation or a locked branch gives 303 with an error. In "rename
  // twice encoded" %252F decodes to %2F and then to a slash, and the spaces around the
  // confirmation are trimmed.
  const Case cases[] = {
      {"reporter may not create", &rep_, branches, {{"name", "x"}, {"from", "main"}}, 403, "", ""},
      {"developer creates",
       &dev_,
       branches,
       {{"name", "topic"}, {"from", "main~3"}},
       303,
       "Branch created",
       ""},
      {"exists already",
       &dev_,
       branches,
       {{"name", "topic"}},
       303,
       "",
       "Branch name topic is not allowed"},
      {"bad name", &dev_, branches, {{"name", "a..b"}}, 303, "", "is not allowed"},
      {"developer may not create a protected name",
       &dev_,
       branches,
       {{"name", "release/2"}},
       403,
       "",
       ""},
      {"maintainer creates a protected name",
       &ann_,
       branches,
       {{"name", "release/2"}},
       303,
       "Branch created",
       ""},
      {"confirmation of another branch",
       &dev_,
       branches + "/delete",
       {{"name", "main"}, {"confirm", "topic"}},
       303,
       "",
       "Type the branch name to confirm."},
      {"default branch locked",
       &ann_,
       branches + "/delete",
       {{"name", "main"}, {"confirm", "main"}},
       303,
       "",
       "Branch main cannot be renamed or deleted"},
      {"protected branch locked",
       &ann_,
       branches + "/rename",
       {{"name", "release/1"}, {"new_name", "r1"}, {"confirm", "release/1"}},
       303,
       "",
       "cannot be renamed or deleted"},
      {"rename to a protected name needs push rights",
       &dev_,
       branches + "/rename",
       {{"name", "feature/logout"}, {"new_name", "release/9"}, {"confirm", "feature/logout"}},
       403,
       "",
       ""},
      {"rename twice encoded",
       &dev_,
       branches + "/rename",
       {{"name", "feature%252Flogout"},
        {"new_name", "feature/signout"},
        {"confirm", " feature/logout "}},
       303,
       "Branch renamed",
       ""},
      {"delete",
       &dev_,
       branches + "/delete",
       {{"name", "topic"}, {"confirm", "topic"}},
       303,
       "Branch deleted",
       ""},
      {"developer tags",
       &dev_,
       tags,
       {{"name", "t1"}, {"target", "main"}, {"message", ""}},
       303,
       "Tag created",
       ""},
      {"developer annotated tag",
       &dev_,
       tags,
       {{"name", "t2"}, {"message", "notes"}},
       303,
       "Tag created",
       ""},
      {"developer may not make a protected tag", &dev_, tags, {{"name", "v1"}}, 403, "", ""},
      {"maintainer makes a protected tag", &ann_, tags, {{"name", "v1"}}, 303, "Tag created", ""},
      {"bad tag name", &dev_, tags, {{"name", "a b"}}, 303, "", "forbidden character"},
      {"developer may not delete a protected tag",
       &dev_,
       tags + "/delete",
       {{"name", "v1"}},
       403,
       "",
       ""},
      {"developer deletes a tag",
       &dev_,
       tags + "/delete",
       {{"name", "t1"}},
       303,
       "Tag deleted",
       ""},
      {"missing tag", &dev_, tags + "/delete", {{"name", "t1"}}, 303, "", "t1"},
  };
  for (const Case& c : cases) {
    // Each post uses the session of the row's own user, so the same path can be tried with
    // different rights.
    CurlAnswer a = post(*c.who, c.path, c.form);
    EXPECT_EQ(a.code, c.code) << c.name << ": " << a.body;
    // A notice is compared whole and an error by a part of it; an empty string in the row means
    // that no comparison is made.
    if (!c.notice.empty()) {
      EXPECT_EQ(flashCookie(a, "wendrix_notice"), c.notice) << c.name;
    }
    if (!c.error.empty()) {
      EXPECT_THAT(flashCookie(a, "wendrix_error"), HasSubstr(c.error)) << c.name;
    }
    // Success and refusal by rule both lead back to the list page: a post to branches + "/delete"
    // must name the branches page, not its own path.
    if (c.code == 303) {
      const bool tag = c.path.find("/-/tags") != std::string::npos;
      EXPECT_EQ(CurlHeader(a, "location"), tag ? tags : branches) << c.name;
    }
  }
  // Codes and notices only tell what the server said; these lines look at the refs in the bare
  // repository. Rev gives "" for a ref that does not exist.
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/topic"), "");
  EXPECT_NE(site_->Rev(repo_, "refs/heads/release/2"), "");
  EXPECT_NE(site_->Rev(repo_, "refs/heads/feature/signout"), "");
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/feature/logout"), "");
  EXPECT_EQ(site_->Rev(repo_, "refs/tags/t1"), "");
  // Only an annotated tag is an object of its own with a tagger line; for a lightweight tag the
  // same command would print the commit. So this shows that a message makes the tag annotated and
  // that dev is its tagger.
  auto type = site_->Git({"-C", site_->Bare(repo_), "cat-file", "-p", "refs/tags/t2"});
  EXPECT_THAT(type.out, HasSubstr("tagger dev <dev@"));
  // A wrong form token changes nothing.
  auto [cookie, csrf] = session(dev_);
  // The session cookie is real, so the refusal can only come from the form token, and the code is
  // 400 rather than the 403 of missing rights.
  CurlAnswer forged = Curl(site_->URL(branches), {"-b", cookie, "--data", "csrf=no&name=forged"});
  EXPECT_EQ(forged.code, 400);
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/forged"), "");
}

TEST_F(RefPages, RenameCarriesOpenMergeRequests) {
  ASSERT_EQ(site_->Git({"branch", "-f", "carry", "main"}, work_).exit_code, 0);
  push({"carry"});
  // The merge request is written straight into the database. It needs its source branch on the
  // server, because the rename below must find both.
  auto mr =
      store::CreateMergeRequest(*site_->db, Ctx(), repo_.ID, dev_.ID, "t", "", "carry", "main");
  ASSERT_TRUE(mr) << mr.error().Text();
  CurlAnswer a = post(dev_, base() + "/-/branches/rename",
                      {{"name", "carry"}, {"new_name", "carried"}, {"confirm", "carry"}});
  // A refused rename answers 303 as well, so this alone proves little; the source branch read back
  // from the database decides.
  ASSERT_EQ(a.code, 303);
  auto after = store::MergeRequestByID(*site_->db, Ctx(), repo_.ID, mr->ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->SourceBranch, "carried");
}

TEST_F(RefPages, BranchesAndTagsPages) {
  CurlAnswer page = get(base() + "/-/branches");
  ASSERT_EQ(page.code, 200) << page.body;
  // The default branch first, badges, archive links; a visitor gets no dialogs.
  EXPECT_LT(page.body.find("data-name=\"main\""), page.body.find("data-name=\"release/1\""));
  // The slash of the branch name is escaped as %2F inside the query, and the ampersand as &amp;
  // inside the attribute.
  EXPECT_THAT(page.body, HasSubstr("/ann/web/-/branches/archive?name=release%2F1&amp;format=zip"));
  EXPECT_THAT(page.body, Not(HasSubstr("dlg-create")));
  // Tags of its own: the operations' test makes v1 and t2.
  ASSERT_EQ(post(ann_, base() + "/-/tags", {{"name", "v3"}}).code, 303);
  ASSERT_EQ(post(ann_, base() + "/-/tags", {{"name", "t3"}, {"message", "m"}}).code, 303);
  auto [cookie, csrf] = session(ann_);
  // An unknown state falls back to the overview tab instead of failing, and a user with push
  // rights does get the create dialog.
  CurlAnswer mine = get(base() + "/-/branches?state=bogus", {"-b", cookie});
  EXPECT_THAT(mine.body, HasSubstr("id=\"dlg-create\""));
  EXPECT_THAT(mine.body, HasSubstr("href=\"?state=overview\" class=\"on\""));

  // The capital V in the query finds the tag v3, so the tag search ignores case.
  CurlAnswer t = get(base() + "/-/tags?q=V3", {"-b", cookie});
  ASSERT_EQ(t.code, 200);
  EXPECT_THAT(t.body, HasSubstr("data-name=\"v3\""));
  EXPECT_THAT(t.body, Not(HasSubstr("data-name=\"t3\"")));
}

TEST_F(RefPages, Archives) {
  // The slash in the branch name may stand unescaped in the query. In the folder inside the
  // archive and in the file name it becomes a dash, as a slash there would make another directory:
  // feature/login gives web-feature-login.
  CurlAnswer zip = get(base() + "/-/branches/archive?name=feature/login&format=zip");
  ASSERT_EQ(zip.code, 200);
  EXPECT_EQ(CurlHeader(zip, "content-type"), "application/zip");
  testing::TempDir tmp;
  std::string file = tmp.Write("a.zip", zip.body);
  // Listing with the real unzip, and with tar below, checks that the body is a readable archive
  // and not just that its headers say so.
  auto listed = base::Run(Ctx(), base::Command{.argv = {"unzip", "-l", file}});
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->out, HasSubstr("web-feature-login/n.txt"));
  EXPECT_EQ(CurlHeader(zip, "content-disposition"),
            "attachment; filename=\"web-feature-login.zip\"");

  CurlAnswer tgz = get(base() + "/-/branches/archive?name=release/1&format=tar.gz");
  ASSERT_EQ(tgz.code, 200);
  EXPECT_EQ(CurlHeader(tgz, "content-disposition"),
            "attachment; filename=\"web-release-1.tar.gz\"");
  std::string tfile = tmp.Write("a.tgz", tgz.body);
  auto tl = base::Run(Ctx(), base::Command{.argv = {"tar", "tzf", tfile}});
  ASSERT_TRUE(tl);
  EXPECT_THAT(tl->out, HasSubstr("web-release-1/n.txt"));

  std::string sha = site_->Rev(repo_, "refs/heads/main");
  // Only the ending of the last path part counts, as it picks the format. The word "anything" is
  // dropped and the download is named after the repository and the full id.
  CurlAnswer byId = get(base() + "/-/archive/" + sha + "/anything.zip");
  ASSERT_EQ(byId.code, 200);
  EXPECT_EQ(CurlHeader(byId, "content-disposition"),
            "attachment; filename=\"web-" + sha + ".zip\"");

  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Requests that must all get the same plain 404. Archives by id are stricter than the commit
  // page: upper case and shortened ids, which that page accepts, are refused here. For the
  // endings, .tar and .tgz do not pass, though a .tar.gz archive can be made.
  const std::pair<const char*, std::string> refused[] = {
      {"bad format", "/-/branches/archive?name=main&format=tar"},
      {"missing branch", "/-/branches/archive?name=nope&format=zip"},
      {"bad branch name", "/-/branches/archive?name=..&format=zip"},
      {"missing tag", "/-/tags/archive?name=nope&format=zip"},
      {"upper-case id", "/-/archive/" + upper + "/x.zip"},
      {"short id", "/-/archive/" + sha.substr(0, 12) + "/x.zip"},
      {"no such commit", "/-/archive/" + std::string(40, 'a') + "/x.zip"},
      {"tar ending", "/-/archive/" + sha + "/x.tar"},
      {"tgz ending", "/-/archive/" + sha + "/x.tgz"},
  };
  for (const auto& [name, path] : refused) {
    CurlAnswer a = get(base() + path);
    EXPECT_EQ(a.code, 404) << name;
    // The body is compared whole, so a refusal gives no hint whether the branch, the id or the
    // format was wrong.
    EXPECT_EQ(a.body, "404 page not found\n") << name;
  }
}

TEST_F(RefPages, ProtectedTagPatterns) {
  // Developers may create ordinary tags but not decide which names are protected. The pattern x*
  // matches no tag used by the other tests, so leaving it in place does not disturb them.
  CurlAnswer dev = post(dev_, base() + "/-/protected-tags", {{"pattern", "x*"}});
  EXPECT_EQ(dev.code, 403);
  CurlAnswer add = post(ann_, base() + "/-/protected-tags", {{"pattern", "x*"}});
  EXPECT_EQ(add.code, 303);
  EXPECT_EQ(CurlHeader(add, "location"), "/ann/web/-/settings?tab=tags");
  EXPECT_EQ(flashCookie(add, "wendrix_notice"), "Tag pattern protected");
  CurlAnswer bad = post(ann_, base() + "/-/protected-tags", {{"pattern", "a b"}});
  EXPECT_NE(flashCookie(bad, "wendrix_error"), "");
  // Removing a pattern that was never there is answered as a success, with a notice; the check at
  // the end shows that x* was left alone.
  CurlAnswer gone = post(ann_, base() + "/-/protected-tags/remove", {{"pattern", "never"}});
  EXPECT_EQ(gone.code, 303);
  EXPECT_NE(flashCookie(gone, "wendrix_notice"), "");
  auto patterns = store::ProtectedTagPatterns(*site_->db, Ctx(), repo_.ID);
  ASSERT_TRUE(patterns);
  EXPECT_THAT(*patterns, ::testing::Contains("x*"));
}

// The branches page and the commit page as a person uses them in headless Chromium: no
// console or policy problems, the filter, the dialogs of create, rename and delete, and the
// diff layout that survives a reload.
TEST_F(RefPages, InTheBrowser) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  // Takes the result of a page load or click: the action must have worked and the browser must
  // have reported no problems. The assertions leave only this lambda, so the test continues after
  // a failure.
  auto clean = [](const Result<std::vector<std::string>>& problems) {
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, ::testing::IsEmpty());
  };
  // Keeps a picture for a person to look at, in the directory the test runs in. The test itself
  // checks only the eight-byte PNG signature; failing to write the file is ignored on purpose.
  auto shot = [&](const std::string& name) {
    auto png = b.CapturePNG();
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    (void)base::WriteFileAtomic("refpages-" + name + ".png", *png, 0644);
  };
  // The result comes back as JSON text, which is why expected strings carry their own quotes:
  // "\"main\"" for a string but "true" for a boolean. A script that fails gives "", so the
  // comparison around it fails too.
  auto eval = [&](const std::string& js) {
    auto out = b.Eval(js);
    EXPECT_TRUE(out) << js;
    return out ? *out : std::string();
  };
  const std::string page = site_->URL(base() + "/-/branches");
  // Loaded once as a visitor and, after the cookie is set, again as ann, so both forms of the page
  // are checked for problems.
  clean(b.Load(page));
  auto [cookie, csrf] = session(ann_);
  ASSERT_TRUE(
      testing::SetSessionCookie(b, site_->URL("/healthz"), cookie.substr(cookie.find('=') + 1)));
  clean(b.Load(page));
  EXPECT_EQ(eval("document.querySelector('.tabs a.on').getAttribute('href')"),
            "\"?state=overview\"");
  shot("branches");

  // The filter hides rows that do not match.
  eval(
      "var f = document.getElementById('branch-filter'); f.value = ' LOGIN';"
      "f.dispatchEvent(new Event('input'))");
  // The filter was set to " LOGIN", so one visible row means that it trims and ignores case.
  // Setting a field's value from a script fires no event, hence the explicit input event.
  EXPECT_EQ(eval("[...document.querySelectorAll('.branchrow')].filter(r => !r.hidden)"
                 ".map(r => r.dataset.name).join(',')"),
            "\"feature/login\"");
  // The variable f is still there because the page has not been loaded anew. Emptying the filter
  // brings back the rows for the steps below.
  eval("f.value = ''; f.dispatchEvent(new Event('input'))");

  // Create from the dialog.
  eval("document.querySelector('[data-open=dlg-create]').click()");
  EXPECT_EQ(eval("document.getElementById('dlg-create').open"), "true");
  EXPECT_EQ(eval("document.querySelector('#dlg-create input[name=from]').value"), "\"main\"");
  eval("document.querySelector('#dlg-create input[name=name]').value = 'from-browser'");
  shot("branches-create");
  // The click submits the form and follows the redirect, so the notice read next is on the page
  // that comes after it.
  clean(b.Click("#dlg-create button[type=submit]"));
  EXPECT_THAT(eval("document.querySelector('.flash-notice').textContent"),
              HasSubstr("Branch created"));
  EXPECT_NE(site_->Rev(repo_, "refs/heads/from-browser"), "");

  // Rename: the dialog comes filled with the row's name.
  eval("document.querySelector('[data-rename=\"from-browser\"]').click()");
  // The new name starts as the old one. The confirmation typed below must be the current name,
  // "from-browser", not the new "renamed".
  EXPECT_EQ(eval("document.querySelector('#dlg-rename input[name=new_name]').value"),
            "\"from-browser\"");
  eval(
      "document.querySelector('#dlg-rename input[name=new_name]').value = 'renamed';"
      "document.querySelector('#dlg-rename input[name=confirm]').value = 'from-browser'");
  clean(b.Click("#dlg-rename button[type=submit]"));
  EXPECT_NE(site_->Rev(repo_, "refs/heads/renamed"), "");

  // Delete asks for the name first.
  eval("document.querySelector('[data-delete=\"renamed\"]').click()");
  // Unlike the new name in the rename dialog, the confirmation is left empty, so deleting takes a
  // deliberate typing of the name.
  EXPECT_EQ(eval("document.querySelector('#dlg-delete input[name=confirm]').value"), "\"\"");
  eval("document.querySelector('#dlg-delete input[name=confirm]').value = 'renamed'");
  shot("branches-delete");
  clean(b.Click("#dlg-delete button[type=submit]"));
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/renamed"), "");
  EXPECT_THAT(eval("document.querySelector('.flash-notice').textContent"),
              HasSubstr("Branch deleted"));

  // The commit page: the side-by-side choice holds across a reload.
  const std::string commit =
      site_->URL(base() + "/-/commit/" + site_->Rev(repo_, "refs/heads/main"));
  clean(b.Load(commit));
  // Both layouts are in the page and the style shows one of them; a fresh browser starts with the
  // inline table.
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('table.diff.side')).display"),
            "\"none\"");
  eval("document.querySelector('[data-layout=side]').click()");
  // The same address is loaded again, without any parameter for the layout, so the browser itself
  // must have remembered the choice.
  clean(b.Load(commit));
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('table.diff.side')).display"),
            "\"table\"");
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('table.diff.inline')).display"),
            "\"none\"");
  eval("document.querySelector('.foldbtn').click()");
  EXPECT_EQ(eval("document.querySelector('.difffile').classList.contains('folded')"), "true");
  EXPECT_EQ(eval("document.querySelector('.foldbtn').textContent"), "\"Show\"");
  shot("commit-side");
  // Collects what the clicks since the last load may have reported, which no load or click result
  // has covered.
  clean(b.Problems());
}

// The branches page's Delete buttons in every language: their text stands out from their
// background by the contrast ratio 4.5:1 or more (computed from the rendered colours, the
// background blended over the page's), and at 1400 px neither a button's text nor a row's
// controls break onto a second line.
TEST_F(RefPages, DeleteButtonReadableInEveryLanguage) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  auto eval = [&](const std::string& js) {
    auto out = b.Eval(js);
    EXPECT_TRUE(out) << js << ": " << (out ? "" : out.error().Text());
    return out ? *out : std::string();
  };
  auto [cookie, csrf] = session(ann_);
  ASSERT_TRUE(
      testing::SetSessionCookie(b, site_->URL("/healthz"), cookie.substr(cookie.find('=') + 1)));
  // The width is fixed because the checks on line breaks below hold for 1400 px only.
  ASSERT_TRUE(b.SetViewport(1400, 900));
  // A branch with a long name that is ahead of and behind the default branch: the widest row.
  ASSERT_EQ(
      site_
          ->Git({"checkout", "-q", "-b", "feature/translations-for-the-settings-pages", "main~2"},
                work_)
          .exit_code,
      0);
  // The branch starts at main~2 and gets one commit of its own, which puts it one ahead and two
  // behind main.
  put("t.txt", "vertaald\n");
  ASSERT_EQ(site_->Git({"add", "-A"}, work_).exit_code, 0);
  ASSERT_EQ(site_->Git({"commit", "-q", "-m", "Translate the settings pages"}, work_).exit_code, 0);
  // Puts the shared clone back on main, so that tests running later find HEAD and n.txt as they
  // expect.
  ASSERT_EQ(site_->Git({"checkout", "-q", "main"}, work_).exit_code, 0);
  push({"feature/translations-for-the-settings-pages"});
  // For every element the selector finds: its text, the contrast ratio of its text colour to
  // its background (the backgrounds of it and its ancestors laid over white), the number of
  // lines its text takes, and whether it shares a line with its row's other controls.
  const std::string measure = R"JS(
    (() => {
      const rgba = s => {
        const m = /^rgba?\(([^)]*)\)$/.exec(s);
        if (!m) return null;
        const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
        return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
      };
      const over = (top, under) => under.map((v, k) => top[k] * top[3] + v * (1 - top[3]));
      const background = el => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
          const c = rgba(getComputedStyle(e).backgroundColor);
          if (c === null) return null;
          if (c[3] > 0) layers.push(c);
          if (c[3] >= 1) break;
        }
        let out = [255, 255, 255];
        for (let i = layers.length - 1; i >= 0; --i) out = over(layers[i], out);
        return out;
      };
      const lum = c => c.map(v => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
      }).reduce((sum, v, k) => sum + v * [0.2126, 0.7152, 0.0722][k], 0);
      return [...document.querySelectorAll('.branchside [data-delete]')].map(el => {
        const bg = background(el), fg = rgba(getComputedStyle(el).color);
        let ratio = -1;
        if (bg !== null && fg !== null) {
          const a = lum(over(fg, bg)), z = lum(bg);
          ratio = (Math.max(a, z) + 0.05) / (Math.min(a, z) + 0.05);
        }
        const range = document.createRange();
        range.selectNodeContents(el);
        const lines = new Set([...range.getClientRects()].map(r => Math.round(r.top))).size;
        const mid = e => { const r = e.getBoundingClientRect(); return r.top + r.height / 2; };
        const row = [...el.parentElement.children].filter(e => e.offsetParent !== null);
        const oneLine = row.every(e => Math.abs(mid(e) - mid(el)) < 4);
        return {text: el.textContent.trim(), ratio: ratio, lines: lines, oneLine: oneLine};
      });
    })()
  )JS";
  // The language is stored with ann's account, so the same session shows the page in each language
  // after a new load.
  for (const char* lang : {"en", "nl", "de", "fr"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(store::SetLanguage(*site_->db, Ctx(), ann_.ID, lang));
    auto problems = b.Load(site_->URL(base() + "/-/branches"));
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, ::testing::IsEmpty());
    // Parsing without exceptions turns bad JSON into a value that is no array, which the next line
    // catches. In the script a ratio of -1 means a colour it could not read, which fails the 4.5
    // limit. The ratio is (lighter + 0.05) / (darker + 0.05) in luminance: black on white gives
    // 1.05 / 0.05 = 21.
    auto rows = nlohmann::json::parse(eval(measure), nullptr, false);
    // At least two buttons must be found, or the loop could pass with nothing measured;
    // feature/login and the long-named branch are both unprotected and can be deleted.
    ASSERT_TRUE(rows.is_array() && rows.size() >= 2) << rows.dump();
    for (const auto& row : rows) {
      // Comparing with the translation table also proves that the page really changed language, so
      // the widths are measured on the right words.
      EXPECT_EQ(row["text"], i18n::T(i18n::Lang(lang), "branch.delete"));
      EXPECT_GE(row["ratio"].get<double>(), 4.5) << row.dump();
      // The script counts the different top edges of the text's boxes, so a label broken in two
      // gives 2. For oneLine it compares the vertical centres of the row's visible controls and
      // allows less than 4 px between them.
      EXPECT_EQ(row["lines"], 1) << row.dump();
      EXPECT_TRUE(row["oneLine"].get<bool>()) << row.dump();
    }
    auto png = b.CapturePNG();
    ASSERT_TRUE(png);
    (void)base::WriteFileAtomic(std::string("refpages-branches-") + lang + ".png", *png, 0644);
  }
  // The suite shares ann's account, and other tests compare English notices and button texts.
  ASSERT_TRUE(store::SetLanguage(*site_->db, Ctx(), ann_.ID, "en"));
}

// Uses a site of its own, because the object format is fixed when a repository is made and the
// shared one uses 40-digit ids.
TEST(RefPagesSha256, ListAndCommitPage) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "wide", "public");
  // The same repository in the SHA-256 object format, with this build's hook.
  std::filesystem::remove_all(site.Bare(repo));
  ASSERT_EQ(site.Git({"init", "-q", "--bare", "--object-format=sha256", "--initial-branch=main",
                      site.Bare(repo)})
                .exit_code,
            0);
  // These settings let git serve pushes and fetches over HTTP. The repository just made starts
  // with git's default config, so they have to be set here.
  for (const char* key : {"http.receivepack", "http.uploadpack"}) {
    ASSERT_EQ(site.Git({"-C", site.Bare(repo), "config", key, "true"}).exit_code, 0);
  }
  // The new directory has none of the server's hooks either, so the hook is installed again before
  // the server starts and the push comes in.
  ASSERT_TRUE(gitrepo::InstallHook(site.Bare(repo), testing::WendrixBinary()));
  site.Start();
  std::string work = site.dir.Sub("w256");
  // The client must use the same object format, since git cannot push between SHA-1 and SHA-256
  // repositories.
  ASSERT_EQ(site.Git({"init", "-q", "--object-format=sha256", "--initial-branch", "main", work})
                .exit_code,
            0);
  ASSERT_TRUE(base::WriteFileAtomic(work + "/a.txt", "one\n", 0644));
  ASSERT_EQ(site.Git({"add", "-A"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"commit", "-q", "-m", "wide one"}, work).exit_code, 0);
  auto pushed = site.Git({"push", "-q", site.URL(repo, "ann", site.Token(ann)), "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  std::string sha = site.Rev(repo, "refs/heads/main");
  // 256 bits are 64 hexadecimal digits; a length of 40 would mean that the repository fell back to
  // SHA-1 and the checks below proved nothing.
  ASSERT_EQ(sha.size(), 64u);
  CurlAnswer list = Curl(site.URL("/ann/wide/-/commits"));
  // The link must hold all 64 digits; an id cut to the SHA-1 length would not match.
  EXPECT_THAT(list.body, HasSubstr("/-/commit/" + sha));
  CurlAnswer page = Curl(site.URL("/ann/wide/-/commit/" + sha));
  ASSERT_EQ(page.code, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("id=\"diff-a-txt\""));
  EXPECT_THAT(page.body, HasSubstr(sha));
}

// A visitor who stops an archive download while it streams leaves a note in the log, never an
// error line: a client that goes away is no failure of the server's.
TEST(ArchiveDownload, AVisitorWhoStopsIsNoServerError) {
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo repo = site.Repo(ann, "big", "public");
  site.Start();
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  // Far more than the sockets between the two hold, so the archive is still streaming.
  WriteRandomFile(work + "/noise.bin", 24 << 20, 7);
  // Random bytes hardly compress, so the zip stays near the 24 << 20 = 25,165,824 bytes of the
  // file. Repetitive content would shrink and could be sent whole before the client stops.
  CommitAll(site, work, "noise");
  auto pushed = site.Git({"push", "-q", site.URL(repo, "ann", site.Token(ann)), "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;

  base::Command cmd;
  // head leaves after 65,536 bytes and closes the pipe; curl's next write then fails and it drops
  // the connection in mid-download. The single quotes keep the shell from reading the & in the
  // address as its own operator.
  cmd.argv = {"sh", "-c",
              "curl -sS '" + site.URL("/ann/big/-/branches/archive?name=main&format=zip") +
                  "' | head -c 65536 > /dev/null"};
  cmd.timeout = std::chrono::minutes(2);
  auto ran = base::Run(Ctx(), cmd);
  // Only the running of the command is checked, not curl's complaint about the closed pipe, which
  // is expected here.
  ASSERT_TRUE(ran) << ran.error().Text();
  // The server notices the broken connection some time after the command ends. Waiting for its
  // note first is what gives the check for missing error lines its meaning; made earlier, it could
  // pass before anything was logged.
  ASSERT_TRUE(site.server->WaitLog("msg=archief")) << site.server->Out();
  EXPECT_THAT(site.server->Out(), HasSubstr("level=INFO msg=archief"));
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("level=ERROR"))) << site.server->Out();
}

}  // namespace
}  // namespace wendrix::e2e
