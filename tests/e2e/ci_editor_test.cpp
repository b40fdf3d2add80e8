// The pipeline file editor in the real wendrix serve, over a repository made by real pushes:
// the lint endpoint's JSON for good, broken and including files and its size limit, who may
// lint and who may save, saves as commits read back with git, merge requests opened once per
// branch, the page's proposals on a protected branch, and the editor as a person uses it in
// headless Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "http/form.h"
#include "store/merge_requests.h"
#include "store/patterns.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kGood =
    "stages: [test]\n"
    "unit:\n"
    "  stage: test\n"
    "  image: alpine:3.20\n"
    "  script:\n"
    "    - echo hello\n";

class CIEditor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new GitSite();
    ann_ = site_->User("ann");
    dev_ = site_->User("dev");
    rep_ = site_->User("rep");
    repo_ = site_->Repo(ann_, "web", "public");
    site_->Member(repo_, "dev", "developer");
    site_->Member(repo_, "rep", "reporter");
    ASSERT_TRUE(store::AddProtected(*site_->db, Ctx(), repo_.ID, "release/*"));
    ASSERT_TRUE(store::AddProtected(*site_->db, Ctx(), repo_.ID, "add-wend-ci-cd-2"));
    site_->Start();
    work_ = site_->dir.Sub("work");
    ASSERT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work_}).exit_code, 0);
    CommitFile(*site_, work_, "README.md", "# web\n", "readme");
    token_ = site_->Token(ann_);
    // "bare" has no pipeline file; main has a good one; "inc" reads its jobs from ci/jobs.yml.
    ASSERT_EQ(site_->Git({"branch", "bare"}, work_).exit_code, 0);
    CommitFile(*site_, work_, "wend-ci-cd.yml", std::string(kGood), "pipeline");
    ASSERT_EQ(site_->Git({"checkout", "-q", "-b", "inc"}, work_).exit_code, 0);
    ASSERT_TRUE(base::MakeDirs(work_ + "/ci", 0755));
    CommitFile(*site_, work_, "ci/jobs.yml",
               "unit:\n  stage: test\n  image: alpine:3.20\n  script: [make]\n", "jobs");
    ASSERT_EQ(site_->Git({"checkout", "-q", "main"}, work_).exit_code, 0);
    for (const char* b : {"release/1", "release/2", "add-wend-ci-cd", "work"}) {
      ASSERT_EQ(site_->Git({"branch", b}, work_).exit_code, 0);
    }
    // "huge" holds a pipeline file one byte over what the editor shows.
    ASSERT_EQ(site_->Git({"checkout", "-q", "-b", "huge"}, work_).exit_code, 0);
    CommitFile(*site_, work_, "wend-ci-cd.yml", "#" + std::string(200000 - 1, 'h') + "\n", "huge");
    ASSERT_EQ(site_->Git({"checkout", "-q", "main"}, work_).exit_code, 0);
    ASSERT_EQ(
        site_->Git({"push", "-q", site_->URL(repo_, "ann", token_), "--all"}, work_).exit_code, 0);
    ASSERT_TRUE(site_->PushesProcessed());
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  static std::pair<std::string, std::string> session(const store::User& u) {
    WebSession w = SessionOf(*site_, u);
    return {w.cookie, w.csrf};
  }
  static CurlAnswer post(const store::User& u, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> form) {
    return PostForm(*site_, u, path, form);
  }
  static CurlAnswer lint(const store::User& u, std::string_view body, const std::string& ref) {
    return post(u, base() + "/-/ci/lint", {{"body", std::string(body)}, {"ref", ref}});
  }
  static CurlAnswer get(const store::User& u, const std::string& path) {
    return Curl(site_->URL(path), {"-b", session(u).first});
  }
  static std::string base() { return "/" + repo_.FullPath(); }
  // The one-shot message cookie of that name, unescaped; "" when it was not set.
  static std::string oneShot(const CurlAnswer& a, const std::string& name) {
    for (const std::string& line : base::Split(a.headers, "\r\n")) {
      if (!base::ToLower(line).starts_with("set-cookie:")) continue;
      std::string v = base::Trim(line.substr(11));
      if (!v.starts_with(name + "=")) continue;
      v = v.substr(name.size() + 1);
      v = v.substr(0, v.find(';'));
      if (!v.empty()) return http::QueryUnescape(v).value_or(v);
    }
    return "";
  }
  static std::string fileAt(const std::string& ref) {
    return site_->Git({"-C", site_->Bare(repo_), "show", ref + ":wend-ci-cd.yml"}).out;
  }

  static GitSite* site_;
  static store::User ann_, dev_, rep_;
  static store::Repo repo_;
  static std::string work_, token_;
};
GitSite* CIEditor::site_ = nullptr;
store::User CIEditor::ann_, CIEditor::dev_, CIEditor::rep_;
store::Repo CIEditor::repo_;
std::string CIEditor::work_, CIEditor::token_;

