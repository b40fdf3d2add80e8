// The rewrite of every repository's pre-receive hook, at start and after a new storage path.
#include "server/core/hooks.h"

#include <charconv>
#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/run.h"
#include "server/core/server.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// The commit time of the newest branch or tag, for a repository that never saw a push through
// us (created before push times were kept, or copied in); none on any failure.
std::optional<base::Time> newestCommit(std::string_view git, const std::string& dir) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto out = gitrepo::run(ctx, git, std::nullopt,
                          {"-C", dir, "for-each-ref", "--sort=-committerdate", "--count=1",
                           "--format=%(committerdate:unix)", "refs/heads", "refs/tags"});
  cancel();
  if (!out) return std::nullopt;
  std::string_view text = base::TrimView(*out);
  std::int64_t unix = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), unix);
  if (ec != std::errc() || end != text.data() + text.size() || unix <= 0) return std::nullopt;
  return base::FromUnix(unix);
}

// Every repository by id; a failed listing ends the refresh.
Result<std::vector<HookRepo>> listRepos(store::Store& st) {
  auto repos = TRY(store::AllRepos(st, base::Context::Background()));
  std::vector<HookRepo> out;
  out.reserve(repos.size());
  for (const store::Repo& r : repos)
    out.push_back({r.ID, r.OwnerPath, r.Name, !base::IsZero(r.PushedAt)});
  return out;
}

}  // namespace

void RewriteHooks(const std::vector<HookRepo>& repos, const std::string& storage,
                  const std::string& hook_bin, std::string_view git, base::Logger* log,
                  const std::function<void(std::int64_t id, base::Time at)>& set_pushed) {
  for (const HookRepo& repo : repos) {
    auto placed = gitrepo::Dir(storage, repo.owner_path, repo.name);
    if (!placed) {
      if (log)
        log->Warn("hook",
                  {{"repo", repo.owner_path + "/" + repo.name}, base::ErrAttr(placed.error())});
      continue;
    }
    const std::string& dir = *placed;
    if (!base::Exists(dir)) continue;
    if (auto written = gitrepo::InstallHook(dir, hook_bin); !written && log)
      log->Error("hook",
                 {{"repo", repo.owner_path + "/" + repo.name}, base::ErrAttr(written.error())});
    if (repo.pushed) continue;
    if (auto at = newestCommit(git, dir)) set_pushed(repo.id, *at);
  }
}

void Server::RefreshHooks() {
  std::string storage = StoragePath();
  if (storage.empty() || HookBin.empty() || !Store) return;
  auto repos = listRepos(*Store);
  if (!repos) return;
  RewriteHooks(*repos, storage, HookBin, Git, Log, [this](std::int64_t id, base::Time at) {
    (void)store::TouchPushed(*Store, base::Context::Background(), id, at);
  });
}

}  // namespace wendrix::server
