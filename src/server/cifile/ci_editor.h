// The pipeline file editor of a repository ("/{owner}/{repo}/-/ci/editor"): the page with the
// file of a revision highlighted behind a text area, its line numbers marked where an error
// points and the list of findings; the lint endpoint the page calls while a person types
// (JSON); and the save, which commits "wend-ci-cd.yml" to a branch and, for a protected
// branch, to a new branch with a merge request. Also the page model (ciEditorModel), the
// reads from git it needs (ciFileAt, includeFrom) and the shared operations behind the two
// posts (opLintCI, opSaveCI). Uses ci, highlight, gitrepo, store, the repository guard and
// the file commits of refops.h.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ci/ci.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;

void ciEditor(Server& s, http::ResponseWriter& w, http::Request& r);
void lintCI(Server& s, http::ResponseWriter& w, http::Request& r);
void saveCIEditor(Server& s, http::ResponseWriter& w, http::Request& r);

// The pipeline file's name at the root of a repository.
inline constexpr std::string_view kCIFile = "wend-ci-cd.yml";
// The longest text the editor lints or commits, and the longest file it shows.
inline constexpr std::size_t kCIEditorMax = 200000;
// The text shown for a revision without a pipeline file: every line a comment.
extern const std::string_view kCIStarter;

// One row of the editor: its number from 1, its highlighted markup and whether an error
// (not a warning) names it.
struct EditorLine {
  int N = 0;
  std::string HTML;
  bool Bad = false;
};

// One finding as the editor lists it.
struct LintRow {
  int Line = 1;
  std::string Text;  // Translated.
  bool Warning = false;
};

struct CIEditor {
  std::string Ref;
  std::string Body;
  std::vector<EditorLine> Rows;
  std::vector<LintRow> Issues;
  int Errors = 0;
  int Warnings = 0;
  std::string Status;  // Translated.
  std::string Class;   // "failed", "warning" or "passed".
  bool Missing = false;
  bool NeedsMR = false;
  std::string Suggest;
};
tmpl::Value ciEditorValue(const CIEditor& e);

// Lints the text with the include reader and builds the rows, findings, counts and status
// line in the request's language.
CIEditor ciEditorModel(const http::Request& r, std::string_view text,
                       const ci::IncludeReader& read);

// The pipeline file at the revision: (text, missing). A revision or file git cannot show is
// ("", true); a file longer than kCIEditorMax is ("", false).
std::pair<std::string, bool> ciFileAt(Server& s, http::Request& r, const std::string& dir,
                                      const std::string& rev);

// The branch proposed for a save that needs a merge request: "add-wend-ci-cd", else
// "add-wend-ci-cd-2" up to "-99", the first that no pattern protects and that does not exist;
// "add-wend-ci-cd" when all are taken.
std::string suggestCIBranch(Server& s, http::Request& r, const std::string& dir,
                            const std::vector<std::string>& patterns);

// A path a local include may name: not empty, not starting with "/", without a backslash or
// "..".
bool validInclude(std::string_view path);

// The reader of local includes at the revision: each path validInclude accepts is read with
// git; any other is refused without running git.
ci::IncludeReader includeFrom(Server& s, http::Request& r, const std::string& dir,
                              const std::string& rev);

// The lint answer for the text at the ref (the default branch when the ref is not safe):
// {"status", "statusClass", "errors", "warnings", "issues", "lines", "bad"}. A text longer
// than kCIEditorMax is 400 "edit.fail".
Result<nlohmann::json> opLintCI(Server& s, http::Request& r, std::string_view text,
                                std::string_view ref, const store::Repo& repo);

// What a save did: the branch's new head and the merge request's number (0: none asked).
struct CISaved {
  std::string Commit;
  std::int64_t MR = 0;
};
// Commits the body as the pipeline file on the branch (made from the base when it does not
// exist) and, when asked, finds or opens the merge request from the branch into the base.
// A branch validBranchName refuses is 400 "edit.badBranch", a body over kCIEditorMax 400
// "edit.fail"; with a merge request, the base itself or a protected branch is 400
// "edit.badBranch". A failure to open the merge request comes after the commit, which stays.
Result<CISaved> opSaveCI(Server& s, const base::Context& ctx, const store::User& user,
                         const store::Repo& repo, std::string_view base, std::string_view branch,
                         std::string_view message, std::string_view body, bool open_mr);

}  // namespace wendrix::server