TEST_F(CIEditor, LintAnswers) {
  struct Case {
    const char* name;
    std::string body, ref;
    std::string status, statusClass;
    int errors, warnings;
    std::vector<int> issueLines, bad;
    std::size_t rows;
    std::string issueText;  // Held by some finding's text; "" when there is none.
  };
  const Case cases[] = {
      {"good", std::string(kGood), "main", "No issues found", "passed", 0, 0, {}, {}, 7, ""},
      {"one error: an unknown field",
       std::string(kGood) + "colour: blue\n",
       "main",
       "1 issue",
       "failed",
       1,
       0,
       {7},
       {7},
       8,
       "unknown field \"colour\""},
      {"two errors and a warning count only the errors",
       "services: [redis]\n" + std::string(kGood) + "colour: blue\nsize: 3\n",
       "main",
       "2 issues",
       "failed",
       2,
       1,
       {1, 8, 9},
       {8, 9},
       10,
       "services is not used"},
      {"findings of the whole file are on line 1",
       "stages: [test]\nunit:\n  stage: nope\n  image: alpine\n",
       "main",
       "2 issues",
       "failed",
       2,
       0,
       {1, 1},
       {1},
       5,
       "unknown stage \"nope\""},
      {"a warning alone marks no line",
       std::string(kGood) + "services: [redis]",
       "main",
       "1 warning",
       "warning",
       0,
       1,
       {7},
       {},
       7,
       "services is not used"},
      {"broken YAML is one finding on line 1",
       "unit:\n  script: [a\n",
       "main",
       "1 issue",
       "failed",
       1,
       0,
       {1},
       {1},
       3,
       "invalid YAML"},
      {"an include read at the ref",
       "include: /ci/jobs.yml\nstages: [test]\n",
       "inc",
       "No issues found",
       "passed",
       0,
       0,
       {},
       {},
       3,
       ""},
      {"the same include where it is missing",
       "include: /ci/jobs.yml\nstages: [test]\n",
       "main",
       "2 issues",
       "failed",
       2,
       0,
       {1, 1},
       {1},
       3,
       "cannot read include ci/jobs.yml"},
      {"an unsafe ref reads at the default branch",
       "include: ci/jobs.yml\nstages: [test]\n",
       "inc..main",
       "2 issues",
       "failed",
       2,
       0,
       {1, 1},
       {1},
       3,
       "cannot read include"},
      {"an include that climbs out",
       "include: ../x.yml\n" + std::string(kGood),
       "inc",
       "1 issue",
       "failed",
       1,
       0,
       {1},
       {1},
       8,
       "must be relative"},
      {"the empty text is one row", "", "main", "No issues found", "passed", 0, 0, {}, {}, 1, ""},
  };
  for (const Case& c : cases) {
    CurlAnswer a = lint(rep_, c.body, c.ref);
    ASSERT_EQ(a.code, 200) << c.name << ": " << a.body;
    EXPECT_THAT(CurlHeader(a, "content-type"), HasSubstr("application/json")) << c.name;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << a.body;
    EXPECT_EQ(j["status"], c.status) << c.name;
    EXPECT_EQ(j["statusClass"], c.statusClass) << c.name;
    EXPECT_EQ(j["errors"], c.errors) << c.name;
    EXPECT_EQ(j["warnings"], c.warnings) << c.name;
    std::vector<int> lines;
    std::string texts;
    for (const auto& i : j["issues"]) {
      lines.push_back(i["line"].get<int>());
      texts += i["text"].get<std::string>() + "\n";
      EXPECT_TRUE(i["warning"].is_boolean()) << c.name;
    }
    std::vector<int> issueLines = c.issueLines;
    std::sort(lines.begin(), lines.end());
    std::sort(issueLines.begin(), issueLines.end());
    EXPECT_THAT(lines, ElementsAreArray(issueLines)) << c.name << "\n" << texts;
    // Without errors the list is null, not empty.
    EXPECT_EQ(j["bad"].is_null(), c.bad.empty()) << c.name;
    std::vector<int> bad;
    if (!j["bad"].is_null()) bad = j["bad"].get<std::vector<int>>();
    EXPECT_THAT(bad, ElementsAreArray(c.bad)) << c.name;
    EXPECT_EQ(j["lines"].size(), c.rows) << c.name;
    if (!c.issueText.empty()) {
      EXPECT_THAT(texts, HasSubstr(c.issueText)) << c.name;
    }
  }

  // The rows are the highlighted markup, with markup characters escaped in the JSON text.
  CurlAnswer hl = lint(rep_, "# <b>\nunit: 'x'\n", "main");
  EXPECT_THAT(hl.body, HasSubstr("\\u003cspan class=\\\"hl-c\\\"\\u003e# \\u0026lt;b\\u0026gt;"));
  auto j = nlohmann::json::parse(hl.body);
  EXPECT_EQ(j["lines"][0], "<span class=\"hl-c\"># &lt;b&gt;</span>");
  EXPECT_EQ(j["lines"][2], "");

  // The status line and the findings come in the reader's language.
  store::User nel = site_->User("nel");
  site_->Member(repo_, "nel", "reporter");
  ASSERT_TRUE(store::SetLanguage(*site_->db, Ctx(), nel.ID, "nl"));
  auto nl = nlohmann::json::parse(lint(nel, "colour: blue\n", "main").body);
  EXPECT_EQ(nl["status"], "2 problemen") << nl.dump();
  EXPECT_THAT(nl["issues"][0]["text"].get<std::string>(), HasSubstr("colour")) << nl.dump();
}

