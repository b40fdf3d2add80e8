#include "backup/restored.h"

#include "base/files.h"
#include "base/strings.h"
#include "names/names.h"
#include "store/outside.h"
#include "store/patterns.h"
#include "webhook/template.h"

namespace wendrix::backup {

namespace {

// A protected pattern as adding one stores it: trimmed, and by the pattern rule.
bool storedPattern(std::string_view p) {
  return base::Trim(p) == p && store::CheckPattern(p).has_value();
}

// A webhook's branch filter as saving the hook stores it: trimmed, and one that compiles.
bool storedFilter(std::string_view f) {
  return base::Trim(f) == f && webhook::MatchBranch(f, "main").has_value();
}

// The fork's branch of a merge request from a fork; empty for every other one.
bool storedForkBranch(std::string_view name) { return name.empty() || StoredBranch(name); }

}  // namespace

bool StoredPathInside(std::string_view stored, std::string_view folder) {
  if (stored.empty() || folder.empty() || stored.find('\0') != std::string_view::npos) return false;
  if (base::CleanPath(stored) != stored) return false;
  const std::string root = base::AbsPath(folder);
  const std::string path = base::AbsPath(stored);
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

bool StoredBranch(std::string_view name) {
  return !name.starts_with('-') && names::GitRefName(name);
}

bool StoredPipelineRef(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/", kTags = "refs/tags/";
  if (ref.starts_with(kHeads)) return names::GitRefName(ref.substr(kHeads.size()));
  if (ref.starts_with(kTags)) return StoredBranch(ref.substr(kTags.size()));
  return StoredBranch(ref);
}

bool StoredReleaseTag(std::string_view tag) {
  return (names::ValidTag(tag) || names::GitsOwnRefName(tag)) && names::GitRefName(tag);
}

Status CheckRestoredDatabase(const std::string& db, const std::string& data_dir) {
  const store::OutsideNames n = TRY(store::ReadOutsideNames(db));
  for (const std::string& v : n.Usernames)
    if (!names::ValidUsername(v)) return Fail(Errorf("ongeldige gebruikersnaam %q", v));
  for (const std::string& v : n.GroupPaths)
    if (!names::ValidGroupPath(v)) return Fail(Errorf("ongeldig groepspad %q", v));
  for (const std::string& v : n.RepoNames)
    if (!names::ValidRepoName(v)) return Fail(Errorf("ongeldige repositorynaam %q", v));
  struct Stored {
    const std::vector<std::string>& paths;
    const char* column;
    const char* folder;
  };
  for (const Stored& s : {Stored{n.AssetPaths, "release_assets.storage_path", "releases"},
                          Stored{n.ArtifactPaths, "artifacts.storage_path", "artifacts"}}) {
    const std::string folder = data_dir.empty() ? "" : base::JoinPath(data_dir, s.folder);
    for (const std::string& v : s.paths)
      if (!StoredPathInside(v, folder))
        return Fail(Errorf("%s %q ligt niet in %s van de datadisk", s.column, v, s.folder));
  }
  // Ref names reach git and the pre-receive hook; each must be one the product could have
  // stored, so that none acts as an option or names a path.
  struct Refs {
    const std::vector<std::string>& values;
    const char* column;
    bool (*admits)(std::string_view);
  };
  for (const Refs& r :
       {Refs{n.DefaultBranches, "repos.default_branch", StoredBranch},
        Refs{n.MRSourceBranches, "merge_requests.source_branch", StoredBranch},
        Refs{n.MRTargetBranches, "merge_requests.target_branch", StoredBranch},
        Refs{n.MRForkBranches, "merge_requests.source_repo_branch", storedForkBranch},
        Refs{n.PipelineRefs, "pipelines.ref", StoredPipelineRef},
        Refs{n.ReleaseTags, "releases.tag", StoredReleaseTag},
        Refs{n.BranchPatterns, "protected_branches.pattern", storedPattern},
        Refs{n.TagPatterns, "protected_tags.pattern", storedPattern},
        Refs{n.BranchFilters, "webhooks.branch_filter", storedFilter}}) {
    for (const std::string& v : r.values)
      if (!r.admits(v)) return Fail(Errorf("ongeldige waarde %q in %s", v, r.column));
  }
  return {};
}

Status PrepareRestoredDatabase(const std::string& db, const std::string& data_dir,
                               const std::function<void(std::string_view)>& left_out) {
  const std::vector<std::string> dropped = TRY(store::KeepOwnSchema(db));
  if (left_out)
    for (const std::string& what : dropped) left_out(what);
  return CheckRestoredDatabase(db, data_dir);
}

}  // namespace wendrix::backup
