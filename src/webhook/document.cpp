// The event names and the payload document with its encoding.
#include <algorithm>

#include "webhook/event.h"
#include "webhook/json.h"

namespace wendrix::webhook {

namespace {

// The writers in this namespace put down one value, so the caller must have just written a key or
// be inside an open array. The counts are written even when 0, while previous_path and binary
// appear just for files that have them.
void writeFile(JSONOut& j, const FileChange& f) {
  j.BeginObject();
  j.Key("path");
  j.String(f.Path);
  j.Key("status");
  j.String(f.Status);
  if (!f.PreviousPath.empty()) {
    j.Key("previous_path");
    j.String(f.PreviousPath);
  }
  j.Key("additions");
  j.Int(f.Additions);
  j.Key("deletions");
  j.Int(f.Deletions);
  if (f.Binary) {
    j.Key("binary");
    j.Bool(true);
  }
  j.EndObject();
}

// An empty list still gives [], so a receiver can loop over it without testing for null.
void writeFiles(JSONOut& j, const std::vector<FileChange>& files) {
  j.BeginArray();
  for (const auto& f : files) writeFile(j, f);
  j.EndArray();
}

// The calls follow the order of the keys in the payload; moving one changes what receivers see.
void writeCommit(JSONOut& j, const CommitInfo& c) {
  j.BeginObject();
  j.Key("sha");
  j.String(c.SHA);
  j.Key("message");
  j.String(c.Message);
  j.Key("author");
  j.String(c.Author);
  j.Key("timestamp");
  j.String(c.Timestamp);
  j.Key("url");
  j.String(c.URL);
  j.Key("files");
  writeFiles(j, c.Files);
  j.Key("diff_url");
  j.String(c.DiffURL);
  // CommitInfo has no flag of its own for a cut message: a filled MessageURL is the flag, so
  // message_truncated and message_url appear together or not at all.
  if (!c.MessageURL.empty()) {
    j.Key("message_truncated");
    j.Bool(true);
    j.Key("message_url");
    j.String(c.MessageURL);
  }
  j.EndObject();
}

void writeCommits(JSONOut& j, const std::vector<CommitInfo>& commits) {
  j.BeginArray();
  for (const auto& c : commits) writeCommit(j, c);
  j.EndArray();
}

void writeTexts(JSONOut& j, const std::vector<std::string>& texts) {
  j.BeginArray();
  for (const auto& t : texts) j.String(t);
  j.EndArray();
}

// A duration that is NaN or infinite does not stop the writing here; it marks the writer as
// failed, and Encode then refuses the whole document.
void writePipeline(JSONOut& j, const PipelineInfo& p) {
  j.BeginObject();
  j.Key("id");
  j.Int(p.ID);
  j.Key("status");
  j.String(p.Status);
  j.Key("ref");
  j.String(p.Ref);
  j.Key("sha");
  j.String(p.SHA);
  j.Key("commit_message");
  j.String(p.CommitMessage);
  j.Key("author");
  j.String(p.Author);
  j.Key("duration");
  j.Float(p.Duration);
  if (!p.URL.empty()) {
    j.Key("url");
    j.String(p.URL);
  }
  j.EndObject();
}

void writeJob(JSONOut& j, const JobInfo& job) {
  j.BeginObject();
  j.Key("name");
  j.String(job.Name);
  j.Key("stage");
  j.String(job.Stage);
  j.Key("status");
  j.String(job.Status);
  j.Key("duration");
  j.Float(job.Duration);
  j.Key("allow_failure");
  j.Bool(job.AllowFailure);
  j.Key("web_url");
  j.String(job.WebURL);
  j.Key("log");
  j.String(job.Log);
  j.Key("log_truncated");
  j.Bool(job.LogTruncated);
  // The three texts are reached through pointers, so no string is copied; they point into job,
  // which outlives the loop. An empty text leaves its key out, while the keys above are written
  // whatever their value.
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"log_url", &job.LogURL},
        {"cancel_reason", &job.CancelReason},
        {"failure_reason", &job.FailureReason}}) {
    if (value->empty()) continue;
    j.Key(key);
    j.String(*value);
  }
  j.EndObject();
}