TEST_F(CIEditor, LintSizeLimitAndAccess) {
  // A text of exactly the limit is linted; one byte more is refused.
  std::string big = "#" + std::string(200000 - 2, 'x') + "\n";
  ASSERT_EQ(big.size(), 200000u);
  CurlAnswer at = lint(rep_, big, "main");
  EXPECT_EQ(at.code, 200) << at.body.substr(0, 200);
  EXPECT_TRUE(
      at.body.ends_with("\"status\":\"No issues found\",\"statusClass\":\"passed\","
                        "\"warnings\":0}\n"))
      << at.body.substr(at.body.size() - std::min<std::size_t>(at.body.size(), 200));
  CurlAnswer over = lint(rep_, big + "x", "main");
  EXPECT_EQ(over.code, 400);
  EXPECT_EQ(base::Trim(over.body), "The file could not be committed.");

  // A reader may lint but not save; a save without the form token is refused before anything.
  EXPECT_EQ(lint(rep_, kGood, "main").code, 200);
  CurlAnswer save = post(
      rep_, base() + "/-/ci/editor",
      {{"branch", "rep-branch"}, {"base", "main"}, {"message", "m"}, {"body", std::string(kGood)}});
  EXPECT_EQ(save.code, 403);
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/rep-branch"), "");
  auto [cookie, csrf] = session(dev_);
  CurlAnswer forged = Curl(site_->URL(base() + "/-/ci/editor"),
                           {"-b", cookie, "--data", "csrf=no&branch=forged&message=m&body=x"});
  EXPECT_EQ(forged.code, 400);
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/forged"), "");
  CurlAnswer forgedLint =
      Curl(site_->URL(base() + "/-/ci/lint"), {"-b", cookie, "--data", "csrf=no&body=x"});
  EXPECT_EQ(forgedLint.code, 400);

  // A private repository: refused to a signed-in user without a role, not found for visitors.
  store::Repo secret = site_->Repo(ann_, "secret", "private");
  CurlAnswer hidden = post(rep_, "/" + secret.FullPath() + "/-/ci/lint", {{"body", "x"}});
  EXPECT_EQ(hidden.code, 403);
  EXPECT_THAT(hidden.body, Not(HasSubstr("status")));
  EXPECT_EQ(Curl(site_->URL("/" + secret.FullPath() + "/-/ci/editor")).code, 404);
}

