// Event enrichment.
#include "server/webhooks/enrich.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/run.h"
#include "issueops/closing.h"
#include "server/core/server.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/kinds.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "store/reviews.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Fills webhook events with details from the store and git before they are sent, and builds the
// page and API addresses they carry. The event's type picks one filler, which changes the event in
// place; push and merge request events share the same commit builder. Missing data is tolerated
// throughout: when the store, git or a row is unavailable, the step is skipped and the event keeps
// what it has. Job logs are cut to a tail with the repository's current secret values supplied for
// masking.
std::string trimmedBase(std::string_view base) {
  return std::string(base::TrimRightView(base, "/"));
}

// The owner path goes in unescaped, so an owner "a/b" stays two path segments in page addresses.
std::string pagePrefix(std::string_view base, const store::Repo& repo) {
  return trimmedBase(base) + "/" + repo.OwnerPath + "/" + repo.Name;
}

// Unlike in page addresses, the owner is escaped into a single segment: "a/b" becomes "a%2Fb",
// which keeps the number of segments in an API path fixed.
std::string apiPrefix(std::string_view base, const store::Repo& repo) {
  return trimmedBase(base) + "/api/v1/repos/" + escapeSegment(repo.OwnerPath) + "/" +
         escapeSegment(repo.Name);
}

// The job's reason as receivers know it, only for a canceled job.
std::string cancelReason(const store::Job& job) {
  if (job.Status != store::JobStatus::kCanceled) return "";
  return std::string(job.CancelReason());
}

// Binary files report 0 added and deleted lines, so callers can sum the results without checking
// the flag.
webhook::FileChange fileChange(const gitrepo::Change& c) {
  webhook::FileChange f;
  f.Path = c.Path;
  f.Status = std::string(gitrepo::StatusText(c.Status));
  f.PreviousPath = c.OldPath;
  f.Additions = c.Binary ? 0 : c.Added;
  f.Deletions = c.Binary ? 0 : c.Deleted;
  f.Binary = c.Binary;
  return f;
}

// Git needs a program and a storage path; without either the git steps are skipped.
std::string gitDir(Server& srv, const store::Repo& repo) {
  if (srv.Git.empty()) return "";
  return repoDir(srv, repo).value_or("");
}

}  // namespace

// Works on its own copy of the event and returns it; a type not named here comes back unchanged.
webhook::Event enrichEvent(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           webhook::Event ev) {
  if (ev.Type == "push") {
    fillPushEvent(srv, ctx, ev, repo);
  } else if (ev.Type == "merge_request") {
    fillMREvent(srv, ctx, ev, repo);
  } else if (ev.Type == "pipeline_success" || ev.Type == "pipeline_failure") {
    fillPipelineEvent(srv, ctx, ev, repo);
  }
  return ev;
}