// Number is written as it stands. Event::Document has by then replaced a 0 by the ID, so an MRInfo
// passed here by another road could show number 0.
void writeMR(JSONOut& j, const MRInfo& m) {
  j.BeginObject();
  j.Key("id");
  j.Int(m.ID);
  j.Key("number");
  j.Int(m.Number);
  j.Key("title");
  j.String(m.Title);
  j.Key("description");
  j.String(m.Description);
  j.Key("source_branch");
  j.String(m.SourceBranch);
  j.Key("target_branch");
  j.String(m.TargetBranch);
  j.Key("status");
  j.String(m.Status);
  j.Key("author");
  j.String(m.Author);
  j.Key("action");
  j.String(m.Action);
  if (!m.URL.empty()) {
    j.Key("url");
    j.String(m.URL);
  }
  // Reviewers, comments and commits are written as [] when empty; of the merge request's own keys
  // just url can be missing.
  j.Key("reviewers");
  j.BeginArray();
  for (const auto& r : m.Reviewers) {
    j.BeginObject();
    j.Key("username");
    j.String(r.Username);
    j.Key("status");
    j.String(r.Status);
    j.EndObject();
  }
  j.EndArray();
  j.Key("comments");
  j.BeginArray();
  for (const auto& c : m.Comments) {
    j.BeginObject();
    j.Key("id");
    j.Int(c.ID);
    j.Key("author");
    j.String(c.Author);
    j.Key("body");
    j.String(c.Body);
    j.Key("created_at");
    j.String(c.CreatedAt);
    if (!c.FilePath.empty()) {
      j.Key("file_path");
      j.String(c.FilePath);
    }
    for (const auto& [key, value] :
         {std::pair<const char*, std::int64_t>{"line_start", c.LineStart},
          {"line_end", c.LineEnd},
          {"parent_id", c.ParentID}}) {
      if (value == 0) continue;
      j.Key(key);
      j.Int(value);
    }
    j.EndObject();
  }
  j.EndArray();
  j.Key("commits");
  writeCommits(j, m.Commits);
  j.Key("diff_stats");
  j.BeginObject();
  j.Key("additions");
  j.Int(m.DiffStats.Additions);
  j.Key("deletions");
  j.Int(m.DiffStats.Deletions);
  j.Key("files");
  writeFiles(j, m.DiffStats.Files);
  j.EndObject();
  j.Key("diff_url");
  j.String(m.DiffURL);
  j.EndObject();
}