TEST_F(CIEditor, SaveCommitsAndOpensOneMergeRequest) {
  const std::string editor = base() + "/-/ci/editor";
  const std::string fixed = std::string(kGood) + "# saved\n";

  // A new branch starts at the base and holds the text as the commit's only change.
  CurlAnswer saved =
      post(dev_, editor,
           {{"branch", " ci/dev "}, {"base", "main"}, {"message", "Edit CI"}, {"body", fixed}});
  ASSERT_EQ(saved.code, 303) << saved.body;
  EXPECT_EQ(CurlHeader(saved, "location"), "/ann/web/-/ci/editor?ref=ci%2Fdev");
  EXPECT_EQ(oneShot(saved, "wendrix_notice"), "Committed.");
  EXPECT_EQ(fileAt("refs/heads/ci/dev"), fixed);
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/ci/dev~1"), site_->Rev(repo_, "refs/heads/main"));
  auto subject =
      site_->Git({"-C", site_->Bare(repo_), "log", "-1", "--format=%s %an", "refs/heads/ci/dev"});
  EXPECT_EQ(base::Trim(subject.out), "Edit CI dev");

  // A browser sends the text area's lines ended by CR LF; the file keeps plain line feeds.
  std::string crlf;
  for (char ch : fixed) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  CurlAnswer fromForm = post(dev_, editor,
                             {{"branch", "ci/dev"},
                              {"base", "main"},
                              {"message", "CR LF"},
                              {"body", "# first\r\n" + crlf}});
  EXPECT_EQ(oneShot(fromForm, "wendrix_notice"), "Committed.");
  EXPECT_EQ(fileAt("refs/heads/ci/dev"), "# first\n" + fixed);

  // With a merge request: the first save opens it, the second finds it.
  const std::vector<std::pair<std::string, std::string>> mr = {{"branch", "ci-mr"},
                                                               {"base", "release/1"},
                                                               {"message", "Add the pipeline"},
                                                               {"body", fixed},
                                                               {"open_mr", "1"}};
  CurlAnswer first = post(dev_, editor, mr);
  ASSERT_EQ(first.code, 303) << first.body;
  const std::string where = CurlHeader(first, "location");
  EXPECT_THAT(where, ::testing::MatchesRegex("/ann/web/-/merge-requests/[0-9]+"));
  EXPECT_EQ(oneShot(first, "wendrix_notice"), "Merge request opened");
  std::vector<std::pair<std::string, std::string>> again = mr;
  again[3].second = fixed + "# again\n";
  auto second = post(dev_, editor, again);
  EXPECT_EQ(oneShot(second, "wendrix_notice"), "Merge request opened");
  EXPECT_EQ(CurlHeader(second, "location"), where);
  auto open = store::OpenMergeRequestsBySource(*site_->db, Ctx(), repo_.ID, "ci-mr");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(where, "/ann/web/-/merge-requests/" + std::to_string(open->front().Number));
  EXPECT_EQ(open->front().TargetBranch, "release/1");
  EXPECT_EQ(open->front().Title, "Add the pipeline");
  EXPECT_EQ(open->front().AuthorID, dev_.ID);
  EXPECT_EQ(fileAt("refs/heads/ci-mr"), fixed + "# again\n");
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/ci-mr~2"), site_->Rev(repo_, "refs/heads/release/1"));

  // Refusals go back to the editor with their text, and nothing is committed.
  const std::string big(200001, '#');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string back, error;
  };
  const Case cases[] = {
      {"merge request into the base itself",
       {{"branch", "release/1"}, {"base", "release/1"}, {"message", "m"}, {"open_mr", "1"}},
       "/ann/web/-/ci/editor?ref=release%2F1",
       "That branch name cannot be used."},
      {"merge request from a protected branch",
       {{"branch", "release/9"}, {"base", "main"}, {"message", "m"}, {"open_mr", "1"}},
       "/ann/web/-/ci/editor?ref=release%2F9",
       "That branch name cannot be used."},
      {"a developer on a protected branch",
       {{"branch", "release/2"}, {"base", "release/2"}, {"message", "m"}, {"open_mr", "yes"}},
       "/ann/web/-/ci/editor?ref=release%2F2",
       "This branch is protected."},
      {"a bad branch name goes back to the base",
       {{"branch", "a..b"}, {"base", "release/2"}, {"message", "m"}},
       "/ann/web/-/ci/editor?ref=release%2F2",
       "That branch name cannot be used."},
      {"an unsafe base falls back to the default branch",
       {{"branch", "a b"}, {"base", "-x"}, {"message", "m"}},
       "/ann/web/-/ci/editor?ref=main",
       "That branch name cannot be used."},
      {"no message",
       {{"branch", "ci-nomsg"}, {"base", "main"}, {"message", " "}},
       "/ann/web/-/ci/editor?ref=ci-nomsg",
       "A commit message is required."},
      {"too long",
       {{"branch", "ci-big"}, {"base", "main"}, {"message", "m"}, {"body", big}},
       "/ann/web/-/ci/editor?ref=ci-big",
       "The file could not be committed."},
  };
  const std::string release2 = site_->Rev(repo_, "refs/heads/release/2");
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> form = c.form;
    if (c.form.size() < 4 || c.form[3].first != "body") form.push_back({"body", fixed});
    CurlAnswer a = post(dev_, editor, form);
    EXPECT_EQ(a.code, 303) << c.name << ": " << a.body;
    EXPECT_EQ(CurlHeader(a, "location"), c.back) << c.name;
    EXPECT_EQ(oneShot(a, "wendrix_error"), c.error) << c.name;
  }
  EXPECT_EQ(site_->Rev(repo_, "refs/heads/release/2"), release2);
  for (const char* b : {"refs/heads/release/9", "refs/heads/ci-nomsg", "refs/heads/ci-big"}) {
    EXPECT_EQ(site_->Rev(repo_, b), "") << b;
  }

  // A maintainer commits to the protected branch itself.
  CurlAnswer own =
      post(ann_, editor,
           {{"branch", "release/2"}, {"base", "release/2"}, {"message", "m"}, {"body", fixed}});
  EXPECT_EQ(CurlHeader(own, "location"), "/ann/web/-/ci/editor?ref=release%2F2");
  EXPECT_EQ(fileAt("refs/heads/release/2"), fixed);
}

