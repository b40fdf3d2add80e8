#include "gitrepo/bare.h"

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

namespace {

// The path in single quotes, each quote inside written as '\'' (close, escaped quote, reopen):
// the shell takes every other character inside single quotes literally.
std::string shellQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

}  // namespace

std::string Dir(std::string_view storage, std::string_view owner, std::string_view name) {
  return base::JoinPath(base::JoinPath(base::JoinPath(storage, "repos"), owner),
                        std::string(name) + ".git");
}

Status Init(std::string_view git, const std::string& dir, const std::string& branch,
            const std::string& hook_program) {
  TRY(base::MakeDirs(base::DirName(dir), 0755));
  auto ctx = base::Context::Background();
  TRY(run(ctx, git, std::nullopt, {"init", "--bare", "--initial-branch", branch, "--", dir}));
  static const std::pair<const char*, const char*> kSettings[] = {
      {"http.receivepack", "true"},
      {"http.uploadpack", "true"},
      {"receive.denyCurrentBranch", "ignore"},
  };
  for (const auto& [key, value] : kSettings)
    TRY(run(ctx, git, std::nullopt, {"-C", dir, "config", key, value}));
  return InstallHook(dir, hook_program);
}

std::string HookScript(std::string_view hook_program) {
  return "#!/bin/sh\nset -eu\nexec " + shellQuote(hook_program) + " hook pre-receive\n";
}

Status InstallHook(const std::string& dir, const std::string& hook_program) {
  if (hook_program.empty()) return Fail(Error("hook-binary ontbreekt"));
  std::string path = base::JoinPath(dir, "hooks/pre-receive");
  mode_t mode = 0755;
  auto info = TRY(base::Lstat(path));
  if (info.exists && info.is_regular) mode = info.mode & 07777;
  return base::WriteFileAtomic(path, HookScript(hook_program), mode);
}

base::Env PushEnv(std::string_view role, const std::vector<std::string>& branch_patterns,
                  const std::vector<std::string>& tag_patterns, base::Env onto) {
  onto.Set("WENDRIX_ROLE", std::string(role));
  onto.Set("WENDRIX_PROTECTED", base::Join(branch_patterns, "\n"));
  onto.Set("WENDRIX_PROTECTED_TAGS", base::Join(tag_patterns, "\n"));
  return onto;
}

}  // namespace wendrix::gitrepo