// Commit, branch and actor are filled only when empty, so values set by the sender win, while the
// pipeline and job details are replaced from the store.
void fillPipelineEvent(Server& srv, const base::Context& ctx, webhook::Event& ev,
                       const store::Repo& repo) {
  std::int64_t id = 0;
  const char* first = ev.PipelineID.data();
  const char* last = first + ev.PipelineID.size();
  auto [end, ec] = std::from_chars(first, last, id);
  // The whole text must be a positive number: "12x" leaves characters over, "-3" is below 1 and an
  // overflowing value sets the error code. Each of these leaves the event untouched.
  if (ec != std::errc() || end != last || id < 1 || !srv.Store) return;
  auto p = store::PipelineByID(*srv.Store, ctx, repo.ID, id);
  if (!p) return;
  const std::string base = srv.Cfg.BaseURL;
  const std::string page = pipelineURL(base, repo, p->ID);
  // An empty or relative address gives way to the pipeline page; one that begins with "http" is
  // kept.
  if (ev.URL.size() < 4 || !ev.URL.starts_with("http")) ev.URL = page;
  if (ev.Commit.empty()) ev.Commit = p->CommitSHA;
  if (ev.Branch.empty()) ev.Branch = refName(p->Ref);
  if (ev.Actor.empty()) ev.Actor = p->Actor;

  // The stored title and actor are the fallback for when git can't show the commit. If it can, its
  // non-empty text replaces the title, but its author is used only when the pipeline has no actor.
  std::string message = p->CommitTitle;
  std::string author = p->Actor;
  const std::string dir = gitDir(srv, repo);
  if (!p->CommitSHA.empty() && !dir.empty()) {
    if (auto c = gitrepo::Show(ctx, srv.Git, dir, p->CommitSHA)) {
      if (std::string text = issueops::commitText(*c); !text.empty()) message = std::move(text);
      if (p->Actor.empty()) author = commitAuthor(*c);
    }
  }
  // Writes the id back in plain form, so "007" becomes "7".
  ev.PipelineID = std::to_string(p->ID);
  webhook::PipelineInfo info;
  info.ID = p->ID;
  info.Status = std::string(store::PipelineStatusText(p->Status));
  info.Ref = p->Ref;
  info.SHA = p->CommitSHA;
  info.CommitMessage = std::move(message);
  info.Author = std::move(author);
  info.Duration = elapsedSeconds(p->StartedAt, p->FinishedAt);
  info.URL = page;
  ev.Pipeline = std::move(info);

  // The pipeline details are already in place, so a failed job read costs the event only its job
  // list.
  auto jobs = store::JobsByPipeline(*srv.Store, ctx, p->ID);
  if (!jobs) return;
  // Read once for the whole pipeline rather than per job, since all its jobs belong to the same
  // repository.
  const std::vector<std::string> mask = maskSecrets(srv, ctx, repo);
  std::vector<webhook::JobInfo> out;
  out.reserve(jobs->size());
  for (const store::Job& job : *jobs) {
    webhook::JobInfo j;
    j.Name = job.Name;
    j.Stage = job.Stage;
    j.Status = std::string(store::JobStatusText(job.Status));
    j.Duration = elapsedSeconds(job.StartedAt, job.FinishedAt);
    j.AllowFailure = job.AllowFailure;
    j.WebURL = page + "/jobs/" + std::to_string(job.ID);
    webhook::Tail tail = webhook::TailLog(job.Log, mask);
    j.Log = std::move(tail.Text);
    j.LogTruncated = tail.Truncated;
    j.CancelReason = cancelReason(job);
    if (job.Status == store::JobStatus::kFailed)
      j.FailureReason = std::string(store::JobReasonText(job.Reason));
    // Only a shortened log gets the address of the full one; otherwise the event already holds
    // everything. This depends on the truncation flag set above.
    if (j.LogTruncated) j.LogURL = jobLogAPIURL(base, job.ID, repo);
    out.push_back(std::move(j));
  }
  ev.Jobs = std::move(out);
}

// Commits already in the event are kept and git is not asked. Without a git directory or a new
// head there is nothing to list.
void fillPushEvent(Server& srv, const base::Context& ctx, webhook::Event& ev,
                   const store::Repo& repo) {
  if (!ev.Commits.empty()) return;
  const std::string dir = gitDir(srv, repo);
  if (dir.empty() || ev.After.empty()) return;
  auto commits = gitrepo::RangeLog(ctx, srv.Git, dir, ev.Before, ev.After, kEventCommits);
  if (!commits || commits->empty()) return;
  ev.Commits.reserve(commits->size());
  // Walks the log backwards, so the event lists the commits in the reverse of the order git's log
  // gave them.
  for (auto it = commits->rbegin(); it != commits->rend(); ++it)
    ev.Commits.push_back(commitInfo(srv, ctx, repo, *it));
}

