// The pipeline file editor: page, lint endpoint, save and their operations.
#include "server/cifile/ci_editor.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "access/patterns.h"
#include "access/roles.h"
#include "base/strings.h"
#include "gitrepo/run.h"
#include "highlight/highlight.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/code/repo_pages.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/mr/mr_ops.h"
#include "server/repo/gitcache.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"
#include "store/merge_requests.h"
#include "store/patterns.h"

namespace wendrix::server {

// Each line is a YAML comment, so saving the starter unchanged defines no job.
const std::string_view kCIStarter =
    "# wend-ci-cd.yml\n"
    "# Uncomment the job to run it.\n"
    "#\n"
    "# stages:\n"
    "#   - test\n"
    "#\n"
    "# unit:\n"
    "#   stage: test\n"
    "#   image: alpine:3.20\n"
    "#   script:\n"
    "#     - echo hello\n";

namespace {

constexpr std::string_view kSuggestStem = "add-wend-ci-cd";

Error ciEditFail(int status, std::string key) {
  return opError(status, Error::Localised(std::move(key)));
}

// "/{owner}/{repo}/-/ci/editor?ref=" and the ref as a query component.
std::string editorURL(const store::Repo& repo, std::string_view ref) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/ci/editor?ref=" + http::QueryEscape(ref);
}

std::vector<std::string> protectedPatterns(Server& s, const base::Context& ctx,
                                           const store::Repo& repo) {
  return store::ProtectedPatterns(*s.Store, ctx, repo.ID).value_or(std::vector<std::string>{});
}

}  // namespace

// Turns the model into the map the "editor" template gets; the keys are the names it can use, so
// renaming one means changing the template too. The row HTML is wrapped because it already holds
// the highlighter's markup, while the issue texts go in as plain strings.
tmpl::Value ciEditorValue(const CIEditor& e) {
  tmpl::List rows, issues;
  for (const EditorLine& l : e.Rows) {
    rows.push_back(
        tmpl::Value(tmpl::Map{{"N", l.N}, {"HTML", tmpl::TrustedHtml(l.HTML)}, {"Bad", l.Bad}}));
  }
  for (const LintRow& i : e.Issues) {
    issues.push_back(
        tmpl::Value(tmpl::Map{{"Line", i.Line}, {"Text", i.Text}, {"Warning", i.Warning}}));
  }
  return tmpl::Value(tmpl::Map{
      {"Ref", e.Ref},
      {"Body", e.Body},
      {"Rows", tmpl::Value(std::move(rows))},
      {"Issues", tmpl::Value(std::move(issues))},
      {"Errors", e.Errors},
      {"Warnings", e.Warnings},
      {"Status", e.Status},
      {"Class", e.Class},
      {"Missing", e.Missing},
      {"NeedsMR", e.NeedsMR},
      {"Suggest", e.Suggest},
  });
}

// Lints the text, highlights it and sums up the result, for the page and for both lint answers.
// Ref, Missing, NeedsMR and Suggest depend on the repository and the user and are left for
// ciEditor to fill.
CIEditor ciEditorModel(const http::Request& r, std::string_view text,
                       const ci::IncludeReader& read) {
  CIEditor e;
  std::set<int> bad;
  for (const ci::Issue& issue : ci::Lint(text, read)) {
    LintRow row;
    row.Line = std::max(issue.Line, 1);
    row.Text = tr(r, issue.Key, issue.Args);
    row.Warning = issue.Warning;
    if (row.Warning) {
      ++e.Warnings;
    } else {
      ++e.Errors;
      // Only errors mark a row, and a set keeps two errors on one line from mattering twice.
      bad.insert(row.Line);
    }
    e.Issues.push_back(std::move(row));
  }
  std::vector<std::string> lines = highlight::Lines(kCIFile, text);
  if (lines.empty()) lines.emplace_back();
  // A final line feed opens one more, empty line: if the highlighter returns two lines for
  // "a\nb\n", the editor shows three rows.
  if (text.ends_with('\n')) lines.emplace_back();
  int n = 0;
  for (std::string& html : lines) {
    ++n;
    e.Rows.push_back(EditorLine{n, std::move(html), bad.count(n) > 0});
  }
  // Errors outrank warnings: one error and three warnings give "edit.issueOne" and "failed", and
  // the warnings show just in their count and in the issue list. The singular key is for exactly
  // one.
  if (e.Errors > 0) {
    e.Status = tr(r, e.Errors == 1 ? "edit.issueOne" : "edit.issues", e.Errors);
    e.Class = "failed";
  } else if (e.Warnings > 0) {
    e.Status = tr(r, e.Warnings == 1 ? "edit.warningOne" : "edit.warnings", e.Warnings);
    e.Class = "warning";
  } else {
    e.Status = tr(r, "edit.clean");
    e.Class = "passed";
  }
  e.Body = std::string(text);
  return e;
}

