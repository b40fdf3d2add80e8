/*
 * Maps an owner and a name to a bare repository's folder, sets such repositories up, and decides
 * inside the hook whether a push may go through. Init creates the repository first, since both the
 * settings and the hooks need its folder to exist. For a push, PushEnv puts the role and the
 * protected patterns into environment variables; EvaluatePush takes a role and patterns as
 * arguments, reads the ref updates from a stream and stops at the first check that refuses. The
 * functions share no changing state: what lasts is in the repository folders, and
 * RemoveQuarantines clears the remains of broken-off pushes from those.
 */
#include "gitrepo/bare.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/namelease.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

const Error ErrRepoPath = opError(404, Error("repositorypad buiten de repositorymap"));

namespace {

// The test for an empty string is also what refuses doubled, leading or trailing slashes in an
// owner path, which split into empty segments. A NUL would end the path early once it is handed to
// a C call such as mkdir.
bool plainName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The size test must come first: on a shorter string the subtraction would wrap around and substr
// would throw.
bool endsInGit(std::string_view s) {
  return s.size() >= 4 && base::ToLower(s.substr(s.size() - 4)) == ".git";
}

}  // namespace

Result<std::string> OwnerDir(std::string_view storage, std::string_view owner) {
  if (owner.empty()) return Fail(ErrRepoPath);
  // An owner may have several segments: "team/sub" is accepted, while "team/x.git" is refused
  // because it would lie inside the repository x of team.
  for (const std::string& segment : base::Split(owner, "/"))
    if (!plainName(segment) || endsInGit(segment)) return Fail(ErrRepoPath);
  return base::JoinPath(base::JoinPath(storage, "repos"), owner);
}

Result<std::string> Dir(std::string_view storage, std::string_view owner, std::string_view name) {
  // A name that ends in ".git" itself is allowed, as the suffix is added regardless: "x.git" lives
  // in "x.git.git".
  if (!plainName(name)) return Fail(ErrRepoPath);
  return base::JoinPath(TRY(OwnerDir(storage, owner)), std::string(name) + ".git");
}

Status Init(std::string_view git, const std::string& dir, const std::string& branch,
            const std::string& hook_program) {
  // Only the parent is made here; git init makes the repository folder itself.
  TRY(base::MakeDirs(base::DirName(dir), 0755));
  auto ctx = base::Context::Background();
  // The "--" keeps a folder that begins with a dash from being read as an option.
  TRY(run(ctx, git, std::nullopt, {"init", "--bare", "--initial-branch", branch, "--", dir}));
  TRY(internal::applySettings(git, dir));
  return InstallHook(dir, hook_program);
}

namespace internal {

// Each setting is a git run of its own, and the first failure ends the loop with the earlier
// settings already written. Setting a key to the same value again changes nothing, so a repeated
// call does no harm.
Status applySettings(std::string_view git, const std::string& dir) {
  static const std::pair<const char*, const char*> kSettings[] = {
      {"http.receivepack", "true"},
      {"http.uploadpack", "true"},
      {"receive.denyCurrentBranch", "ignore"},
  };
  auto ctx = base::Context::Background();
  for (const auto& [key, value] : kSettings)
    TRY(run(ctx, git, std::nullopt, {"-C", dir, "config", key, value}));
  return {};
}

}  // namespace internal

// With exec the program takes the shell's place: it reads git's input directly, and its exit
// status is the hook's, by which git accepts or refuses a push in pre-receive. The hook's name
// goes in unquoted, so it must be a plain word like those in kHookNames.
std::string HookScript(std::string_view hook_program, std::string_view hook) {
  return "#!/bin/sh\nset -eu\nexec " + base::ShellQuote(hook_program) + " hook " +
         std::string(hook) + "\n";
}

std::size_t RemoveQuarantines(const std::string& storage) {
  // Folders only, never through a symbolic link.
  auto dirs = [](const std::string& path) {
    std::vector<std::string> out;
    // A folder that cannot be listed counts as empty, so one unreadable repository does not stop
    // the clean-up of the others.
    for (const std::string& name : base::ListDir(path).value_or(std::vector<std::string>{})) {
      std::string sub = base::JoinPath(path, name);
      auto info = base::Lstat(sub);
      if (info && info->is_dir && !info->is_symlink) out.push_back(name);
    }
    return out;
  };
  std::size_t removed = 0;
  std::string repos = base::JoinPath(storage, "repos");
  for (const std::string& owner : dirs(repos)) {
    std::string owner_dir = base::JoinPath(repos, owner);
    for (const std::string& repo : dirs(owner_dir)) {
      if (!repo.ends_with(".git")) continue;
      // The leases of pushes that were running: a process of a later boot may bear a holder's
      // id and start time.
      (void)RemoveLeases(base::JoinPath(owner_dir, repo));
      std::string objects = base::JoinPath(base::JoinPath(owner_dir, repo), "objects");
      for (const std::string& name : dirs(objects)) {
        if (!name.starts_with("incoming-") && !name.starts_with("tmp_objdir-incoming-")) continue;
        if (base::RemoveAll(base::JoinPath(objects, name))) ++removed;
      }
    }
  }
  return removed;
}