TEST_F(CIEditor, EditorPage) {
  // A developer on a protected branch: the proposal skips the branch that exists and the one
  // that is protected, and the merge-request box is checked.
  CurlAnswer dev = get(dev_, base() + "/-/ci/editor?ref=release/1");
  ASSERT_EQ(dev.code, 200) << dev.body;
  EXPECT_THAT(dev.body, HasSubstr("name=\"branch\" required list=\"ci-branches\" "
                                  "value=\"add-wend-ci-cd-3\""));
  EXPECT_THAT(dev.body, HasSubstr("name=\"open_mr\" value=\"1\" checked"));
  EXPECT_THAT(dev.body, HasSubstr("name=\"base\" value=\"release/1\""));
  EXPECT_THAT(dev.body, HasSubstr("<option value=\"inc\">"));
  EXPECT_THAT(dev.body, HasSubstr("data-lint=\"/ann/web/-/ci/lint\""));
  EXPECT_THAT(dev.body, HasSubstr("class=\"cistatus passed\""));
  EXPECT_THAT(dev.body, HasSubstr("<title>Pipeline Editor"));
  EXPECT_THAT(dev.body, Not(HasSubstr("edit.title")));
  // The text of the file follows the text area's opening line.
  EXPECT_THAT(dev.body, HasSubstr(">\nstages: [test]\nunit:"));
  // 6 lines and the empty row after the final line feed.
  EXPECT_THAT(dev.body, HasSubstr("<div class=\"\">7</div></div>"));

  // The maintainer gets no proposal.
  CurlAnswer own = get(ann_, base() + "/-/ci/editor?ref=release/1");
  EXPECT_THAT(own.body, HasSubstr("value=\"release/1\"></label>"));
  EXPECT_THAT(own.body, Not(HasSubstr("name=\"open_mr\"")));

  // A branch without the file shows the starter text, the note and the filled message.
  CurlAnswer bare = get(dev_, base() + "/-/ci/editor?ref=&rev=bare");
  EXPECT_THAT(bare.body, HasSubstr("There is no wend-ci-cd.yml on this branch yet."));
  EXPECT_THAT(bare.body, HasSubstr("# Uncomment the job to run it.\n#\n# stages:"));
  EXPECT_THAT(bare.body, HasSubstr("name=\"message\" required value=\"Add wend-ci-cd.yml\""));
  EXPECT_THAT(bare.body, HasSubstr("name=\"base\" value=\"bare\""));

  // A file over the limit shows an empty text, not the starter.
  CurlAnswer huge = get(dev_, base() + "/-/ci/editor?ref=huge");
  EXPECT_EQ(huge.code, 200);
  EXPECT_THAT(huge.body, HasSubstr("aria-label=\"Pipeline file\">\n</textarea>"));
  EXPECT_THAT(huge.body, Not(HasSubstr("hhhh")));
  EXPECT_THAT(huge.body, Not(HasSubstr("There is no wend-ci-cd.yml")));
  // Unsafe revisions open the default branch; a reader sees the text read-only, no form.
  for (const char* q : {"?ref=main..inc", "?ref=+", "?rev=-x"}) {
    CurlAnswer a = get(rep_, base() + "/-/ci/editor" + q);
    EXPECT_EQ(a.code, 200) << q;
    EXPECT_THAT(a.body, HasSubstr("name=\"base\" value=\"main\"")) << q;
    EXPECT_THAT(a.body, HasSubstr(" readonly>")) << q;
    EXPECT_THAT(a.body, Not(HasSubstr("name=\"message\""))) << q;
  }
  // A visitor of the public repository reads it too.
  EXPECT_EQ(Curl(site_->URL(base() + "/-/ci/editor")).code, 200);
}