// Returns the text and whether the file is missing. An empty text with false means the file is
// empty or larger than the editor takes.
std::pair<std::string, bool> ciFileAt(Server& s, http::Request& r, const std::string& dir,
                                      const std::string& rev) {
  gitrepo::RunOptions opts;
  // One byte above the maximum lets a file of exactly kCIEditorMax bytes through and still reveals
  // a larger one, without reading all of it.
  opts.output_limit = kCIEditorMax + 1;
  auto out = gitrepo::runWith(
      r.Context(), s.Git,
      gitrepo::WithRevs({"-C", dir, "show"}, {rev + ":" + std::string(kCIFile)}), opts);
  // Any failure of git show counts as missing, such as a revision without the file or a repository
  // without commits.
  if (!out) return {"", true};
  // An oversized file is not reported as missing, since ciEditor would then offer the starter in
  // place of a file that exists.
  if (out->limited || out->out.size() > kCIEditorMax) return {"", false};
  return {std::move(out->out), false};
}

std::string suggestCIBranch(Server& s, http::Request& r, const std::string& dir,
                            const std::vector<std::string>& patterns) {
  // The bare stem is the first candidate, so the names run "add-wend-ci-cd", "add-wend-ci-cd-2"
  // and so on up to "add-wend-ci-cd-99".
  for (int i = 1; i <= 99; ++i) {
    std::string name(kSuggestStem);
    if (i > 1) name += "-" + std::to_string(i);
    // The suggestion is for someone who may not push to a protected branch, so a protected name is
    // no help even when it is free. Testing this first also saves a git run.
    if (access::BranchProtected(patterns, name)) continue;
    auto out = gitrepo::run(r.Context(), s.Git, std::nullopt,
                            gitrepo::WithRevs({"-C", dir, "rev-parse", "--verify", "--quiet"},
                                              {gitrepo::BranchRef(name)}));
    // With --verify --quiet, rev-parse fails without a message for a branch that does not exist,
    // so a failure or an empty answer marks the name as free.
    if (!out || base::Trim(*out).empty()) return name;
  }
  return std::string(kSuggestStem);
}