Status InstallHook(const std::string& dir, const std::string& hook_program) {
  if (hook_program.empty()) return Fail(Error("hook-binary ontbreekt"));
  // One level only: a repository that is not there gets no folders.
  std::string hooks = base::JoinPath(dir, "hooks");
  // An existing "hooks" folder is fine. EEXIST also comes back when a plain file has that name;
  // the writes below then fail.
  if (::mkdir(hooks.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(base::SysError("mkdir", hooks, errno));
  // Always executable: git skips a hook without the bit without a word, and a push would
  // then go unjudged (a tool that copied the repository may have dropped the modes).
  for (std::string_view name : kHookNames)
    TRY(base::WriteFileAtomic(base::JoinPath(hooks, name), HookScript(hook_program, name), 0755));
  return {};
}

base::Env PushEnv(std::string_view role, const std::vector<std::string>& branch_patterns,
                  const std::vector<std::string>& tag_patterns, base::Env onto) {
  onto.Set("WENDRIX_ROLE", std::string(role));
  onto.Set("WENDRIX_PROTECTED", base::Join(branch_patterns, "\n"));
  onto.Set("WENDRIX_PROTECTED_TAGS", base::Join(tag_patterns, "\n"));
  return onto;
}

// Reads character by character so that the limit applies while a line grows; an endless line never
// fills the memory.
Result<std::vector<access::RefUpdate>> ReadUpdates(std::istream& in) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::vector<access::RefUpdate> updates;
  std::string line;
  bool more = true;
  while (more) {
    line.clear();
    char c;
    // At the end of the input more turns false, but the line read so far is still handled below,
    // so a last line without a line feed counts too.
    while ((more = static_cast<bool>(in.get(c))) && c != '\n') {
      // Tested before the character is added: a line of exactly 65536 bytes passes, one more
      // fails.
      if (line.size() == kMaxLine) return Fail(Error("hookregel langer dan 64 KiB"));
      line.push_back(c);
    }
    // Tells a read error from a normal end. Without it, input that broke off would pass as a
    // shorter list, and the push would be judged on only part of its updates.
    if (in.bad()) return Fail(Error("hookinvoer lezen mislukt"));
    std::string_view trimmed = base::TrimView(line);
    if (trimmed.empty()) continue;
    auto fields = base::Fields(trimmed);
    if (fields.size() != 3) return Fail(Error(base::Sprintf("onverwachte hookregel %q", trimmed)));
    updates.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2])});
  }
  return updates;
}

Result<access::RefNames> RefNamesOf(const base::Context& ctx, std::string_view git,
                                    const std::string& dir) {
  auto out =
      TRY(run(ctx, git, std::nullopt,
              {"-C", dir, "for-each-ref", "--format=%(refname)", "refs/heads", "refs/tags"}));
  access::RefNames names;
  // Full ref names keep a branch and a tag of the same short name apart. The offsets 11 and 10 are
  // the lengths of the two prefixes, so "refs/heads/feature/x" gives the branch "feature/x".
  for (std::string_view line : base::Split(out, "\n")) {
    if (line.starts_with("refs/heads/"))
      names.branches.emplace(line.substr(11));
    else if (line.starts_with("refs/tags/"))
      names.tags.emplace(line.substr(10));
  }
  return names;
}

Result<std::vector<access::RefUpdate>> EvaluatePush(std::string_view role,
                                                    const std::vector<std::string>& branch_patterns,
                                                    const std::vector<std::string>& tag_patterns,
                                                    std::istream& in, const RefNamesLookup& names) {
  if (role.empty()) return Fail(Error("push geweigerd: geen Wendrix-rol"));
  auto updates = TRY(ReadUpdates(in));
  TRY(access::AuthorizeUpdates(access::Role(role), branch_patterns, tag_patterns, updates));
  // A push that makes no names skips the lookup, and with it whatever that costs. The lookup comes
  // after the authorisation, so a push refused there never gets this far.
  if (const std::vector<std::string> made = access::NamesMade(updates); !made.empty()) {
    auto existing = names(made);
    // A refusal meant for the pusher (another push is making the name) reads as it is.
    if (!existing && existing.error().AsLocalised()) return Fail(existing.error());
    // Any other failure gets a prefix saying what was being read, and still refuses the push:
    // names that could not be checked are not taken as free.
    if (!existing) return Fail(Wrap("branches en tags lezen", existing.error()));
    TRY(access::RefuseSharedNames(updates, *existing));
  }
  return updates;
}

}  // namespace wendrix::gitrepo
