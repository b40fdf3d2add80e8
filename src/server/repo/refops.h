// The shared operations that change a repository's refs from the website or the API (other
// than a push): creating, deleting and renaming branches, creating and deleting tags, and one
// commit of file writes and deletions made in a scratch clone. Each takes the acting user and
// the repository, checks the caller's role itself and fails with an operation error (status
// and localisable message). Every ref change except a tag deletion runs inside postReceive, so
// the after-push processing follows it. Also the small helpers these operations and their
// callers share (repoRole, decodeBranch, pathWildcard, branchLockError, validBranchName,
// ensureBranch). Uses store, gitrepo, names, access and postReceive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The user's role on the repository; a store failure is a 500.
Result<access::Role> repoRole(Server& s, const base::Context& ctx, const store::User& user,
                              const store::Repo& repo);

// A branch name from a form or a path: trimmed, then percent-decoded as a path segment up to
// three times ("+" stays "+"); a pass that fails on a malformed escape or changes nothing stops.
std::string decodeBranch(std::string_view text);
// The route wildcard's value through decodeBranch.
std::string pathWildcard(const http::Request& r, std::string_view name);

// "err.branchLocked" for the default branch and for a name a protected pattern covers, for
// every role.
Status branchLockError(Server& s, const base::Context& ctx, std::string_view name,
                       const store::Repo& repo);

// A repository-relative file path of the API: trimmed, backslashes as "/"; empty, starting
// with "/", or holding "..", a carriage return or a line feed is 400 "err.sugFile".
Result<std::string> repoPath(std::string_view raw);

// The lighter name rule for a branch a file commit may target: what git takes as a branch
// name, and none named like one of git's own refs, like another ref or like a full object id.
bool validBranchName(std::string_view name);
// The same with its refusal: 400 "err.branchName" (the branch form's text, with the name) for
// a name like one of git's own refs, another ref or a full object id; 400 "edit.badBranch" for
// one git refuses.
Status commitBranchName(std::string_view name);

// The commit identity's e-mail: the user name, "@" and the commit e-mail domain.
std::string commitEmail(const Server& s, const store::User& user);

Status opCreateBranch(Server& s, const base::Context& ctx, const store::User& user,
                      const store::Repo& repo, std::string_view name, std::string_view from);
Status opDeleteBranch(Server& s, const base::Context& ctx, const store::User& user,
                      const store::Repo& repo, std::string_view name, std::string_view confirm);
Status opRenameBranch(Server& s, const base::Context& ctx, const store::User& user,
                      const store::Repo& repo, std::string_view old_name, std::string_view new_name,
                      std::string_view confirm);
Status opCreateTag(Server& s, const base::Context& ctx, const store::User& user,
                   const store::Repo& repo, std::string_view name, std::string_view target,
                   std::string_view message);
Status opDeleteTag(Server& s, const base::Context& ctx, const store::User& user,
                   const store::Repo& repo, std::string_view name);

// Prepares the branch of a file commit in the bare repository: nothing when it exists; made
// from the start branch otherwise, or left to the commit in a repository without commits.
// The commit it made the branch at; empty when it made none. Called inside the change's
// postReceive, so that the branch made is processed as a ref change of its own right.
Result<std::string> ensureBranch(Server& s, const base::Context& ctx, const std::string& dir,
                                 const std::string& branch, const std::string& start,
                                 const std::string& scratch);

// One commit of writes (path to whole content) and deletions on the branch; the branch head's
// id afterwards. An empty role is looked up.
Result<std::string> opWriteFiles(Server& s, const base::Context& ctx, const store::User& user,
                                 const store::Repo& repo, std::string_view role,
                                 std::string_view branch, std::string_view start,
                                 std::string_view message, std::string_view description,
                                 const std::map<std::string, std::string>& writes,
                                 const std::vector<std::string>& deletes);

// One action of the API's commit request.
struct fileAction {
  std::string Action;  // "create", "update", "delete", or empty (as "create").
  std::string Path;
  std::string Content;
};
Result<std::string> opCommitActions(Server& s, const base::Context& ctx, const store::User& user,
                                    const store::Repo& repo, std::string_view branch,
                                    std::string_view start, std::string_view message,
                                    std::string_view description,
                                    const std::vector<fileAction>& actions);

}  // namespace wendrix::server
