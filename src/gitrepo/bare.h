// Bare repositories: where they live (Dir, OwnerDir), their creation with the settings the
// transports need (Init), the pre-receive hook that every push passes and the post-receive
// hook that tells what it changed (InstallHook), the
// environment that tells the hook who pushes (PushEnv) and the hook's decision (ReadUpdates,
// EvaluatePush; the judgement of each ref update is access::AuthorizeUpdates). Uses base and
// access.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "access/push.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace wendrix::gitrepo {

// What Dir and OwnerDir answer for an owner path or a name that would not give a folder of its
// own below storage/repos (compare with err.Is; its status is 404).
extern const Error ErrRepoPath;  // "repositorypad buiten de repositorymap"

// storage/repos/owner/name.git, only when it stays inside storage/repos with no component that
// is itself a repository folder: the owner path's segments and the name are plain names (not
// empty, not "." or "..", no NUL), the name holds no "/", and no owner segment ends in ".git"
// (in any case), which would put the folder inside another repository's. ErrRepoPath otherwise.
Result<std::string> Dir(std::string_view storage, std::string_view owner, std::string_view name);
// storage/repos/owner: the folder of every repository the owner has; it follows a renamed
// user. The owner path as Dir checks it.
Result<std::string> OwnerDir(std::string_view storage, std::string_view owner);

// Creates the bare repository with the initial branch, turns on smart HTTP both ways and
// receiving into the current branch, and installs the hooks. The owner's folder is
// created when missing; on failure the directory may remain partly made.
Status Init(std::string_view git, const std::string& dir, const std::string& branch,
            const std::string& hook_program);

// The hooks the repositories run, each started as "wendrix hook <name>".
inline constexpr std::string_view kHookNames[] = {"pre-receive", "post-receive"};

// A hook's script: "#!/bin/sh", "set -eu", then exec of the program (quoted for the shell) with
// "hook" and the hook's name.
std::string HookScript(std::string_view hook_program, std::string_view hook = "pre-receive");

// Writes each hook of kHookNames into the repository's "hooks" folder (the repository folder
// must exist; its "hooks" folder is made when missing, as after a restore, which brings no
// hooks) through a temporary file renamed into place, always with mode 0755, so a hook that
// lost its execute bit runs again. Fails with "hook-binary ontbreekt" for an empty program,
// writing nothing.
// Run at every start for every repository, it gives repositories made before a hook was added
// that hook too.
Status InstallHook(const std::string& dir, const std::string& hook_program);

// Removes what pushes killed midway left in the repositories below storage/repos: git's
// quarantine folders ("incoming-*", "tmp_objdir-incoming-*" in objects/), which hold objects
// that no ref names, and their leases on names (namelease.h). Only for start-up, before
// anything serves: a running push keeps its objects there. Returns how many folders went;
// failures are skipped.
std::size_t RemoveQuarantines(const std::string& storage);

// The push environment: onto (by default the server's own, without inherited WENDRIX_
// variables) with WENDRIX_ROLE, WENDRIX_PROTECTED and WENDRIX_PROTECTED_TAGS set, the pattern
// lists joined by line feeds; all three are always set, empty when there is nothing to say.
base::Env PushEnv(std::string_view role, const std::vector<std::string>& branch_patterns,
                  const std::vector<std::string>& tag_patterns,
                  base::Env onto = base::Env::FromProcess());

// The ref updates git writes to the hook: one "old new ref" line each, fields separated by
// blanks or tabs, a carriage return before the line feed dropped and blank lines skipped. A
// line without exactly three fields fails with "onverwachte hookregel %q"; one longer than
// 64 KiB, or a read error, ends the reading with an error.
Result<std::vector<access::RefUpdate>> ReadUpdates(std::istream& in);

// The repository's branch and tag names, for the rule that they never share a name; it gets
// the names the push makes (access::NamesMade), which no other change may make meanwhile.
using RefNamesLookup =
    std::function<Result<access::RefNames>(const std::vector<std::string>& made)>;
// Every branch and tag name of the repository in dir, read with one git run.
Result<access::RefNames> RefNamesOf(const base::Context& ctx, std::string_view git,
                                    const std::string& dir);

// The hook's whole decision for one push: no role refuses at once ("push geweigerd: geen
// Wendrix-rol", the input left unread); otherwise the updates read from in are judged by
// access::AuthorizeUpdates, then, when the push makes a branch or makes or moves a tag, by
// access::RefuseSharedNames with the names that lookup gives for the names the push makes (its
// failure refuses the push; a localisable one reads as it is). Success means the push is accepted,
// and gives its updates.
Result<std::vector<access::RefUpdate>> EvaluatePush(std::string_view role,
                                                    const std::vector<std::string>& branch_patterns,
                                                    const std::vector<std::string>& tag_patterns,
                                                    std::istream& in, const RefNamesLookup& names);

}  // namespace wendrix::gitrepo
