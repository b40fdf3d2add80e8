#include "backup/restored.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "names/names.h"
#include "store/ci/runners.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"
#include "store/notes.h"
#include "store/outside.h"
#include "store/patterns.h"
#include "store/releases.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "store/users.h"
#include "store/webhooks.h"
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
  return (names::ValidTag(tag) || names::GitsOwnRefName(tag) || names::SpellsObjectID(tag)) &&
         names::GitRefName(tag);
}

Status CheckRestoredDatabase(const std::string& db, const std::string& data_dir) {
  // Each value is judged as it is read: the database's size never becomes the memory's.
  using Judge = std::function<Status(std::string_view)>;
  struct Rule {
    store::OutsideColumn column;
    Judge judge;
  };
  auto name = [](Status (*valid)(std::string_view), const char* what) -> Judge {
    return [valid, what](std::string_view v) -> Status {
      if (!valid(v)) return Fail(Errorf("%s %q", what, v));
      return {};
    };
  };
  // A stored file path must lie inside its own folder of the data disk.
  auto inside = [&](const char* column, const char* folder) -> Judge {
    const std::string dir = data_dir.empty() ? "" : base::JoinPath(data_dir, folder);
    return [dir, column, folder](std::string_view v) -> Status {
      if (!StoredPathInside(v, dir))
        return Fail(Errorf("%s %q ligt niet in %s van de datadisk", column, v, folder));
      return {};
    };
  };
  // Ref names reach git and the pre-receive hook; each must be one the product could have
  // stored, so that none acts as an option or names a path.
  auto ref = [](const char* column, bool (*admits)(std::string_view)) -> Judge {
    return [column, admits](std::string_view v) -> Status {
      if (!admits(v)) return Fail(Errorf("ongeldige waarde %q in %s", v, column));
      return {};
    };
  };
  // The pre-receive hook gets a repository's patterns of each kind in one environment value,
  // so a repository holds no more of them than adding them allows.
  auto counted = [](const char* table) -> Judge {
    auto per_repo = std::make_shared<std::map<std::string, std::size_t, std::less<>>>();
    return [per_repo, table](std::string_view repo_id) -> Status {
      auto it = per_repo->try_emplace(std::string(repo_id), 0).first;
      if (++it->second > store::kPatternsMax)
        return Fail(Errorf("%s: repository %s houdt meer dan %d patronen", table, repo_id,
                           store::kPatternsMax));
      return {};
    };
  };
  const Rule rules[] = {
      {{"users", "username"}, name(names::ValidUsername, "ongeldige gebruikersnaam")},
      {{"groups", "path"}, name(names::ValidGroupPath, "ongeldig groepspad")},
      {{"repos", "name"}, name(names::ValidRepoName, "ongeldige repositorynaam")},
      {{"release_assets", "storage_path"}, inside("release_assets.storage_path", "releases")},
      {{"artifacts", "storage_path"}, inside("artifacts.storage_path", "artifacts")},
      {{"repos", "default_branch"}, ref("repos.default_branch", StoredBranch)},
      {{"merge_requests", "source_branch"}, ref("merge_requests.source_branch", StoredBranch)},
      {{"merge_requests", "target_branch"}, ref("merge_requests.target_branch", StoredBranch)},
      {{"merge_requests", "source_repo_branch", true},
       ref("merge_requests.source_repo_branch", storedForkBranch)},
      {{"pipelines", "ref"}, ref("pipelines.ref", StoredPipelineRef)},
      {{"releases", "tag"}, ref("releases.tag", StoredReleaseTag)},
      {{"protected_branches", "pattern"}, ref("protected_branches.pattern", storedPattern)},
      {{"protected_tags", "pattern"}, ref("protected_tags.pattern", storedPattern)},
      {{"protected_branches", "repo_id"}, counted("protected_branches")},
      {{"protected_tags", "repo_id"}, counted("protected_tags")},
      {{"webhooks", "branch_filter"}, ref("webhooks.branch_filter", storedFilter)},
  };
  std::vector<store::OutsideColumn> columns;
  for (const Rule& r : rules) columns.push_back(r.column);
  return store::EachOutsideValue(db, columns, [&](std::size_t column, std::string_view value) {
    return rules[column].judge(value);
  });
}

std::span<const store::FieldLimit> RestoredFieldLimits() {
  using Unit = store::FieldLimit::Unit;
  constexpr Unit kChars = Unit::kCharacters;
  // A note keeps the most characters its kind or an edit allows.
  constexpr std::size_t kNoteBodyMax =
      std::max({store::kNoteMax, store::kLineNoteMax, store::kNoteEditMax});
  static constexpr store::FieldLimit kLimits[] = {
      {"users", "display_name", store::kDisplayNameMax, kChars},
      {"users", "bio", store::kBioMax, kChars},
      {"access_tokens", "name", store::kMaxTokenName, Unit::kBytes},
      {"groups", "name", store::kGroupNameMax, kChars},
      {"groups", "description", store::kDescriptionMax, kChars},
      {"repos", "description", store::kDescriptionMax, kChars},
      {"merge_requests", "title", store::kMRTitleMax, kChars},
      {"merge_requests", "description", store::kMRDescriptionMax, kChars},
      {"merge_requests", "labels", store::kMRLabelsMax, kChars},
      {"merge_requests", "squash_message", store::kMRSquashMessageMax, kChars},
      {"notes", "body", kNoteBodyMax, kChars},
      {"mr_events", "body", store::kMREventBodyMax, kChars},
      {"issues", "title", store::kIssueTitleMax, kChars},
      {"issues", "description", store::kIssueBodyMax, kChars},
      {"issue_notes", "body", store::kIssueBodyMax, kChars},
      {"labels", "name", store::kLabelNameMax, kChars},
      {"milestones", "title", store::kMilestoneTitleMax, kChars},
      {"releases", "name", store::kReleaseNameMax, kChars},
      {"releases", "body", store::kReleaseBodyMax, Unit::kBytes},
      {"webhook_deliveries", "error", store::kDeliveryErrorMax, kChars},
      {"runners", "name", store::kMaxRunnerName, Unit::kBytes},
      {"protected_branches", "pattern", store::kPatternMax, Unit::kBytes},
      {"protected_tags", "pattern", store::kPatternMax, Unit::kBytes},
  };
  return kLimits;
}

Status PrepareRestoredDatabase(const std::string& db, const std::string& data_dir,
                               const std::function<void(std::string_view)>& left_out) {
  const std::vector<std::string> dropped = TRY(store::KeepOwnSchema(db, RestoredFieldLimits()));
  if (left_out)
    for (const std::string& what : dropped) left_out(what);
  return CheckRestoredDatabase(db, data_dir);
}

}  // namespace wendrix::backup
