// Commits the server makes for a user: a fresh working clone of the bare repository in a
// private scratch folder (own HOME and TMPDIR, git's global and system configuration off),
// committed under the user's name and pushed back through the pre-receive hook with the
// user's role and the protected branch patterns, so a scratch commit can do nothing the same
// user could not do by pushing. Also the classification of git's failures into messages the
// user can read. Uses base and the push environment of bare.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "gitrepo/ref_changes.h"

namespace wendrix::gitrepo {

// A scratch folder for one operation, removed with everything in it when this goes.
class Scratch {
 public:
  Scratch(Scratch&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();
  const std::string& path() const { return path_; }

 private:
  friend Result<Scratch> ScratchDir(std::string_view, std::string_view, std::string_view);
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The server's folder of temporary files, "tmp" below the state directory, else below
// $STATE_DIRECTORY, else below the storage path (each trimmed of blanks), made (0750) when
// missing. With none of them: "edit.failWrite"; a file-system failure: a GitCause of
// "edit.failWrite" with the system's message.
Result<std::string> TempRoot(std::string_view state_dir, std::string_view storage);

// A new folder "<purpose>-<random>" (mode 0700) in TempRoot, failing as TempRoot does.
// Purposes: "api-commit", "suggest", "merge".
Result<Scratch> ScratchDir(std::string_view state_dir, std::string_view storage,
                           std::string_view purpose);

// The environment of every git run in a scratch clone: the server's own without WENDRIX_,
// GIT_AUTHOR_*, GIT_COMMITTER_*, GIT_CONFIG*, HOME and TMPDIR, then HOME and TMPDIR as given,
// GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM "/dev/null", and the name and e-mail as both author
// and committer.
base::Env CommandEnv(std::string_view name, std::string_view email, std::string_view home,
                     std::string_view tmp);

struct WorkTree {
  std::string clone;  // "<scratch>/repo", not yet made: git clones into it.
  base::Env env;      // CommandEnv with the scratch folder's "home" and "tmp".
};
// Empties the scratch folder (remade with mode 0755) and makes its "home" and "tmp" (0700).
Result<WorkTree> prepareWork(const std::string& scratch, std::string_view name,
                             std::string_view email);

// A path that may be written or deleted in a checkout: relative, not empty, without a
// backslash, ".." anywhere or a control character, and without a component ".git" in any
// letter case (which would reach the clone's own configuration and hooks).
bool safeWorkPath(std::string_view path);

// The error of a failed server-side git operation: it reads as git's own text (for the log)
// and wraps the localisable error with the key (for the user).
Error GitCause(std::string git_text, std::string key);

// Localisable errors pass unchanged; any other becomes a GitCause whose key comes from its text:
// "edit.same", "edit.protected", "edit.failIdentity", "edit.failWrite" or "edit.failGit".
Error classifyGit(const Error& err);

struct CommitRequest {
  std::string branch;       // Short name; the first commit of an empty repository creates it.
  std::string name, email;  // Author and committer.
  std::string message;      // One line.
  std::string description;  // The body; ignored when blank.
  std::map<std::string, std::string> files;  // Path to the file's whole new text.
  std::vector<std::string> deletes;          // Paths to remove; a missing one is no error.
  std::string role;                          // The pusher's role, judged by the hook.
  std::vector<std::string> protected_branches;
};

// Clones the bare repository into the scratch folder, writes and deletes the files, commits
// and pushes to the branch, only while the branch is where the clone found it (or still missing
// when the commit is its first). Nothing changes in the bare repository unless the push
// succeeds; then the branch's move is reported.
// Errors: "err.commitEmpty" (nothing to do), "edit.badBranch" (a branch name that could act as
// an option), "err.sugFile" (an unsafe path, or one leading through a symbolic link of the
// checkout; refused before anything is committed), else classifyGit of the failure.
Result<RefChanges> CommitChanges(const base::Context& ctx, std::string_view git,
                                 const std::string& bare, const std::string& scratch,
                                 const CommitRequest& req);

// The id HEAD of the scratch clone names; a failure classified.
Result<std::string> headID(const base::Context& ctx, std::string_view git, const base::Env& env,
                           const std::string& clone);

// Pushes HEAD of the scratch clone to the full ref of the bare repository through its hook, with
// env as git's environment, only while the ref still names expected (empty: while there is no
// such ref); a failure classified. Every commit the server makes moves the ref ahead of
// expected, so the push is never one that drops commits.
Status pushExpecting(const base::Context& ctx, std::string_view git, const base::Env& env,
                     const std::string& clone, const std::string& bare, const std::string& ref,
                     const std::string& expected);

}  // namespace wendrix::gitrepo