// The editor as a person uses it: typing marks the line of a finding after the pause, fixing
// the text clears it, and the save commits the text; no console or policy problems.
TEST_F(CIEditor, InTheBrowser) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  auto clean = [](const Result<std::vector<std::string>>& problems) {
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, ::testing::IsEmpty());
  };
  auto eval = [&](const std::string& js) {
    auto out = b.Eval(js);
    EXPECT_TRUE(out) << js << ": " << (out ? "" : out.error().Text());
    return out ? *out : std::string();
  };
  auto shot = [&](const std::string& name) {
    auto png = b.CapturePNG();
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_TRUE(base::WriteFileAtomic("ci-editor-" + name + ".png", *png, 0644));
  };
  // Types the text as a person would (one input event) and waits until the status shows want.
  auto type = [&](const std::string& text, const std::string& want) {
    eval("var t = document.getElementById('ci-body'); t.value = " + nlohmann::json(text).dump() +
         "; t.dispatchEvent(new Event('input'))");
    return eval(
        "new Promise(done => { let n = 0; const w = () => {"
        " const s = document.getElementById('ci-status');"
        " if (s.classList.contains('" +
        want +
        "') || ++n > 100) done(s.className);"
        " else setTimeout(w, 50); }; w(); })");
  };

  const std::string page = site_->URL(base() + "/-/ci/editor?ref=work");
  clean(b.Load(page));
  auto [cookie, csrf] = session(dev_);
  ASSERT_TRUE(
      testing::SetSessionCookie(b, site_->URL("/healthz"), cookie.substr(cookie.find('=') + 1)));
  clean(b.Load(page));
  EXPECT_EQ(eval("document.getElementById('ci-body').readOnly"), "false");
  EXPECT_EQ(eval("document.querySelectorAll('#ci-nums .bad').length"), "0");

  // An unknown field on line 7.
  const std::string broken = std::string(kGood) + "colour: blue\n";
  EXPECT_EQ(type(broken, "failed"), "\"cistatus failed\"");
  EXPECT_EQ(eval("[...document.querySelectorAll('#ci-nums .bad')].map(d => d.textContent)"
                 ".join(',')"),
            "\"7\"");
  EXPECT_EQ(eval("document.querySelectorAll('#ci-rows .cirow.bad').length"), "1");
  EXPECT_THAT(eval("document.getElementById('ci-findings').textContent"),
              HasSubstr("7: unknown field \\\"colour\\\""));
  EXPECT_EQ(eval("document.getElementById('ci-status').textContent"), "\"1 issue\"");
  EXPECT_EQ(eval("document.querySelectorAll('#ci-rows .cirow').length"), "8");
  shot("broken");
  eval("window.scrollTo(0, document.body.scrollHeight)");
  shot("broken-form");
  eval("window.scrollTo(0, 0)");

  // Fixed: the mark goes, the rows are highlighted again.
  const std::string fixed = std::string(kGood) + "# from the browser\n";
  EXPECT_EQ(type(fixed, "passed"), "\"cistatus passed\"");
  EXPECT_EQ(eval("document.querySelectorAll('#ci-nums .bad').length"), "0");
  EXPECT_EQ(eval("document.querySelectorAll('#ci-rows .hl-c').length"), "1");
  EXPECT_EQ(eval("document.getElementById('ci-findings').children.length"), "0");
  eval(
      "document.querySelector('input[name=message]').value = 'Pipeline from the browser';"
      "document.querySelector('input[name=branch]').value = 'from-browser'");
  shot("fixed");
  clean(b.Click("#ci-form button[type=submit]"));
  EXPECT_THAT(eval("document.querySelector('.flash-notice').textContent"), HasSubstr("Committed."));
  EXPECT_EQ(eval("document.querySelector('input[name=base]').value"), "\"from-browser\"");
  EXPECT_EQ(fileAt("refs/heads/from-browser"), fixed);
  auto log =
      site_->Git({"-C", site_->Bare(repo_), "log", "-1", "--format=%s", "refs/heads/from-browser"});
  EXPECT_EQ(base::Trim(log.out), "Pipeline from the browser");
  shot("saved");
  clean(b.Problems());
}

