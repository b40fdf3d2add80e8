// The git layer's one runner: every repository operation is a child process of the configured
// git program. Also the small helpers on git's failure texts and ref names that the queries,
// the hook and the transports share. Uses base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace wendrix::gitrepo {

// Settings that every git run in a repository carries ahead of the repository's own
// configuration, so that a configuration changed on disk (or brought by a restore) cannot make
// the server's git run programs of its choosing: hooks come only from the repository's own
// "hooks" folder, where the server writes the pre-receive hook, and no file-system monitor runs.
// The hook folder is pinned for the bare repositories of the storage (a folder ending in
// ".git"); any other folder (a scratch clone's work tree) keeps git's own hook folder.
// As "-c" options, before git's command:
std::vector<std::string> PinnedOptions(std::string_view dir);
// As git's environment variables of command-line settings, for a git that is not started with
// arguments of ours (http-backend, and the receive-pack or upload-pack it starts):
void PinEnv(base::Env& env, std::string_view dir);
// The service command for "--receive-pack" or "--upload-pack" when git reaches a repository of
// the storage by its path: git starts the service there without the settings of its own command
// line, so the command carries them itself. service: "receive-pack" or "upload-pack".
std::string PinnedService(std::string_view git, std::string_view service, std::string_view dir);
// The whole argument list of one git run: the program ("git" when empty), the pinned options of
// the repository that a leading "-C" names (only core.fsmonitor=false without one), put after
// git's leading options so that they win, then the rest of args.
std::vector<std::string> GitArgv(std::string_view git, const std::vector<std::string>& args);

struct RunOptions {
  // The child's whole environment; absent: the server's own without inherited WENDRIX_
  // variables. LC_ALL=C is always set on top, so git's messages and dates can be parsed.
  std::optional<base::Env> env;
  std::string input;             // Written to git's standard input.
  std::size_t output_limit = 0;  // Stop git once standard output holds this many bytes; 0: none.
  int allowed_exit = 0;  // A non-zero exit status that also counts as success (git diff's 1).
  // Standard error joins standard output, and a failure's text is all of it: for the commands
  // that explain a refusal on standard output ("nothing to commit").
  bool combine_output = false;
  // A run whose cost grows with what it reads (a diff, a merge of trees): it waits for a place
  // at the gate of large git reads (HeavyTurn) before git starts.
  bool heavy = false;
};

struct RunOutput {
  std::string out;
  bool limited = false;  // The output limit was reached and git was stopped.
};

// Runs the git program ("git" when empty) with exactly the given arguments. A failed start or
// a non-zero exit is an error whose text is git's standard error, trimmed (or the exit text
// when git printed nothing); standard output of a failed run is dropped. Ending the context
// kills git with its whole process group. A run stopped at its output limit is no failure. A
// heavy run refused at the gate fails with ErrGitBusy.
Result<RunOutput> runWith(const base::Context& ctx, std::string_view git,
                          const std::vector<std::string>& args, const RunOptions& opts);

// runWith without input or limit: the whole standard output, untrimmed.
Result<std::string> run(const base::Context& ctx, std::string_view git,
                        const std::optional<base::Env>& env, const std::vector<std::string>& args);

// git's answers for a repository without commits, an unborn HEAD and a revision that does not
// exist; the list queries turn them into empty results.
bool emptyHistory(const Error& err);

// True for the empty text and a text of only "0": the id of a missing ref in a ref update.
bool allZero(std::string_view id);

// "refs/heads/x/y" gives "x/y"; anything else (another prefix, nothing after it) gives none.
std::optional<std::string> BranchOfRef(std::string_view ref);

// The full ref name of a branch or a tag. Wherever the kind of a name is known it reaches git in
// this form: git's own order for a short name prefers a tag to a branch, so a tag named like a
// branch would otherwise stand in for it.
std::string BranchRef(std::string_view name);
std::string TagRef(std::string_view name);

// The one way a revision, ref name or object id that did not come from the program itself (a
// page's or the API's, a stored row's, a push's) reaches a git command line: the arguments, then
// "--end-of-options", then the revisions, then, when paths are given, "--" and the paths. git
// reads everything after "--end-of-options" as a revision or a name whatever its text, so none
// can act as one of its options ("--output=<file>" included).
std::vector<std::string> WithRevs(std::vector<std::string> args, std::vector<std::string> revs,
                                  std::vector<std::string> paths = {});

}  // namespace wendrix::gitrepo
