// Branch, tag and file-commit operations of the website and the API.
#include "server/repo/refops.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "access/patterns.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/branches.h"
#include "gitrepo/commit.h"
#include "gitrepo/namelease.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_intent.h"
#include "gitrepo/run.h"
#include "gitrepo/tags.h"
#include "http/form.h"
#include "http/request.h"
#include "names/names.h"
#include "server/core/errors.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "server/repo/repo_guard.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/patterns.h"

namespace wendrix::server {

namespace {

// Joins an HTTP status to a message key and its arguments, so that one returned error carries both
// the answer's code and its text.
Error fail(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

// The role of the caller, refused below developer.
Result<access::Role> developerRole(Server& s, const base::Context& ctx, const store::User& user,
                                   const store::Repo& repo) {
  // A failed lookup leaves here with the 500 that repoRole gave it; only a role that was found and
  // is too low becomes 403. Callers that must judge protected names go on to use the returned
  // role.
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (!role.CanWriteCode()) return Fail(fail(403, "err.forbidden"));
  return role;
}

std::vector<std::string> branchPatterns(Server& s, const base::Context& ctx,
                                        const store::Repo& repo) {
  return store::ProtectedPatterns(*s.Store, ctx, repo.ID).value_or(std::vector<std::string>{});
}

std::vector<std::string> tagPatterns(Server& s, const base::Context& ctx, const store::Repo& repo) {
  return store::ProtectedTagPatterns(*s.Store, ctx, repo.ID).value_or(std::vector<std::string>{});
}

// A branch that a protected pattern covers may be made (or renamed to) only by whoever may
// push to it.
Status protectedTarget(Server& s, const base::Context& ctx, const store::Repo& repo,
                       const access::Role& role, std::string_view name) {
  // The role is asked only when a pattern covers the name; the argument true stands for a
  // protected branch.
  if (access::BranchProtected(branchPatterns(s, ctx, repo), name) && !role.CanPushBranch(true)) {
    return Fail(fail(403, "edit.protected"));
  }
  return {};
}

// Gives a plain error the status 400 and lets success through. It suits errors that carry only a
// message, such as those of branchLockError.
Status as400(const Status& st) {
  if (st) return {};
  return Fail(opError(400, st.error()));
}

}  // namespace

Result<std::string> repoPath(std::string_view raw) {
  std::string p = base::Trim(raw);
  for (char& c : p) {
    // Backslashes are turned before the checks, so "\docs" is seen as "/docs" and refused for its
    // leading slash, while "docs\a.md" passes as "docs/a.md".
    if (c == '\\') c = '/';
  }
  // Two dots are refused anywhere, not just as a whole path segment, so "notes..txt" fails as well
  // as "../notes.txt".
  if (p.empty() || p.starts_with('/') || p.find("..") != std::string::npos ||
      p.find_first_of("\r\n") != std::string::npos) {
    return Fail(fail(400, "err.sugFile"));
  }
  return p;
}

Result<access::Role> repoRole(Server& s, const base::Context& ctx, const store::User& user,
                              const store::Repo& repo) {
  auto role = store::EffectiveRole(*s.Store, ctx, user.ID, repo.ID);
  // A lookup that fails is the server's error, not a missing right, hence 500 instead of 403.
  if (!role) return Fail(opError(500, role.error()));
  return *role;
}

std::string decodeBranch(std::string_view text) {
  std::string cur = base::Trim(text);
  // Names may arrive escaped more than once. "feature%252Fx" becomes "feature%2Fx", then
  // "feature/x"; the third pass changes nothing and ends the loop. Text that cannot be unescaped
  // is kept as it stood before that pass.
  for (int pass = 0; pass < 3; ++pass) {
    auto next = http::PathUnescape(cur);
    if (!next || *next == cur) break;
    cur = std::move(*next);
  }
  return cur;
}

std::string pathWildcard(const http::Request& r, std::string_view name) {
  return decodeBranch(r.PathValue(name));
}

// Refuses to let a branch be deleted or renamed away. The default branch is locked even when no
// pattern covers it, and no role is asked, so maintainers are refused too. The error has no
// status; callers here add 400.
Status branchLockError(Server& s, const base::Context& ctx, std::string_view name,
                       const store::Repo& repo) {
  if (name == repo.DefaultBranch || access::BranchProtected(branchPatterns(s, ctx, repo), name)) {
    return Fail(Error::Localised("err.branchLocked", {std::string(name)}));
  }
  return {};
}

namespace {

// A branch named like one of git's own refs, like another ref or like a full object id: the push
// rule never lets one be made or moved, so neither does a file commit.
bool ambiguousBranch(std::string_view name) {
  return names::GitsOwnRefName(name) || names::NamesAnotherRef(name) || names::SpellsObjectID(name);
}

// What git's own rules for a ref name refuse.
bool gitRefusesBranch(std::string_view name) {
  // A leading dash would let git take the name for an option on its command line.
  if (name.empty() || name.starts_with('-') || name.starts_with('/') || name.ends_with('/') ||
      name.ends_with('.')) {
    return true;
  }
  // These sequences have a meaning of their own in git: "a..b" is a range and "main@{1}" an
  // earlier position of main.
  for (std::string_view bad : {"..", "//", "@{"}) {
    if (name.find(bad) != std::string_view::npos) return true;
  }
  return name.find_first_of(" \t\n~^:?*[\\") != std::string_view::npos;
}

}  // namespace

bool validBranchName(std::string_view name) {
  // The same two tests as in commitBranchName, reduced to yes or no. A change to the rule belongs
  // in the two helpers, so that both stay in step.
  return !gitRefusesBranch(name) && !ambiguousBranch(name);
}

Status commitBranchName(std::string_view name) {
  // Names git cannot take, the empty one included, are sorted out first. What reaches the second
  // test is well formed but could be read as something else, and its message quotes the name.
  if (gitRefusesBranch(name)) return Fail(fail(400, "edit.badBranch"));
  if (ambiguousBranch(name)) return Fail(fail(400, "err.branchName", {std::string(name)}));
  return {};
}

std::string commitEmail(const Server& s, const store::User& user) {
  return user.Username + "@" + s.Cfg.Git.CommitEmailDomain;
}

Status opCreateBranch(Server& s, const base::Context& ctx, const store::User& user,
                      const store::Repo& repo, std::string_view name_in, std::string_view from) {
  access::Role role = TRY(developerRole(s, ctx, user, repo));
  const std::string name = base::Trim(name_in);
  // The trimmed name is the one checked, judged against the patterns and created; using name_in
  // further down would bypass these checks.
  if (auto ok = names::ValidBranch(name); !ok) return Fail(opError(400, ok.error()));
  TRY(protectedTarget(s, ctx, repo, role, name));
  const std::string start = safeRev(from, repo.DefaultBranch);
  if (start.empty()) return Fail(fail(400, "err.branches"));
  const std::string dir = TRY(gdir(s, repo));
  // A name already taken gets its own message here, before any change is begun.
  if (gitrepo::HasBranch(ctx, s.Git, dir, name)) return Fail(fail(400, "err.branchName", {name}));
  // The git change is handed over as a function that returns the refs it moved, so that
  // postReceive can process them for this repository and user.
  return as400(postReceive(
      s, [&] { return gitrepo::CreateBranch(ctx, s.Git, dir, name, start); }, repo, user));
}

Status opDeleteBranch(Server& s, const base::Context& ctx, const store::User& user,
                      const store::Repo& repo, std::string_view name_in,
                      std::string_view confirm_in) {
  TRY(developerRole(s, ctx, user, repo));
  const std::string name = decodeBranch(name_in);
  const std::string confirm = decodeBranch(confirm_in);
  // Both texts were decoded the same way, so an escaped name from the address matches one typed in
  // plain. The test for empty is needed because two empty texts would also be equal.
  if (name.empty() || confirm != name) return Fail(fail(400, "err.branchConfirm"));
  // Once the role is known to be high enough it plays no further part: the lock holds for
  // everyone.
  TRY(as400(branchLockError(s, ctx, name, repo)));
  const std::string dir = TRY(gdir(s, repo));
  return as400(postReceive(
      s, [&] { return gitrepo::DeleteBranch(ctx, s.Git, dir, name); }, repo, user));
}

Status opRenameBranch(Server& s, const base::Context& ctx, const store::User& user,
                      const store::Repo& repo, std::string_view old_in, std::string_view new_in,
                      std::string_view confirm_in) {
  access::Role role = TRY(developerRole(s, ctx, user, repo));
  const std::string old_name = decodeBranch(old_in);
  const std::string new_name = decodeBranch(new_in);
  const std::string confirm = decodeBranch(confirm_in);
  if (old_name.empty() || confirm != old_name) return Fail(fail(400, "err.branchConfirm"));
  // Only the new name must meet the naming rule. The old one is not checked, so a branch whose
  // name breaks the rule can still be renamed to a good one.
  if (auto ok = names::ValidBranch(new_name); !ok) return Fail(opError(400, ok.error()));
  // The two names are held to different rules: the old one must not be locked for anyone, while
  // the new one may be protected if the role may push there.
  TRY(as400(branchLockError(s, ctx, old_name, repo)));
  TRY(protectedTarget(s, ctx, repo, role, new_name));
  const std::string dir = TRY(gdir(s, repo));
  // This also stops renaming a branch to its own name, since that branch exists.
  if (gitrepo::HasBranch(ctx, s.Git, dir, new_name)) {
    return Fail(fail(400, "err.branchName", {new_name}));
  }
  // The rename's refs are processed whatever the store says: they moved.
  std::optional<Error> stored;
  TRY(as400(postReceive(
      s,
      [&]() -> Result<gitrepo::RefChanges> {
        // When git refuses the rename, TRY leaves the function here and the merge requests keep
        // the old branch name. They are changed only after the branch has really moved.
        auto moved = TRY(gitrepo::RenameBranch(ctx, s.Git, dir, old_name, new_name));
        if (auto renamed = store::RenameOpenMRBranches(*s.Store, ctx, repo.ID, old_name, new_name);
            !renamed)
          stored = renamed.error();
        return moved;
      },
      repo, user)));
  // At this point the branch has its new name and its refs are processed. The caller still gets an
  // error when the open merge requests could not be updated.
  if (stored) return Fail(opError(400, *stored));
  return {};
}

Status opCreateTag(Server& s, const base::Context& ctx, const store::User& user,
                   const store::Repo& repo, std::string_view name_in, std::string_view target_in,
                   std::string_view message) {
  access::Role role = TRY(developerRole(s, ctx, user, repo));
  const std::string name = base::Trim(name_in);
  if (auto ok = names::ValidTag(name); !ok) return Fail(opError(400, ok.error()));
  // Tag patterns go through the same matcher as branch patterns, but a covered tag takes a
  // maintainer. opDeleteTag applies the same rule, so whoever may not make such a tag may not
  // remove it either.
  if (access::BranchProtected(tagPatterns(s, ctx, repo), name) &&
      !role.AtLeast(access::Role(access::kMaintainer))) {
    return Fail(fail(403, "err.tagProtected", {name}));
  }
  std::string target = base::Trim(target_in);
  // Without a target the tag is put on the default branch.
  if (target.empty()) target = repo.DefaultBranch;
  const std::string dir = TRY(gdir(s, repo));
  return as400(postReceive(
      s,
      [&] {
        return gitrepo::CreateTag(ctx, s.Git, dir, name, target, message, user.Username,
                                  commitEmail(s, user));
      },
      repo, user));
}

Status opDeleteTag(Server& s, const base::Context& ctx, const store::User& user,
                   const store::Repo& repo, std::string_view name_in) {
  access::Role role = TRY(developerRole(s, ctx, user, repo));
  const std::string name = base::Trim(name_in);
  if (access::BranchProtected(tagPatterns(s, ctx, repo), name) &&
      !role.AtLeast(access::Role(access::kMaintainer))) {
    return Fail(fail(403, "err.tagProtected", {name}));
  }
  const std::string dir = TRY(gdir(s, repo));
  // Deleting a tag does not go through postReceive, so the repository's refs are reported as
  // changed by hand. TRY returns first on failure, and refsChanged then does not run.
  TRY(as400(gitrepo::DeleteTag(ctx, s.Git, dir, name)));
  refsChanged(s, repo);
  return {};
}

// Makes sure the branch is there before a commit. The result is the id of the commit a new branch
// starts at, or an empty string when this call made none; opWriteFiles relies on that difference
// to tell a created branch from a moved one.
Result<std::string> ensureBranch(Server& s, const base::Context& ctx, const std::string& dir,
                                 const std::string& branch, const std::string& start,
                                 const std::string& scratch) {
  // The environment for git is built on this directory, so it has to exist first. Mode 0700 keeps
  // other accounts out of it.
  const std::string home = scratch + "/home";
  if (auto made = base::MakeDirs(home, 0700); !made) {
    return Fail(gitrepo::GitCause(made.error().Text(), "edit.failWrite"));
  }
  const std::string server_email = "wendrix@" + s.Cfg.Git.CommitEmailDomain;
  base::Env env = gitrepo::CommandEnv("wendrix", server_email, home, home);
  auto has = [&](const std::string& ref) {
    auto out = gitrepo::run(
        ctx, s.Git, env, gitrepo::WithRevs({"-C", dir, "rev-parse", "--verify", "--quiet"}, {ref}));
    return out && !base::Trim(*out).empty();
  };
  // Refs by their exact names: git's lookup of a missing one would go on to other refs.
  auto hasRef = [&](const std::string& ref) { return gitrepo::HasRef(ctx, s.Git, dir, ref); };
  if (hasRef(gitrepo::BranchRef(branch))) return std::string();
  // A branch and a tag never share a name.
  if (hasRef(gitrepo::TagRef(branch))) return Fail(Error::Localised("err.branchIsTag", {branch}));
  if (start.empty() || !hasRef(gitrepo::BranchRef(start))) {
    // When HEAD does not resolve, as in a repository without commits, there is nothing to branch
    // from. That is no error: the empty result lets the commit go ahead. With a HEAD, a missing
    // start branch is refused.
    if (!has("HEAD")) return std::string();
    return Fail(Error::Localised("edit.failBranch"));
  }
  // The commit the branch starts at, as the change reports it.
  auto at = gitrepo::RefID(ctx, s.Git, dir, gitrepo::BranchRef(start));
  if (!at || at->empty()) return Fail(Error::Localised("edit.failBranch"));
  gitrepo::RunOptions opts;
  opts.env = env;
  opts.combine_output = true;
  // Judged again behind the gate, where no other change makes a tag of the name meanwhile.
  auto gate = gitrepo::NameGate::Take(ctx, dir, {branch});
  if (!gate) return Fail(gate.error());
  if (hasRef(gitrepo::TagRef(branch))) return Fail(Error::Localised("err.branchIsTag", {branch}));
  gitrepo::RefChanges making;
  // The empty old id marks the ref as new. The change is built and announced before git is run, so
  // the announcement must not move below the command.
  making.Add(gitrepo::BranchRef(branch), "", *at);
  gitrepo::AboutToMove(making);
  // The branch is made from the id read above, not from the name of the start branch. If that
  // branch moves in between, the new one still starts where the change says. Should the branch
  // itself have appeared meanwhile, git refuses to make it again.
  auto made =
      gitrepo::runWith(ctx, s.Git, gitrepo::WithRevs({"-C", dir, "branch"}, {branch, *at}), opts);
  if (!made) return Fail(gitrepo::GitCause(base::Trim(made.error().Text()), "edit.failBranch"));
  return *at;
}

Result<std::string> opWriteFiles(Server& s, const base::Context& ctx, const store::User& user,
                                 const store::Repo& repo, std::string_view role_in,
                                 std::string_view branch_in, std::string_view start_in,
                                 std::string_view message_in, std::string_view description,
                                 const std::map<std::string, std::string>& writes,
                                 const std::vector<std::string>& deletes) {
  // A role passed in is taken as it is, without a lookup, so the caller answers for it.
  // opCommitActions passes an empty one and has it looked up here.
  access::Role role(role_in);
  if (role_in.empty()) role = TRY(repoRole(s, ctx, user, repo));
  if (!role.CanWriteCode()) return Fail(fail(403, "err.forbidden"));
  const std::string branch = base::Trim(branch_in);
  TRY(commitBranchName(branch));
  const std::string message = base::Trim(message_in);
  // The message is a single line; longer text belongs in the description, which is not limited
  // here.
  if (message.empty() || message.find_first_of("\r\n") != std::string::npos) {
    return Fail(fail(400, "edit.needMessage"));
  }
  // The start matters only for a branch that does not exist yet, since ensureBranch returns before
  // looking at it otherwise.
  const std::string start = start_in.empty() ? repo.DefaultBranch : std::string(start_in);
  std::vector<std::string> patterns = branchPatterns(s, ctx, repo);
  if (access::BranchProtected(patterns, branch) && !role.CanPushBranch(true)) {
    return Fail(fail(403, "edit.protected"));
  }
  const std::string storage = s.StoragePath();
  if (storage.empty()) return Fail(fail(503, "err.noStorage"));
  // The scratch directory is shared by ensureBranch and CommitChanges, so the object holding it
  // has to outlive the postReceive call below.
  auto scratch = gitrepo::ScratchDir(s.StateDir, storage, "api-commit");
  if (!scratch) return Fail(opError(500, scratch.error()));
  const std::string dir = TRY(gdir(s, repo));
  // A branch the commit makes passes the rule of the branch form and the branch API, before
  // anything is made; one that is there already is written to as it is named.
  if (!gitrepo::HasBranch(ctx, s.Git, dir, branch)) {
    if (auto ok = names::ValidBranch(branch); !ok) return Fail(opError(400, ok.error()));
  }
  gitrepo::CommitRequest req;
  req.branch = branch;
  req.name = user.Username;
  req.email = commitEmail(s, user);
  req.message = message;
  req.description = std::string(description);
  req.files = writes;
  req.deletes = deletes;
  req.role = role.Value();
  // The commit gets the very patterns judged above, not a second reading that might differ.
  req.protected_branches = patterns;
  // The commit made is the branch head this change reports, whatever moves the branch after.
  std::string head;
  // The commit's failure once the branch was made: the branch stays, and is reported.
  std::optional<Error> failed;
  TRY(as400(postReceive(
      s,
      [&]() -> Result<gitrepo::RefChanges> {
        // The branch is made inside the change, so that it is processed as the ref change it
        // is even when the commit after it fails ("Nothing changed.").
        const std::string made = TRY(ensureBranch(s, ctx, dir, branch, start, scratch->path()));
        auto pushed = gitrepo::CommitChanges(ctx, s.Git, dir, scratch->path(), req);
        if (!pushed) {
          // No branch was made and no commit either, so no ref change needs processing and the
          // failure can be returned at once.
          if (made.empty()) return Fail(pushed.error());
          // The failure is put aside and the new branch returned as a success, because an error
          // from this function would keep the change from being reported. It reaches the caller
          // after postReceive is done.
          failed = pushed.error();
          gitrepo::RefChanges created;
          created.Add(gitrepo::BranchRef(branch), "", made);
          return created;
        }
        // A branch this change made is reported as created, not as moved from its start.
        if (!made.empty()) pushed->before.erase(gitrepo::BranchRef(branch));
        // If the commit reports no new position for the branch, head stays empty and the caller
        // receives an empty id.
        if (auto it = pushed->after.find(gitrepo::BranchRef(branch)); it != pushed->after.end())
          head = it->second;
        return *pushed;
      },
      repo, user)));
  // Reached with a failure only when the branch was created and the commit on it was not: the
  // caller gets a 400, yet the branch exists.
  if (failed) return Fail(opError(400, *failed));
  return head;
}

Result<std::string> opCommitActions(Server& s, const base::Context& ctx, const store::User& user,
                                    const store::Repo& repo, std::string_view branch,
                                    std::string_view start, std::string_view message,
                                    std::string_view description,
                                    const std::vector<fileAction>& actions) {
  // Writes are keyed by path, so of two writes to one file the later content wins.
  std::map<std::string, std::string> writes;
  std::vector<std::string> deletes;
  for (const fileAction& a : actions) {
    // Each path is checked while the lists are built, so one bad entry refuses the whole set
    // before the repository is touched. The cleaned path is used as the key, so "a\b.txt" and
    // "a/b.txt" are one file.
    std::string path = TRY(repoPath(a.Path));
    // An action left empty counts as a write, and "create" and "update" are treated alike.
    if (a.Action.empty() || a.Action == "create" || a.Action == "update") {
      writes[path] = a.Content;
    } else if (a.Action == "delete") {
      deletes.push_back(path);
    } else {
      return Fail(fail(400, "err.sugFile"));
    }
  }
  // All actions go into a single commit request. The empty role makes opWriteFiles look up the
  // user's own and refuse it below developer.
  return opWriteFiles(s, ctx, user, repo, "", branch, start, message, description, writes, deletes);
}

}  // namespace wendrix::server