// The editor is reached the way a person finds it: from the repository's side bar to the CI
// pages, whose navigation leads to the editor of the default branch; the side bar keeps the CI
// entry marked there.
TEST_F(CIEditor, ReachedFromTheSideBarAndTheCIPages) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  auto clean = [](const Result<std::vector<std::string>>& problems) {
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, ::testing::IsEmpty());
  };
  auto eval = [&](const std::string& js) {
    auto out = b.Eval(js);
    EXPECT_TRUE(out) << js << ": " << (out ? "" : out.error().Text());
    return out ? *out : std::string();
  };
  for (const store::User* who : {&dev_, &rep_}) {
    SCOPED_TRACE(who->Username);
    auto [cookie, csrf] = session(*who);
    ASSERT_TRUE(
        testing::SetSessionCookie(b, site_->URL("/healthz"), cookie.substr(cookie.find('=') + 1)));
    clean(b.Load(site_->URL(base())));
    clean(b.Click(".side .sidenav a[href='" + base() + "/-/pipelines']"));
    EXPECT_EQ(eval("location.pathname"), "\"" + base() + "/-/pipelines\"");
    clean(b.Click(".pipenav a[href='" + base() + "/-/ci/editor']"));
    EXPECT_EQ(eval("location.pathname"), "\"" + base() + "/-/ci/editor\"");
    EXPECT_EQ(eval("document.querySelector('h1').textContent.trim()"), "\"Pipeline Editor\"");
    EXPECT_EQ(eval("document.getElementById('ci-body').value"),
              nlohmann::json(std::string(kGood)).dump());
    EXPECT_EQ(eval("document.querySelector('.pipenav a.on').getAttribute('href')"),
              "\"" + base() + "/-/ci/editor\"");
    EXPECT_EQ(eval("document.querySelector('.side .sidenav a.on').getAttribute('href')"),
              "\"" + base() + "/-/pipelines\"");
  }
}

}  // namespace
}  // namespace wendrix::e2e
