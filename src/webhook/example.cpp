// The sample payloads of the information page, built from sample events so they always match
// what receivers get.
#include "webhook/event.h"
#include "webhook/openapi.h"

namespace wendrix::webhook {

namespace {

constexpr std::string_view kBase = "https://git.example.com";
constexpr std::string_view kProject = "rix/app";
constexpr std::string_view kOtherUser = "noor";

// The rest must bring its own leading "/": "/-/pipelines/26" becomes the base followed by
// "/rix/app/-/pipelines/26".
std::string samplePage(std::string_view rest) {
  return std::string(kBase) + "/" + std::string(kProject) + std::string(rest);
}
std::string sampleAPI(std::string_view rest) {
  return std::string(kBase) + "/api/v1/repos/" + std::string(kProject) + std::string(rest);
}

// The values go by position. The empty previous path and the false binary flag keep both keys out
// of the sample.
FileChange sampleFile() { return FileChange{"README.md", "modified", "", 1, 1, false}; }

// Used by both the push and the merge request. MessageURL stays empty, so message_truncated and
// message_url are not shown.
CommitInfo sampleCommit() {
  CommitInfo c;
  c.SHA = "abc123";
  c.Message = "fix de build";
  c.Author = "Rix Verbeek <rix@example.com>";
  c.Timestamp = "2026-10-22T12:00:00Z";
  c.URL = samplePage("/-/commit/abc123");
  c.Files = {sampleFile()};
  c.DiffURL = sampleAPI("/commits/abc123/diff");
  return c;
}

// The URL must be set before the pipeline and the jobs, which build on it: the first job's page is
// that URL with "/jobs/7" added.
Event samplePipelineFailure() {
  Event e;
  e.Type = "pipeline_failure";
  e.Project = kProject;
  e.Branch = "master";
  e.Commit = "725e6947";
  e.Summary = "pipeline #26 voor rix/app is mislukt";
  e.URL = samplePage("/-/pipelines/26");
  e.PipelineID = "26";
  e.Actor = "rix";
  e.Pipeline = PipelineInfo{26,   "failed", "refs/heads/master", "725e6947", "fix de build", "rix",
                            12.4, e.URL};
  JobInfo test;
  test.Name = "test";
  test.Stage = "test";
  test.Status = "failed";
  test.Duration = 4.1;
  test.WebURL = e.URL + "/jobs/7";
  // The masked text is written out by hand; it does not pass through TailLog.
  test.Log = "go: token [MASKED]\nFAIL";
  test.LogTruncated = true;
  test.LogURL = sampleAPI("/jobs/7/log");
  // This job has no log URL, cancel reason or failure reason, so the sample shows one job with
  // log_url and one without it.
  JobInfo build;
  build.Name = "build";
  build.Stage = "build";
  build.Status = "success";
  build.Duration = 8;
  build.WebURL = e.URL + "/jobs/8";
  build.Log = "built wendrix";
  e.Jobs = {test, build};
  return e;
}

// Summary, URL and Commit stay empty, so their keys are missing from this sample. The zeros in
// Before show a newly created ref.
Event samplePush() {
  Event e;
  e.Type = "push";
  e.Project = kProject;
  e.Branch = "master";
  e.Ref = "refs/heads/master";
  e.Before = std::string(40, '0');
  e.After = "abc123";
  e.Actor = "rix";
  e.Commits = {sampleCommit()};
  return e;
}

// Number is left at 0, and Event::Document turns it into 4 from the ID. Having no comments, the
// sample shows "comments": [].
Event sampleMergeRequest() {
  Event e;
  e.Type = "merge_request";
  e.Project = kProject;
  e.Actor = kOtherUser;
  MRInfo m;
  m.ID = 4;
  m.Title = "Toon de kloon-URL";
  m.Description = "SSH en HTTPS.";
  m.SourceBranch = "feature";
  m.TargetBranch = "master";
  m.Status = "open";
  m.Author = kOtherUser;
  m.Action = "opened";
  m.URL = samplePage("/-/merge-requests/4");
  m.Reviewers = {{"rix", "approved"}};
  m.Commits = {sampleCommit()};
  // The totals must agree with the one file listed, which has 1 addition and 1 deletion.
  m.DiffStats = DiffStats{1, 1, {sampleFile()}};
  m.DiffURL = sampleAPI("/merge-requests/4/diff");
  e.MergeRequest = m;
  return e;
}

Event sampleRelease() {
  Event e;
  e.Type = "release_published";
  e.Project = kProject;
  e.Commit = "abc123";
  e.ReleaseTag = "v1.2.0";
  e.Release =
      ReleaseInfo{"v1.2.0",
                  "Wendrix 1.2.0",
                  "abc123",
                  {AssetInfo{"wendrix", samplePage("/-/releases/v1.2.0/assets/wendrix"), 8123456}}};
  return e;
}

}  // namespace

// Gives four separate JSON documents with a blank line between them, so the whole is not one JSON
// text.
std::string Example() {
  std::string out;
  for (const Event& e :
       {samplePipelineFailure(), samplePush(), sampleMergeRequest(), sampleRelease()}) {
    auto doc = Encode(e.Document(), Indent::kTwoSpaces);
    if (!doc) continue;
    // Testing the output rather than a loop index keeps the blank line right even if an earlier
    // sample was skipped.
    if (!out.empty()) out += "\n\n";
    out += *doc;
  }
  return out;
}

// Shows type "issue" with event_name "issue_opened", which comes from the action, and number 12,
// copied from the ID. An encoding failure gives an empty text.
std::string IssueExample() {
  Event e;
  e.Type = "issue";
  e.Project = kProject;
  e.Summary = "issue #12 opened: Inloggen faalt";
  e.URL = samplePage("/-/issues/12");
  e.Actor = kOtherUser;
  IssueInfo i;
  i.ID = 12;
  i.Title = "Inloggen faalt";
  i.Description = "Zie #3 en !4.";
  i.Status = "open";
  i.Author = kOtherUser;
  i.Assignees = {"rix"};
  i.Labels = {"bug"};
  i.Milestone = "v1";
  i.DueDate = "2026-11-01";
  i.Action = "opened";
  i.URL = e.URL;
  e.Issue = i;
  auto doc = Encode(e.Document(), Indent::kTwoSpaces);
  return doc ? *doc : "";
}

}  // namespace wendrix::webhook