void writeRelease(JSONOut& j, const ReleaseInfo& r) {
  j.BeginObject();
  j.Key("tag");
  j.String(r.Tag);
  j.Key("name");
  j.String(r.Name);
  j.Key("commit");
  j.String(r.Commit);
  j.Key("assets");
  j.BeginArray();
  for (const auto& a : r.Assets) {
    j.BeginObject();
    j.Key("name");
    j.String(a.Name);
    j.Key("url");
    j.String(a.URL);
    j.Key("size");
    j.Int(a.Size);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

// An empty milestone or due date is written as "", unlike url, which is left out when empty.
void writeIssue(JSONOut& j, const IssueInfo& i) {
  j.BeginObject();
  j.Key("id");
  j.Int(i.ID);
  j.Key("number");
  j.Int(i.Number);
  j.Key("title");
  j.String(i.Title);
  j.Key("description");
  j.String(i.Description);
  j.Key("status");
  j.String(i.Status);
  j.Key("confidential");
  j.Bool(i.Confidential);
  j.Key("author");
  j.String(i.Author);
  j.Key("assignees");
  writeTexts(j, i.Assignees);
  j.Key("labels");
  writeTexts(j, i.Labels);
  j.Key("milestone");
  j.String(i.Milestone);
  j.Key("due_date");
  j.String(i.DueDate);
  j.Key("action");
  j.String(i.Action);
  if (!i.URL.empty()) {
    j.Key("url");
    j.String(i.URL);
  }
  j.EndObject();
}

// Every key is written, so url is "" when neither the subject nor the event had one.
void writeNote(JSONOut& j, const NoteInfo& n) {
  j.BeginObject();
  j.Key("body");
  j.String(n.Body);
  j.Key("noteable_type");
  j.String(n.NoteableType);
  j.Key("noteable_id");
  j.Int(n.NoteableID);
  j.Key("author");
  j.String(n.Author);
  j.Key("url");
  j.String(n.URL);
  j.EndObject();
}

// A text key left out when its value is empty.
void optText(JSONOut& j, const char* key, const std::string& value) {
  if (value.empty()) return;
  j.Key(key);
  j.String(value);
}

// Builds the note from the event itself: the text is ev.Comment and the author is the actor, not
// an entry of the merge request's Comments. The url is the subject's page, or the event's when
// that is empty. The braces fill NoteInfo by position, so reordering its fields would mix up the
// values.
NoteInfo noteOf(const Event& ev, std::string_view type, std::int64_t id, std::string_view url) {
  return NoteInfo{ev.Comment, std::string(type), id, ev.Actor, firstNonEmpty(url, ev.URL)};
}

}  // namespace

// The list is built on the first call, which C++ makes safe across threads, and then lives to the
// end of the program, so callers may keep the reference.
const std::vector<std::string>& AllEvents() {
  static const std::vector<std::string> kEvents = {"push",
                                                   "merge_request",
                                                   "pipeline_success",
                                                   "pipeline_failure",
                                                   "release_published",
                                                   "issue",
                                                   "issue_opened",
                                                   "issue_closed",
                                                   "issue_reopened",
                                                   "issue_updated",
                                                   "issue_comment",
                                                   "merge_request_comment"};
  return kEvents;
}

// The comparison is exact, case included; an empty name is unknown. Specific names such as
// "issue_closed" are known too, though an event carries them as its event_name and not as its
// type.
bool KnownEvent(std::string_view name) {
  const auto& all = AllEvents();
  return std::find(all.begin(), all.end(), name) != all.end();
}

std::string objectKind(std::string_view type) {
  if (type == "pipeline_success" || type == "pipeline_failure") return "pipeline";
  if (type == "release_published") return "release";
  return std::string(type);
}

// An empty answer tells the caller to fall back to the type: a merge request with action "opened"
// gives "", and so does an issue with an action not listed here. Without its Issue or MergeRequest
// record an event has no specific name either.
std::string Specific(const Event& ev) {
  if (ev.Type == "issue" && ev.Issue) {
    const std::string& a = ev.Issue->Action;
    if (a == "opened") return "issue_opened";
    if (a == "closed") return "issue_closed";
    if (a == "reopened") return "issue_reopened";
    if (a == "updated") return "issue_updated";
    if (a == "commented") return "issue_comment";
    return "";
  }
  if (ev.Type == "merge_request" && ev.MergeRequest && ev.MergeRequest->Action == "commented")
    return "merge_request_comment";
  return "";
}

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

// Works on a copy, so the event stays as raised and can be turned into a document again.
Document Event::Document() const {
  // The namespace is spelled out because inside Event the plain name Document means this method.
  webhook::Document d;
  d.ObjectKind = objectKind(Type);
  d.Type = Type;
  // An issue with action "closed" gets event_name "issue_closed" beside type "issue"; a push gets
  // "push" for both.
  d.EventName = firstNonEmpty(Specific(*this), Type);
  d.Project = Project;
  d.Group = Group;
  d.Actor = Actor;
  d.Summary = Summary;
  d.URL = URL;
  d.Branch = Branch;
  d.Commit = Commit;
  d.PipelineID = PipelineID;
  d.ReleaseTag = ReleaseTag;
  // Pipeline, MergeRequest, Release and Issue are copied whatever the type, so they appear
  // whenever the event has them. Jobs, commits, the comment and the note depend on the type below.
  d.Pipeline = Pipeline;
  d.Ref = Ref;
  d.Before = Before;
  d.After = After;
  d.MergeRequest = MergeRequest;
  d.Release = Release;
  d.Issue = Issue;
  // Lists are never absent in this record, so every list of the document is written as [] at
  // worst; the rules by type decide which keys appear and fill the numbers.
  if (Type == "push") {
    // The assignment makes the optional present even for an empty list, so a push without commits
    // still says "commits": [], while other types have no such key.
    d.Commits = Commits;
  } else if (Type == "issue" && Issue) {
    // Just the document's copy is filled in: an ID of 12 with Number 0 gives 12 for both, and a
    // Number already set is kept.
    if (d.Issue->Number == 0) d.Issue->Number = d.Issue->ID;
    // A comment text on an event with another action is not copied, so it never reaches the
    // payload.
    if (Issue->Action == "commented") {
      d.Comment = Comment;
      d.Note = noteOf(*this, "Issue", d.Issue->ID, d.Issue->URL);
    }
  } else if (Type == "merge_request" && MergeRequest) {
    if (d.MergeRequest->Number == 0) d.MergeRequest->Number = d.MergeRequest->ID;
    if (MergeRequest->Action == "commented") {
      d.Comment = Comment;
      d.Note = noteOf(*this, "MergeRequest", d.MergeRequest->ID, d.MergeRequest->URL);
    }
  } else if (Type == "pipeline_success" || Type == "pipeline_failure") {
    d.Jobs = Jobs;
  }
  return d;
}

// The order of the calls is the order of the keys, and it matches the fields of Document; a new
// field needs its place in both. The writer sets the commas and line breaks itself, so optional
// parts can be skipped freely.
Result<std::string> Encode(const Document& d, Indent indent) {
  JSONOut j(indent == Indent::kTwoSpaces);
  j.BeginObject();
  j.Key("object_kind");
  j.String(d.ObjectKind);
  j.Key("type");
  j.String(d.Type);
  j.Key("event_name");
  j.String(d.EventName);
  j.Key("project");
  j.String(d.Project);
  optText(j, "group", d.Group);
  optText(j, "actor", d.Actor);
  optText(j, "summary", d.Summary);
  optText(j, "url", d.URL);
  optText(j, "branch", d.Branch);
  optText(j, "commit", d.Commit);
  optText(j, "pipeline_id", d.PipelineID);
  optText(j, "release_tag", d.ReleaseTag);
  if (d.Pipeline) {
    j.Key("pipeline");
    writePipeline(j, *d.Pipeline);
  }
  // The test asks whether the list is present, not whether it has entries: a pipeline event
  // without jobs writes "jobs": [].
  if (d.Jobs) {
    j.Key("jobs");
    j.BeginArray();
    for (const auto& job : *d.Jobs) writeJob(j, job);
    j.EndArray();
  }
  optText(j, "ref", d.Ref);
  optText(j, "before", d.Before);
  optText(j, "after", d.After);
  if (d.Commits) {
    j.Key("commits");
    writeCommits(j, *d.Commits);
  }
  if (d.MergeRequest) {
    j.Key("merge_request");
    writeMR(j, *d.MergeRequest);
  }
  optText(j, "comment", d.Comment);
  if (d.Release) {
    j.Key("release");
    writeRelease(j, *d.Release);
  }
  if (d.Issue) {
    j.Key("issue");
    writeIssue(j, *d.Issue);
  }
  if (d.Note) {
    j.Key("note");
    writeNote(j, *d.Note);
  }
  j.EndObject();
  // Checked once at the end, because the writer carries on after a bad duration with null in its
  // place. The text made so far is thrown away and no partial document is returned.
  if (!j.ok()) return Fail(Error("json: a duration is not a finite number"));
  return j.Take();
}

// Shares the escaper of the document writer, so a text escaped here on its own looks the same as
// inside a full payload.
std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace wendrix::webhook