// Reviews, notes, diff statistics and commits are filled independently, so a failure in one leaves
// the others intact. Only the diff address needs neither the store nor git.
void fillMREvent(Server& srv, const base::Context& ctx, webhook::Event& ev,
                 const store::Repo& repo) {
  if (!ev.MergeRequest) return;
  webhook::MRInfo& mr = *ev.MergeRequest;
  const std::string base = srv.Cfg.BaseURL;
  mr.DiffURL = mrDiffAPIURL(base, mr.ID, repo);
  if (srv.Store && mr.ID > 0) {
    // The event's ID is the merge request's number within the repository; reviews and notes are
    // looked up by the row's own ID, so this step must come first.
    if (auto row = store::MergeRequestByNumber(*srv.Store, ctx, repo.ID, mr.ID)) {
      if (auto reviews = store::ListReviews(*srv.Store, ctx, row->ID)) {
        // Cleared only after a successful read, so a store failure leaves the reviewers the event
        // came with. The comments below follow the same rule.
        mr.Reviewers.clear();
        for (const store::Review& r : *reviews)
          mr.Reviewers.push_back({r.Username, std::string(store::ReviewStatusText(r.Status))});
      }
      if (auto notes = store::ListNotes(*srv.Store, ctx, row->ID)) {
        mr.Comments.clear();
        for (const store::Note& n : *notes) {
          webhook::CommentInfo c;
          c.ID = n.ID;
          c.Author = n.Author;
          c.Body = n.Body;
          c.CreatedAt = base::FormatRFC3339(n.CreatedAt);
          c.FilePath = n.FilePath;
          c.LineStart = n.LineStart;
          c.LineEnd = n.LineEnd;
          c.ParentID = n.ParentID;
          mr.Comments.push_back(std::move(c));
        }
      }
    }
  }
  const std::string dir = gitDir(srv, repo);
  if (dir.empty() || mr.SourceBranch.empty() || mr.TargetBranch.empty()) return;
  // Full refs, so a branch shadowed by a tag of the same name still means the branch.
  const std::string target = gitrepo::BranchRef(mr.TargetBranch);
  const std::string source = gitrepo::BranchRef(mr.SourceBranch);
  if (auto changes = gitrepo::CompareChanges(ctx, srv.Git, dir, target, source)) {
    // Totals are built from the converted files, where binaries count as 0: a text file with 10
    // added lines plus a changed image gives 10 additions.
    webhook::DiffStats stats;
    for (const gitrepo::Change& c : *changes) {
      webhook::FileChange f = fileChange(c);
      stats.Additions += f.Additions;
      stats.Deletions += f.Deletions;
      stats.Files.push_back(std::move(f));
    }
    mr.DiffStats = std::move(stats);
  }
  // Cleared before the log is read, so if that fails the event carries no commits rather than old
  // ones. Without a git directory or branch names this point isn't reached and the existing list
  // stays.
  mr.Commits.clear();
  // The two-dot range selects commits reachable from the source branch but not from the target,
  // which are those a merge would bring in.
  auto commits = gitrepo::LogPage(ctx, srv.Git, dir, target + ".." + source, 0, kEventCommits);
  if (!commits) return;
  for (auto it = commits->rbegin(); it != commits->rend(); ++it)
    mr.Commits.push_back(commitInfo(srv, ctx, repo, *it));
}

// Everything up to the file list comes from the commit passed in and the configured base address,
// so a commit is still described when git can't be used.
webhook::CommitInfo commitInfo(Server& srv, const base::Context& ctx, const store::Repo& repo,
                               const gitrepo::Commit& commit) {
  const std::string base = srv.Cfg.BaseURL;
  webhook::CommitInfo c;
  c.SHA = commit.SHA;
  c.Message = issueops::commitText(commit);
  c.Author = commitAuthor(commit);
  c.Timestamp = base::FormatRFC3339(base::FromUnix(commit.Unix));
  c.URL = commitURL(base, repo, commit.SHA);
  c.DiffURL = commitDiffAPIURL(base, commit.SHA, repo);
  if (commit.Cut) {
    c.MessageURL = trimmedBase(base) + "/api/v1/projects/" + escapeSegment(repo.OwnerPath) + "/" +
                   escapeSegment(repo.Name) + "/repository/commits/" + escapeSegment(commit.SHA) +
                   "/message";
  }
  const std::string dir = gitDir(srv, repo);
  if (dir.empty()) return c;
  // One git call per commit; if it fails, the file list stays empty and the rest is returned.
  if (auto changes = gitrepo::CommitFileChanges(ctx, srv.Git, dir, commit.SHA)) {
    c.Files.reserve(changes->size());
    for (const gitrepo::Change& ch : *changes) c.Files.push_back(fileChange(ch));
  }
  return c;
}

