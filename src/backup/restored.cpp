#include "backup/restored.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "names/names.h"
#include "store/ci/jobs.h"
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

// A label's colour as saving the label stores it: "#" and six lower-case hexadecimal digits.
bool storedColor(std::string_view c) {
  auto stored = store::NormalizeColor(c);
  return stored && *stored == c;
}

// A due date as the issue and milestone forms store it: none, or a real date YYYY-MM-DD.
bool storedDue(std::string_view d) {
  return base::TrimUnicodeSpace(d) == d && store::ValidDue(d).has_value();
}

// What a merged request merged: none, or a full object id.
bool storedObjectID(std::string_view id) {
  return id.empty() ||
         ((id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          }));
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
      {{"labels", "color"}, ref("labels.color", storedColor)},
      {{"issues", "due_on"}, ref("issues.due_on", storedDue)},
      {{"milestones", "due_on"}, ref("milestones.due_on", storedDue)},
      {{"merge_requests", "merged_head", true}, ref("merge_requests.merged_head", storedObjectID)},
      {{"merge_requests", "merged_base", true}, ref("merge_requests.merged_base", storedObjectID)},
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
  constexpr Unit kChars = Unit::kCharacters, kBytes = Unit::kBytes;
  // A note keeps the most characters its kind or an edit allows.
  constexpr std::size_t kNoteBodyMax =
      std::max({store::kNoteMax, store::kLineNoteMax, store::kNoteEditMax});
  // Where the operations that write a text give it no limit of their own, its kind bounds it:
  // a word of a closed set, a time, a date, a hash, an object id or a media type.
  constexpr std::size_t kWord = 64;
  // A name the product takes whole (a webhook's, a secret's, a job's, a file's).
  constexpr std::size_t kName = 1024;
  // A ref name or a path git takes, an author as git records one.
  constexpr std::size_t kGitName = 4096;
  // An address, and a stored path made of the data disk's folder and a path git takes.
  constexpr std::size_t kAddress = 8192;
  // A provider's sealed access token, a public key line.
  constexpr std::size_t kToken = 64 * 1024;
  // A text a request or a pipeline file brings whole: templates, scripts, sealed values.
  constexpr std::size_t kDocument = 1024 * 1024;
  // A job's log, or one part of it: its cap and the line that says the rest was dropped.
  constexpr std::size_t kLog = store::kMaxJobLogBytes + 256;
  static constexpr store::FieldLimit kLimits[] = {
      {"instance_settings", "key", kWord, kBytes},
      {"instance_settings", "value", kWord, kBytes},
      {"runners", "owner_kind", kWord, kBytes},
      {"runners", "name", store::kMaxRunnerName, kBytes},
      {"runners", "token_hash", kWord, kBytes},
      {"runners", "created_at", kWord, kBytes},
      {"runners", "last_seen", kWord, kBytes},
      {"runners", "version", kName, kBytes},
      {"runner_reg_tokens", "owner_kind", kWord, kBytes},
      {"runner_reg_tokens", "token_hash", kWord, kBytes},
      {"runner_reg_tokens", "expires_at", kWord, kBytes},
      {"job_runs", "runner_name", store::kMaxRunnerName, kBytes},
      {"job_runs", "offer_at", kWord, kBytes},
      {"users", "username", kWord, kBytes},
      {"users", "avatar_url", kAddress, kBytes},
      {"users", "language", kWord, kBytes},
      {"users", "display_name", store::kDisplayNameMax, kChars},
      {"users", "bio", store::kBioMax, kChars},
      {"users", "created_at", kWord, kBytes},
      {"users", "updated_at", kWord, kBytes},
      {"users", "runner_pref", kWord, kBytes},
      {"users", "avatar_source", kWord, kBytes},
      {"users", "avatar_mime", kWord, kBytes},
      {"sessions", "id", kWord, kBytes},
      {"sessions", "access_token", kToken, kBytes},
      {"sessions", "expires_at", kWord, kBytes},
      {"sessions", "csrf", kWord, kBytes},
      {"sessions", "created_at", kWord, kBytes},
      {"access_tokens", "name", store::kMaxTokenName, kBytes},
      {"access_tokens", "token_hash", kWord, kBytes},
      {"access_tokens", "prefix", kWord, kBytes},
      {"access_tokens", "created_at", kWord, kBytes},
      {"access_tokens", "last_used_at", kWord, kBytes},
      {"access_tokens", "expires_at", kWord, kBytes},
      {"access_tokens", "scopes", kName, kBytes},
      {"ssh_keys", "name", kName, kBytes},
      {"ssh_keys", "public_key", kToken, kBytes},
      {"ssh_keys", "fingerprint", kWord * 2, kBytes},
      {"ssh_keys", "created_at", kWord, kBytes},
      {"groups", "name", store::kGroupNameMax, kChars},
      {"groups", "path", kWord, kBytes},
      {"groups", "description", store::kDescriptionMax, kChars},
      {"groups", "visibility", kWord, kBytes},
      {"groups", "default_role", kWord, kBytes},
      {"groups", "logo_mime", kWord, kBytes},
      {"groups", "created_at", kWord, kBytes},
      {"group_members", "role", kWord, kBytes},
      {"repos", "owner_kind", kWord, kBytes},
      {"repos", "name", kWord, kBytes},
      {"repos", "description", store::kDescriptionMax, kChars},
      {"repos", "default_branch", kGitName, kBytes},
      {"repos", "visibility", kWord, kBytes},
      {"repos", "logo_mime", kWord, kBytes},
      {"repos", "created_at", kWord, kBytes},
      {"repos", "release_visibility", kWord, kBytes},
      {"repos", "pushed_at", kWord, kBytes},
      {"repo_members", "role", kWord, kBytes},
      {"pending_members", "scope_kind", kWord, kBytes},
      {"pending_members", "username", kWord, kBytes},
      {"pending_members", "role", kWord, kBytes},
      {"protected_branches", "pattern", store::kPatternMax, kBytes},
      {"protected_tags", "pattern", store::kPatternMax, kBytes},
      {"secrets", "scope_kind", kWord, kBytes},
      {"secrets", "name", kName, kBytes},
      {"secrets", "ciphertext", kDocument, kBytes},
      {"secrets", "nonce", kWord, kBytes},
      {"secrets", "created_at", kWord, kBytes},
      {"webhooks", "scope_kind", kWord, kBytes},
      {"webhooks", "name", kName, kBytes},
      {"webhooks", "preset", kWord, kBytes},
      {"webhooks", "url_template", kAddress, kBytes},
      {"webhooks", "headers_json", kDocument, kBytes},
      {"webhooks", "body_template", kDocument, kBytes},
      {"webhooks", "events_json", kDocument, kBytes},
      {"webhooks", "branch_filter", kGitName, kBytes},
      {"webhooks", "method", kWord, kBytes},
      {"webhooks", "fields_json", kDocument, kBytes},
      {"webhooks", "created_at", kWord, kBytes},
      {"webhook_deliveries", "event_type", kWord, kBytes},
      {"webhook_deliveries", "error", store::kDeliveryErrorMax, kChars},
      {"webhook_deliveries", "created_at", kWord, kBytes},
      {"merge_requests", "title", store::kMRTitleMax, kChars},
      {"merge_requests", "description", store::kMRDescriptionMax, kChars},
      {"merge_requests", "source_branch", kGitName, kBytes},
      {"merge_requests", "target_branch", kGitName, kBytes},
      {"merge_requests", "status", kWord, kBytes},
      {"merge_requests", "created_at", kWord, kBytes},
      {"merge_requests", "updated_at", kWord, kBytes},
      {"merge_requests", "labels", store::kMRLabelsMax, kChars},
      {"merge_requests", "squash_message", store::kMRSquashMessageMax, kChars},
      {"merge_requests", "source_repo_branch", kGitName, kBytes},
      {"merge_requests", "merged_head", kWord, kBytes},
      {"merge_requests", "merged_base", kWord, kBytes},
      {"pipelines", "commit_sha", kWord, kBytes},
      {"pipelines", "ref", kGitName, kBytes},
      {"pipelines", "status", kWord, kBytes},
      {"pipelines", "created_at", kWord, kBytes},
      {"pipelines", "finished_at", kWord, kBytes},
      {"pipelines", "source", kWord, kBytes},
      {"pipelines", "actor", kWord, kBytes},
      {"pipelines", "commit_title", kDocument, kBytes},
      {"pipelines", "started_at", kWord, kBytes},
      {"pipelines", "target_sha", kWord, kBytes},
      {"jobs", "name", kName, kBytes},
      {"jobs", "stage", kName, kBytes},
      {"jobs", "status", kWord, kBytes},
      {"jobs", "image", kName, kBytes},
      {"jobs", "script", kDocument, kBytes},
      {"jobs", "needs_json", kDocument, kBytes},
      {"jobs", "variables_json", kDocument, kBytes},
      {"jobs", "artifact_paths", kDocument, kBytes},
      {"jobs", "log", kLog, kBytes},
      {"jobs", "started_at", kWord, kBytes},
      {"jobs", "finished_at", kWord, kBytes},
      {"jobs", "before_script", kDocument, kBytes},
      {"jobs", "after_script", kDocument, kBytes},
      {"jobs", "when_mode", kWord, kBytes},
      {"jobs", "failure_reason", kWord, kBytes},
      {"jobs", "tags_json", kDocument, kBytes},
      {"jobs", "cache_paths", kDocument, kBytes},
      {"jobs", "cache_key", kName, kBytes},
      {"jobs", "resource_group", kName, kBytes},
      {"jobs", "optional_json", kDocument, kBytes},
      {"jobs", "retry_when", kDocument, kBytes},
      {"jobs", "services_json", kDocument, kBytes},
      {"jobs", "environment_name", kName, kBytes},
      {"jobs", "environment_url", kAddress, kBytes},
      {"artifacts", "path", kGitName, kBytes},
      {"artifacts", "storage_path", kAddress, kBytes},
      {"artifacts", "expires_at", kWord, kBytes},
      {"job_log_parts", "text", kLog, kBytes},
      {"job_tokens", "token_hash", kWord, kBytes},
      {"job_tokens", "created_at", kWord, kBytes},
      {"releases", "tag", kGitName, kBytes},
      {"releases", "commit_sha", kWord, kBytes},
      {"releases", "name", store::kReleaseNameMax, kChars},
      {"releases", "body", store::kReleaseBodyMax, kBytes},
      {"releases", "created_at", kWord, kBytes},
      {"release_assets", "name", kName, kBytes},
      {"release_assets", "storage_path", kAddress, kBytes},
      {"contributions", "kind", kWord, kBytes},
      {"contributions", "ref", kGitName, kBytes},
      {"contributions", "occurred_at", kWord, kBytes},
      {"contribution_sync", "synced_at", kWord, kBytes},
      {"stars", "created_at", kWord, kBytes},
      {"notes", "body", kNoteBodyMax, kChars},
      {"notes", "created_at", kWord, kBytes},
      {"notes", "file_path", kGitName, kBytes},
      {"notes", "suggestion", kNoteBodyMax, kChars},
      {"notes", "base_text", kDocument, kBytes},
      {"mr_events", "kind", kWord, kBytes},
      {"mr_events", "body", store::kMREventBodyMax, kChars},
      {"mr_events", "created_at", kWord, kBytes},
      {"commit_pushers", "sha", kWord, kBytes},
      {"commit_pushers", "author_name", kGitName, kBytes},
      {"commit_pushers", "author_email", kGitName, kBytes},
      {"commit_pushers", "created_at", kWord, kBytes},
      {"approval_rules", "scope_kind", kWord, kBytes},
      {"reviews", "status", kWord, kBytes},
      {"reviews", "updated_at", kWord, kBytes},
      {"labels", "name", store::kLabelNameMax, kChars},
      // The rule of the colour: "#" and six hexadecimal digits.
      {"labels", "color", 7, kBytes},
      {"milestones", "title", store::kMilestoneTitleMax, kChars},
      {"milestones", "due_on", kWord, kBytes},
      {"milestones", "state", kWord, kBytes},
      {"issues", "title", store::kIssueTitleMax, kChars},
      {"issues", "description", store::kIssueBodyMax, kChars},
      {"issues", "status", kWord, kBytes},
      {"issues", "due_on", kWord, kBytes},
      {"issues", "created_at", kWord, kBytes},
      {"issues", "updated_at", kWord, kBytes},
      {"issues", "closed_at", kWord, kBytes},
      {"issue_notes", "body", store::kIssueBodyMax, kChars},
      {"issue_notes", "created_at", kWord, kBytes},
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
