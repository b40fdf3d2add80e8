#include "runner/folders.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/time.h"
#include "store/ci/artifacts.h"
#include "store/kinds.h"
#include "store/store.h"

namespace wendrix::runner {

namespace {

constexpr std::string_view kMarkSuffix = ".owner";

// Orders the claims, the reads of marks and the removals of this process, so a sweep never
// takes a folder that a job is claiming.
std::mutex g_foldersMu;

// The id a folder or mark name stands for: its decimal digits exactly as the id prints.
std::optional<std::int64_t> idOf(std::string_view name) {
  if (name.ends_with(kMarkSuffix)) name.remove_suffix(kMarkSuffix.size());
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size() || id <= 0 ||
      std::to_string(id) != name)
    return std::nullopt;
  return id;
}

Status removeWithMark(const std::string& folder) {
  TRY(base::RemoveAll(folder));
  return base::RemoveAll(markPath(folder));
}

// The mark the owner of an id gives its folder; none when no row has the id.
using OwnerFunc = std::function<Result<std::optional<std::string>>(std::int64_t)>;

// Removes the folder of the id (with its mark) unless its owner's mark is there; an unmarked
// folder stays only when keep_unmarked is set and the id has an owner. Returns whether it
// removed anything. The caller holds g_foldersMu.
Result<bool> settle(const std::string& folder, std::int64_t id, const OwnerFunc& owner,
                    bool keep_unmarked) {
  auto mark = TRY(owner(id));
  if (mark) {
    if (markedBy(folder, *mark)) return false;
    if (keep_unmarked && !base::Exists(markPath(folder))) return false;
  }
  bool had = base::Exists(folder);
  TRY(removeWithMark(folder));
  return had;
}

// Settles every folder and mark below parent; the first error is returned after the rest
// was tried.
Result<int> sweep(const std::string& parent, const OwnerFunc& owner, bool keep_unmarked) {
  auto names = base::ListDir(parent);
  if (!names) {
    if (names.error().Is(base::ErrNotExist)) return 0;
    return Fail(names.error());
  }
  std::set<std::int64_t> ids;
  for (const auto& name : *names)
    if (auto id = idOf(name)) ids.insert(*id);
  int removed = 0;
  Status first;
  for (std::int64_t id : ids) {
    auto done = settle(base::JoinPath(parent, std::to_string(id)), id, owner, keep_unmarked);
    if (!done) {
      if (first) first = Fail(done.error());
      continue;
    }
    removed += *done ? 1 : 0;
  }
  if (!first) return Fail(first.error());
  return removed;
}

OwnerFunc repoOwner(store::Store& st, const base::Context& ctx) {
  return [&st, &ctx](std::int64_t id) -> Result<std::optional<std::string>> {
    auto repo = store::RepoByID(st, ctx, id);
    if (!repo) {
      if (repo.error().Is(store::ErrNotFound)) return std::nullopt;
      return Fail(repo.error());
    }
    return repoMark(*repo);
  };
}

OwnerFunc jobOwner(store::Store& st, const base::Context& ctx) {
  return [&st, &ctx](std::int64_t id) -> Result<std::optional<std::string>> {
    auto origin = store::JobOriginByID(st, ctx, id);
    if (!origin) {
      if (origin.error().Is(store::ErrNotFound)) return std::nullopt;
      return Fail(origin.error());
    }
    return jobMark(id, origin->PipelineID, origin->PipelineCreatedAt);
  };
}

}  // namespace

std::string ArtifactsFolder(std::string_view storage) {
  return base::JoinPath(base::AbsPath(storage), "artifacts");
}

std::string repoMark(const store::Repo& repo) {
  // The creation time counts whole seconds: a repository that takes a deleted one's id within
  // the same second differs from it by its owner, so another user's repository never reads the
  // old one's cache.
  return "repo " + std::to_string(repo.ID) + " " + base::FormatRFC3339(repo.CreatedAt) + " " +
         std::string(store::RepoOwnerText(repo.OwnerKind)) + " " + std::to_string(repo.OwnerID) +
         "\n";
}

std::string jobMark(std::int64_t job_id, std::int64_t pipeline_id, base::Time pipeline_created) {
  return "job " + std::to_string(job_id) + " pipeline " + std::to_string(pipeline_id) + " " +
         base::FormatRFC3339(pipeline_created) + "\n";
}

std::string markPath(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + std::string(kMarkSuffix);
}

bool markedBy(const std::string& folder, std::string_view mark) {
  auto have = base::ReadFileLimited(markPath(folder), 4096);
  return have && *have == mark;
}

Status claimFolder(const std::string& folder, std::string_view mark) {
  std::lock_guard lock(g_foldersMu);
  if (markedBy(folder, mark)) return {};
  TRY(removeWithMark(folder));
  TRY(base::MakeDirs(base::DirName(markPath(folder)), 0755));
  return base::WriteFileAtomic(markPath(folder), mark, 0644);
}

Status RemoveRepoCI(store::Store& st, const base::Context& ctx, const std::string& storage,
                    std::int64_t repo_id) {
  if (storage.empty()) return {};
  std::lock_guard lock(g_foldersMu);
  std::string cache = base::JoinPath(base::JoinPath(storage, "cache"), std::to_string(repo_id));
  auto settled = settle(cache, repo_id, repoOwner(st, ctx), false);
  auto swept = sweep(base::JoinPath(storage, "artifacts"), jobOwner(st, ctx), true);
  if (!settled)
    return Fail(
        Errorf("ci cache of repository %d: %w", static_cast<long long>(repo_id), settled.error()));
  if (!swept) return Fail(Errorf("ci artifacts: %w", swept.error()));
  return {};
}

Result<int> SweepCIFolders(store::Store& st, const base::Context& ctx, const std::string& storage) {
  if (storage.empty()) return 0;
  std::lock_guard lock(g_foldersMu);
  auto caches = sweep(base::JoinPath(storage, "cache"), repoOwner(st, ctx), false);
  auto artifacts = sweep(base::JoinPath(storage, "artifacts"), jobOwner(st, ctx), true);
  if (!caches) return Fail(Errorf("ci caches: %w", caches.error()));
  if (!artifacts) return Fail(Errorf("ci artifacts: %w", artifacts.error()));
  return *caches + *artifacts;
}

void SweepCIFoldersAtStart(store::Store& st, const base::Context& ctx, base::Logger& log,
                           const std::string& storage) {
  auto removed = SweepCIFolders(st, ctx, storage);
  if (!removed) {
    log.Error("ci mappen", {base::ErrAttr(removed.error())});
  } else if (*removed > 0) {
    log.Info("ci-caches en artefactmappen zonder eigenaar verwijderd", {{"count", *removed}});
  }
}

}  // namespace wendrix::runner