// Collects values only, since masking needs no names. Without a store the list is empty.
std::vector<std::string> maskSecrets(Server& srv, const base::Context& ctx,
                                     const store::Repo& repo) {
  std::vector<std::string> out;
  if (!srv.Store) return out;
  // Asks for protected and write-only secrets as well, because a job may have printed any of them.
  const store::SecretSelection all{.Protected = true, .WriteOnly = true};
  auto add = [&](store::ScopeKind kind, std::int64_t id) {
    auto values = store::SecretValues(*srv.Store, ctx, kind, id, all);
    if (!values) return;
    for (auto& [name, value] : *values) out.push_back(std::move(value));
  };
  add(store::ScopeKind::kRepo, repo.ID);
  // The owner id is a group id only for a group's repository. For a user's repository the same
  // number could belong to an unrelated group, whose secrets would then be read.
  if (repo.OwnerKind == store::RepoOwner::kGroup) add(store::ScopeKind::kGroup, repo.OwnerID);
  return out;
}

std::string pipelineURL(std::string_view base, const store::Repo& repo, std::int64_t pipeline) {
  return pagePrefix(base, repo) + "/-/pipelines/" + std::to_string(pipeline);
}

std::string commitURL(std::string_view base, const store::Repo& repo, std::string_view sha) {
  return pagePrefix(base, repo) + "/-/commit/" + std::string(sha);
}

std::string mrURL(std::string_view base, const store::Repo& repo, std::int64_t number) {
  return pagePrefix(base, repo) + "/-/merge-requests/" + std::to_string(number);
}

std::string releasesURL(std::string_view base, const store::Repo& repo) {
  return pagePrefix(base, repo) + "/-/releases";
}

// Tag and file name are escaped separately, so a tag "v1/rc" stays one segment, "v1%2Frc", and
// can't shift the parts after it.
std::string assetURL(std::string_view base, const store::Repo& repo, std::string_view tag,
                     std::string_view name) {
  return releasesURL(base, repo) + "/" + escapeSegment(tag) + "/assets/" + escapeSegment(name);
}

std::string commitDiffAPIURL(std::string_view base, std::string_view sha, const store::Repo& repo) {
  return apiPrefix(base, repo) + "/commits/" + escapeSegment(sha) + "/diff";
}

std::string mrDiffAPIURL(std::string_view base, std::int64_t number, const store::Repo& repo) {
  return apiPrefix(base, repo) + "/merge-requests/" + std::to_string(number) + "/diff";
}

std::string jobLogAPIURL(std::string_view base, std::int64_t job, const store::Repo& repo) {
  return apiPrefix(base, repo) + "/jobs/" + std::to_string(job) + "/log";
}

// Escapes byte by byte, so a UTF-8 character becomes one group per byte: "é" turns into "%C3%A9".
// A "%" is escaped too, so passing text through twice changes it again.
std::string escapeSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Plain char may be signed; without the cast a byte above 127 could be negative and index
    // outside the hex table below.
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Strips one branch or tag prefix: "refs/heads/feature/x" gives "feature/x". A prefix with nothing
// after it, or another kind of ref, is returned whole, so only an empty ref gives an empty name.
std::string refName(std::string_view ref) {
  for (std::string_view prefix : {std::string_view("refs/heads/"), std::string_view("refs/tags/")})
    if (ref.size() > prefix.size() && ref.starts_with(prefix))
      return std::string(ref.substr(prefix.size()));
  return std::string(ref);
}

// Gives "name <email>" when both parts remain after trimming, the single one that does otherwise,
// and an empty string when neither does.
std::string commitAuthor(const gitrepo::Commit& commit) {
  std::string name = base::Trim(commit.Author);
  std::string email = base::Trim(commit.Email);
  if (name.empty()) return email;
  if (email.empty()) return name;
  return name + " <" + email + ">";
}

// An unset time or an end before the start counts as 0, so a job that never started or is still
// running never reports a negative or huge duration.
double elapsedSeconds(base::Time start, base::Time end) {
  if (base::IsZero(start) || base::IsZero(end) || end < start) return 0;
  const double seconds = std::chrono::duration<double>(end - start).count();
  // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
  return std::round(seconds * 1000) / 1000;
}

}  // namespace wendrix::server