// The path must be relative to the repository root and use forward slashes. ".." is refused
// wherever it stands, so "ci/unit.yml" passes while "../unit.yml" and "a..b.yml" do not. An empty
// path would make git show list the root tree.
bool validInclude(std::string_view path) {
  return !path.empty() && !path.starts_with('/') && path.find('\\') == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

// Includes are read at the given revision, so changes to them that are not committed there do not
// count. The reader holds the server and the request by reference and must not outlive the
// request; dir and rev are copied.
ci::IncludeReader includeFrom(Server& s, http::Request& r, const std::string& dir,
                              const std::string& rev) {
  return [&s, &r, dir, rev](const std::string& path) -> Result<std::string> {
    if (!validInclude(path)) return Fail(Error("invalid include path"));
    return gitrepo::run(r.Context(), s.Git, std::nullopt,
                        gitrepo::WithRevs({"-C", dir, "show"}, {rev + ":" + path}));
  };
}

Result<nlohmann::json> opLintCI(Server& s, http::Request& r, std::string_view text,
                                std::string_view ref_in, const store::Repo& repo) {
  // Testing the size first spares the git lookups and the lint for a text that opSaveCI would
  // refuse as well.
  if (text.size() > kCIEditorMax) return Fail(ciEditFail(400, "edit.fail"));
  const std::string dir = TRY(gdir(s, repo));
  // A bare name is its branch's before its tag's.
  const std::string ref = revKey(s, r.Context(), repo, safeRev(ref_in, repo.DefaultBranch)).rev;
  CIEditor e = ciEditorModel(r, text, includeFrom(s, r, dir, ref));
  nlohmann::json issues = nlohmann::json::array();
  for (const LintRow& i : e.Issues) {
    issues.push_back({{"line", i.Line}, {"text", i.Text}, {"warning", i.Warning}});
  }
  nlohmann::json lines = nlohmann::json::array();
  nlohmann::json bad = nullptr;  // Null without errors; the first line number makes it a list.
  // "lines" carries no numbers, so its order matters: a 3 in "bad" refers to the line at index 2.
  for (const EditorLine& l : e.Rows) {
    lines.push_back(l.HTML);
    if (l.Bad) bad.push_back(l.N);
  }
  return nlohmann::json{{"status", e.Status},          {"statusClass", e.Class},
                        {"errors", e.Errors},          {"warnings", e.Warnings},
                        {"issues", std::move(issues)}, {"lines", std::move(lines)},
                        {"bad", std::move(bad)}};
}

Result<CISaved> opSaveCI(Server& s, const base::Context& ctx, const store::User& user,
                         const store::Repo& repo, std::string_view base_in,
                         std::string_view branch_in, std::string_view message,
                         std::string_view body, bool open_mr) {
  // The role is looked up before anything is written and then handed to opWriteFiles with the
  // commit.
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  const std::string base = safeRev(base_in, repo.DefaultBranch);
  const std::string branch(branch_in);
  TRY(commitBranchName(branch));
  if (body.size() > kCIEditorMax) return Fail(ciEditFail(400, "edit.fail"));
  // A merge request needs a source branch of its own, so the base and protected branches are
  // refused as its source. Without open_mr this test is skipped, as a commit straight to the base
  // is then an ordinary save.
  if (open_mr &&
      (branch == base || access::BranchProtected(protectedPatterns(s, ctx, repo), branch))) {
    return Fail(ciEditFail(400, "edit.badBranch"));
  }
  const std::map<std::string, std::string> writes = {{std::string(kCIFile), std::string(body)}};
  // The commit comes before the merge request, which needs the branch to exist with the new file.
  // An error further down therefore leaves the commit on the branch.
  CISaved saved;
  saved.Commit =
      TRY(opWriteFiles(s, ctx, user, repo, role.Value(), branch, base, message, "", writes, {}));
  if (!open_mr) return saved;
  // A second save to the same branch adds its commit to the merge request already open from it,
  // instead of opening another. The lookup goes by source branch alone, so its target may differ
  // from base.
  auto open = store::OpenMergeRequestsBySource(*s.Store, ctx, repo.ID, branch);
  if (!open) return Fail(opError(400, open.error()));
  if (!open->empty()) {
    saved.MR = open->front().Number;
    return saved;
  }
  store::MergeRequest mr =
      TRY(opCreateMR(s, ctx, user, repo, message, "", branch, base, /*draft=*/false));
  saved.MR = mr.Number;
  return saved;
}

void ciEditor(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  std::string asked = base::Trim(r.Query().Get("ref"));
  // "rev" is the fallback name for the parameter, read when "ref" is absent or blank.
  if (asked.empty()) asked = r.Query().Get("rev");
  const std::string ref = safeRev(asked, g.repo.DefaultBranch);
  View v = repoView(s, w, r, g.repo, g.role, tr(r, "edit.title"));
  v.Page = "editor";
  v.Set("Wide", true);
  v.Set("Rev", ref);
  branchList(s, r, v, g.repo, ref);
  const std::string dir = g.dir;
  // A bare name is its branch's before its tag's.
  const std::string at = revKey(s, ctx, g.repo, ref).rev;
  auto [text, missing] = ciFileAt(s, r, dir, at);
  if (missing) text = std::string(kCIStarter);
  // A refused save comes back with the text that was typed, linted as it stands.
  if (const http::Values* d = draftFields(v, "ci-editor")) text = d->Get("body");
  CIEditor e = ciEditorModel(r, text, includeFrom(s, r, dir, at));
  e.Ref = ref;
  // This speaks of the stored file, so it stays true when a draft has replaced the starter text.
  e.Missing = missing;
  const std::vector<std::string> patterns = protectedPatterns(s, ctx, g.repo);
  // A protected branch calls for a merge request just when the role may not push to protected
  // branches. The suggestion can take up to 99 git runs, so it is made for that case alone.
  e.NeedsMR = access::BranchProtected(patterns, ref) && !g.role.CanPushBranch(true);
  if (e.NeedsMR) e.Suggest = suggestCIBranch(s, r, dir, patterns);
  v.Set("Editor", ciEditorValue(e));
  s.render(w, "editor", std::move(v));
}

void lintCI(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  auto answer = opLintCI(s, r, r.FormValue("body"), r.FormValue("ref"), g.repo);
  if (!answer) return answerStatus(s, w, r, answer.error());
  writeJSON(w, 200, *answer);
}

void saveCIEditor(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kDeveloper);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  // The draft is kept before the save is tried, so that a refusal can send the user back to the
  // editor with the typed text and choices.
  keepDraft(r, "ci-editor", {"body", "message", "branch", "open_mr"});
  const std::string branch = base::Trim(r.FormValue("branch"));
  const std::string base = r.FormValue("base");
  const bool open_mr = r.FormValue("open_mr") == "1";
  // A browser sends the lines of a text area ended by CR LF; the file keeps the line feeds the
  // person saw and the lint read.
  const std::string body = base::ReplaceAll(r.FormValue("body"), "\r\n", "\n");
  auto saved =
      opSaveCI(s, r.Context(), g.user, g.repo, base, branch, r.FormValue("message"), body, open_mr);
  if (!saved) {
    // The way back leads to the typed branch if its name is valid, and otherwise to the base, so
    // an invalid name does not end up in the address.
    const std::string back = !branch.empty() && validBranchName(branch)
                                 ? editorURL(g.repo, branch)
                                 : editorURL(g.repo, safeRev(base, g.repo.DefaultBranch));
    const Error& err = saved.error();
    return s.redirect(w, r, back, "", s.commitProblem(r, &err));
  }
  // A merge request that was already open leads to its page just as a new one does, with the same
  // message.
  if (open_mr && saved->MR > 0) {
    return s.redirect(w, r,
                      "/" + g.repo.OwnerPath + "/" + g.repo.Name + "/-/merge-requests/" +
                          std::to_string(saved->MR),
                      tr(r, "flash.mrOpened"), "");
  }
  s.redirect(w, r, editorURL(g.repo, branch), tr(r, "edit.saved"), "");
}

}  // namespace wendrix::server
