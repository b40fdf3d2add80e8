// Commits in scratch clones, and the classification of git's failures.
#include "gitrepo/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/internal.h"
#include "gitrepo/ref_intent.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

namespace {

// Makes commits on the server by cloning a bare repository into a scratch folder, writing and
// deleting files there, committing and pushing the result back. CommitChanges is the path through
// it: it checks the request before touching the disk, prepareWork lays out the folder and the
// environment, gitStep runs the git commands, and pushExpecting moves the branch only from the id
// the clone started with. Failures of these steps pass through classifyGit, which keeps git's text
// and picks a message key by its wording. A Scratch owns its folder and removes it when destroyed.
const Error kUnsafePath = Error::Localised("err.sugFile");

bool anyOf(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (base::Contains(text, p)) return true;
  return false;
}

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Owns one descriptor; a negative one stands for a failed open and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  // Swapping hands the old descriptor to the other object, which closes it when it goes: in
  // writeBeneath the parent folder is closed at the end of each round.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the text to rel below root, making missing folders (0755) and the file (0644, an
// existing file keeps its mode). No symbolic link below root is followed: one met on the way,
// or as the file itself, refuses the write with kUnsafePath.
Status writeBeneath(const std::string& root, std::string_view rel, std::string_view text) {
  // Empty and "." parts are dropped, so "a//./b" gives "a" and "b", and "." alone leaves nothing
  // and is refused. ".." is not handled here: the caller must have passed the path through
  // safeWorkPath.
  std::vector<std::string> parts;
  for (auto& p : base::Split(rel, "/"))
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
  if (parts.empty()) return Fail(kUnsafePath);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(base::SysError("open", root, errno));
  std::string at = root;
  // Each name is looked up relative to the descriptor of the folder reached so far. Opening the
  // whole path at once would let the kernel follow a link in the middle of it. The variable "at"
  // only serves the error messages.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    at = base::JoinPath(at, name);
    struct stat st;
    bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return Fail(base::SysError("stat", at, errno));
    if (exists && S_ISLNK(st.st_mode)) return Fail(kUnsafePath);
    // The last part is the file itself: it is checked for a link above but opened after the loop,
    // with dir left at its parent.
    if (i + 1 == parts.size()) break;
    // EEXIST means someone made the entry after the lookup above; the open below decides whether
    // it is a usable folder.
    if (!exists && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(base::SysError("mkdir", at, errno));
    // O_NOFOLLOW refuses a link that took the folder's place after the check above.
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) return Fail(kUnsafePath);
      return Fail(base::SysError("open", at, errno));
    }
    dir = std::move(next);
  }
  Fd file(::openat(dir.get(), parts.back().c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    if (errno == ELOOP) return Fail(kUnsafePath);
    return Fail(base::SysError("open", at, errno));
  }
  // A write may take only part of the text, so the rest goes round again; an interrupted call is
  // simply repeated. An empty text leaves an empty file, as the open truncated it.
  while (!text.empty()) {
    ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::SysError("write", at, errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One git run in the scratch clone; its failure classified.
Status gitStep(const base::Context& ctx, std::string_view git, const base::Env& env,
               std::vector<std::string> args, bool combine_output = false) {
  RunOptions opts;
  opts.env = env;
  opts.combine_output = combine_output;
  auto out = runWith(ctx, git, args, opts);
  if (!out) return Fail(classifyGit(out.error()));
  return {};
}

}  // namespace

// With "--verify" a HEAD without a commit is a failure, not a name echoed back as if it were an
// id.
Result<std::string> headID(const base::Context& ctx, std::string_view git, const base::Env& env,
                           const std::string& clone) {
  RunOptions opts;
  opts.env = env;
  auto out = runWith(ctx, git, {"-C", clone, "rev-parse", "--verify", "HEAD"}, opts);
  if (!out) return Fail(classifyGit(out.error()));
  return base::Trim(out->out);
}

// The lease carries the expected id itself, so git compares the remote ref with that value and not
// with the clone's tracking ref. A lease also waives git's fast-forward check, so HEAD must
// descend from expected for no commits to be lost.
Status pushExpecting(const base::Context& ctx, std::string_view git, const base::Env& env,
                     const std::string& clone, const std::string& bare, const std::string& ref,
                     const std::string& expected) {
  return gitStep(
      ctx, git, env,
      WithRevs({"-C", clone, "push", "--receive-pack=" + PinnedService(git, "receive-pack", bare),
                "--force-with-lease=" + ref + ":" + expected},
               {"origin", "HEAD:" + ref}));
}

// A moved-from Scratch has an empty path and removes nothing. A failed removal is ignored, as a
// destructor cannot report it.
Scratch::~Scratch() {
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

Result<std::string> TempRoot(std::string_view state_dir, std::string_view storage) {
  std::string root = base::Trim(state_dir);
  if (root.empty()) {
    const char* env = std::getenv("STATE_DIRECTORY");
    root = base::Trim(env ? env : "");
  }
  if (root.empty()) root = base::Trim(storage);
  if (root.empty()) return Fail(Error::Localised("edit.failWrite"));
  std::string tmp = base::JoinPath(root, "tmp");
  if (auto made = base::MakeDirs(tmp, 0750); !made)
    return Fail(GitCause(made.error().Text(), "edit.failWrite"));
  return tmp;
}

// The returned object owns the folder, so the caller must keep it alive for as long as anything
// uses the path.
Result<Scratch> ScratchDir(std::string_view state_dir, std::string_view storage,
                           std::string_view purpose) {
  const std::string tmp = TRY(TempRoot(state_dir, storage));
  auto dir = base::MakeTempDir(tmp, std::string(purpose) + "-");
  if (!dir) return Fail(GitCause(dir.error().Text(), "edit.failWrite"));
  return Scratch(std::move(*dir));
}

base::Env CommandEnv(std::string_view name, std::string_view email, std::string_view home,
                     std::string_view tmp) {
  base::Env env =
      base::Env::FromProcess({"WENDRIX_", "GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_CONFIG"});
  env.Unset("HOME");
  env.Unset("TMPDIR");
  env.Set("HOME", std::string(home));
  env.Set("TMPDIR", std::string(tmp));
  // Set after the GIT_CONFIG variables were stripped. An empty file in place of both
  // configurations leaves the clone's own settings and "-c" options.
  env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.Set("GIT_CONFIG_SYSTEM", "/dev/null");
  env.Set("GIT_AUTHOR_NAME", std::string(name));
  env.Set("GIT_AUTHOR_EMAIL", std::string(email));
  env.Set("GIT_COMMITTER_NAME", std::string(name));
  env.Set("GIT_COMMITTER_EMAIL", std::string(email));
  return env;
}

Result<WorkTree> prepareWork(const std::string& scratch, std::string_view name,
                             std::string_view email) {
  // The folder is emptied first; an empty or root path would empty far more.
  if (scratch.empty() || base::CleanPath(scratch) == "/")
    return Fail(Error("scratch folder ontbreekt"));
  TRY(base::RemoveAll(scratch));
  TRY(base::MakeDirs(scratch, 0755));
  std::string home = base::JoinPath(scratch, "home");
  std::string tmp = base::JoinPath(scratch, "tmp");
  for (const std::string& d : {home, tmp})
    if (::mkdir(d.c_str(), 0700) != 0) return Fail(base::SysError("mkdir", d, errno));
  // "home" and "tmp" lie beside the clone, not in it, so files that git or its helpers leave there
  // never show up in the checkout.
  return WorkTree{base::JoinPath(scratch, "repo"), CommandEnv(name, email, home, tmp)};
}

// The ".." test looks at the whole text, so "a..b" is refused as well. The ".git" test compares
// whole components: "x/.GIT/config" is refused, ".github/x" passes.
bool safeWorkPath(std::string_view path) {
  if (path.empty() || path.starts_with('/') || base::Contains(path, "\\") ||
      base::Contains(path, "..") || hasControl(path))
    return false;
  for (const auto& part : base::Split(path, "/"))
    if (base::EqualFold(part, ".git")) return false;
  return true;
}

Error GitCause(std::string git_text, std::string key) {
  return WithText(std::move(git_text), Error::Localised(std::move(key)));
}

// The first matching group wins, so a text with both "protected" and "permission denied" becomes
// "edit.protected". Passing localised errors through lets kUnsafePath from writeBeneath keep its
// own key.
Error classifyGit(const Error& err) {
  if (err.AsLocalised()) return err;
  std::string text = err.Text();
  std::string lower = base::ToLower(text);
  std::string key = "edit.failGit";
  if (anyOf(lower, {"nothing to commit", "nothing added"}))
    key = "edit.same";
  else if (anyOf(lower, {"protected", "beschermd", "geschützt", "protégée"}))
    key = "edit.protected";
  else if (anyOf(lower, {"author identity", "user.email", "user.name", "tell me who you are"}))
    key = "edit.failIdentity";
  else if (anyOf(lower,
                 {"permission denied", "read-only", "unable to access", "operation not permitted"}))
    key = "edit.failWrite";
  return GitCause(std::move(text), std::move(key));
}

Result<RefChanges> CommitChanges(const base::Context& ctx, std::string_view git,
                                 const std::string& bare, const std::string& scratch,
                                 const CommitRequest& req) {
  if (req.files.empty() && req.deletes.empty()) return Fail(Error::Localised("err.commitEmpty"));
  if (!internal::safeBranch(req.branch)) return Fail(Error::Localised("edit.badBranch"));
  for (const auto& [path, text] : req.files)
    if (!safeWorkPath(path)) return Fail(kUnsafePath);
  for (const auto& path : req.deletes)
    if (!safeWorkPath(path)) return Fail(kUnsafePath);

  auto work = prepareWork(scratch, req.name, req.email);
  if (!work) return Fail(classifyGit(work.error()));
  const std::string& clone = work->clone;
  const base::Env& env = work->env;

  // The repository is reached by its path: its git services get the pinned settings
  // themselves.
  TRY(gitStep(
      ctx, git, env,
      {"clone", "--upload-pack=" + PinnedService(git, "upload-pack", bare), "--", bare, clone}));
  // This lookup bypasses gitStep because its failure is an answer, not an error: base then stays
  // empty, and the push succeeds only if the branch still does not exist.
  RunOptions quiet;
  quiet.env = env;
  // The branch's id in the clone is the one the push expects to replace: none when the first
  // commit creates it.
  std::string base;
  if (!runWith(ctx, git, {"-C", clone, "rev-parse", "--verify", "--quiet", "HEAD"}, quiet)) {
    // No commit yet: the first one creates the branch.
    TRY(gitStep(ctx, git, env,
                WithRevs({"-C", clone, "symbolic-ref", "HEAD"}, {BranchRef(req.branch)})));
  } else {
    // The branch by its full name, on a detached HEAD that the push then moves: the clone also
    // holds the repository's tags, and a tag of the same name must not stand in for it.
    TRY(gitStep(ctx, git, env,
                WithRevs({"-C", clone, "switch", "--quiet", "--detach"},
                         {"refs/remotes/origin/" + req.branch})));
    base = TRY(headID(ctx, git, env, clone));
  }

  // Files are written and staged before the deletes run, so a path in both lists ends up deleted.
  for (const auto& [path, text] : req.files) {
    if (auto st = writeBeneath(clone, path, text); !st) return Fail(classifyGit(st.error()));
  }
  if (!req.files.empty()) {
    std::vector<std::string> add = {"-C", clone, "add", "--"};
    for (const auto& [path, text] : req.files) add.push_back(path);  // The map keeps byte order.
    // A new path covered by the checkout's ignore rules makes "git add" fail, and the whole commit
    // with it.
    TRY(gitStep(ctx, git, env, std::move(add)));
  }
  // "-f" is needed for a path just staged with other content, which git would otherwise refuse to
  // remove. Without "-r", a path that names a folder fails.
  for (const auto& path : req.deletes)
    TRY(gitStep(ctx, git, env, {"-C", clone, "rm", "-f", "--ignore-unmatch", "--", path}));

  std::vector<std::string> commit = {"-C",     clone, "-c",       "commit.gpgsign=false",
                                     "commit", "-m",  req.message};
  // The second "-m" makes the description a paragraph of its own, set off from the message by a
  // blank line.
  if (!base::TrimView(req.description).empty()) {
    commit.push_back("-m");
    commit.push_back(req.description);
  }
  // git explains "nothing to commit" on standard output.
  TRY(gitStep(ctx, git, env, std::move(commit), true));

  const std::string made = TRY(headID(ctx, git, env, clone));

  base::Env push_env = PushEnv(req.role, req.protected_branches, {}, env);
  const std::string ref = BranchRef(req.branch);
  RefChanges pushed;
  // An empty base reports a new branch. AboutToMove gets the change before the push, while the
  // caller gets it only once the push has succeeded.
  pushed.Add(ref, base, made);
  AboutToMove(pushed);
  TRY(pushExpecting(ctx, git, push_env, clone, bare, ref, base));
  return pushed;
}

}  // namespace wendrix::gitrepo
