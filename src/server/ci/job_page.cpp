// The job page and its log route.
#include "server/ci/job_page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "ci/vars.h"
#include "http/request.h"
#include "http/response.h"
#include "runner/runner.h"
#include "server/ci/ci_area.h"
#include "server/ci/queue_ranks.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "store/ci/job_runs.h"

namespace wendrix::server {

namespace {

using store::JobStatus;

// Serves the page of one CI job and the log behind it. Both handlers pass the read guard and look
// the job up; showJob and the JSON branch of jobLog then ask logOpen before they read the log. For
// the page, parseLog cuts the stored text into blocks, inReadersLanguage translates the runner's
// own lines, jobPage joins them with timings, actor and queue places, and jobPageValue turns that
// model into template values. For a reader that follows the log, completeEnd trims the piece to
// whole characters and the returned offset is where the next request starts.
constexpr std::string_view kSectionStart = "section_start:";
constexpr std::string_view kSectionEnd = "section_end:";

// The empty string is refused, so a request without an offset never reaches pathID; a sign fails
// too, which is how "-5" falls back to 0 in jobLog.
bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

tmpl::Value lineValue(const LogLine& l) {
  tmpl::List spans;
  spans.reserve(l.Spans.size());
  for (const LogSpan& s : l.Spans)
    spans.push_back(tmpl::Value(tmpl::Map{{"Class", s.Class}, {"Text", s.Text}}));
  return tmpl::Value(tmpl::Map{
      {"N", l.N}, {"Time", l.Time}, {"Text", l.Text}, {"Spans", tmpl::Value(std::move(spans))}});
}

tmpl::Value blockValue(const LogBlock& b) {
  return tmpl::Value(tmpl::Map{{"Section", b.Section},
                               {"Title", b.Title},
                               {"Duration", b.Duration},
                               {"Open", b.Open},
                               {"Lines", tmpl::ListOf(b.Lines, lineValue)}});
}

tmpl::Value jobPageValue(const JobPage& p) {
  // Filled only when there is a button to show; without one the "Cancel" entry below is a default
  // Value, not this empty map.
  tmpl::Map cancel;
  if (p.Cancel)
    cancel = {{"Label", p.Cancel->Label},
              {"Ask", p.Cancel->Ask},
              {"OK", p.Cancel->OK},
              {"Force", p.Cancel->Force}};
  return tmpl::Value(tmpl::Map{
      {"Expired", p.Expired},
      {"JobID", p.Job.ID},
      {"DNI", p.Job.DoNotInterrupt},
      {"Runner", p.Runner},
      {"PipeID", p.Pipe.ID},
      {"CommitSHA", p.Pipe.CommitSHA},
      {"Name", p.Name},
      {"Status", p.Status},
      {"Label", p.Label},
      {"Actor", p.Actor},
      {"ActorURL", p.ActorURL},
      {"Avatar", p.Avatar},
      {"Initial", p.Initial},
      {"When", p.When},
      {"Duration", p.Duration},
      {"Finished", p.Finished},
      {"Queued", p.Queued},
      {"Timeout", p.Timeout},
      {"Source", p.Source},
      {"Ref", p.Ref},
      {"RefKind", p.RefKind},
      {"Short", p.Short},
      {"Title", p.Title},
      {"Stage", p.Stage},
      {"PipeStatus", p.PipeStatus},
      {"PipeLabel", p.PipeLabel},
      {"Stages", tmpl::ListOf(p.Stages, [](const std::string& s) { return tmpl::Value(s); })},
      {"Related", tmpl::ListOf(p.Related, jobLinkValue)},
      {"Blocks", tmpl::ListOf(p.Blocks, blockValue)},
      {"Running", p.Running},
      {"LogBytes", p.LogBytes},
      {"Cancel", p.Cancel ? tmpl::Value(std::move(cancel)) : tmpl::Value()},
      {"CanPlay", p.CanPlay},
      {"Environment", p.Environment},
      {"EnvironmentURL", p.EnvironmentURL},
      {"EnvironmentLink", p.EnvironmentLink},
      {"Queue", p.Queue},
  });
}

// The message of an expired manual job by its reason.
std::string expiredText(const Translate& t, const store::Job& j) {
  // Every reason but the stale one gets the "superseded" text. That fits because jobPage asks only
  // after expiredManualJob, which lets just two reasons through.
  return t(j.Reason == store::JobReason::kCanceledStaleManual ? "stale.expired.age"
                                                              : "stale.expired.superseded",
           {});
}

}  // namespace

std::string clockOf(std::string_view stamp) {
  // A stamp with an offset is moved to UTC, so 14:03:09+02:00 gives 12:03:09.
  if (auto t = base::ParseRFC3339(stamp)) {
    const base::CivilDate c = base::ToCivilUTC(*t);
    return two(c.hour) + ":" + two(c.minute) + ":" + two(c.second);
  }
  // The length check keeps the cut at 11 in range: "2024-05-01T14:03:09" has 19 characters and its
  // clock fills the last eight. This path applies no time zone. The empty stamp of a line without
  // a tab ends here as "".
  if (stamp.size() < 19 || stamp.find('T') == std::string_view::npos) return "";
  return std::string(stamp.substr(11, 8));
}

// Makes one pass over the text. The section being read waits in "open" and moves to the result
// when a marker or the end of the log closes it, so blocks come out in log order.
std::vector<LogBlock> parseLog(std::string_view log) {
  std::vector<LogBlock> blocks;
  std::optional<LogBlock> open;
  int n = 0;
  // Callers check that a section is open before they call this. The reset is needed because an
  // optional whose value was moved out still counts as filled, and later lines would land in the
  // old section.
  auto close = [&](std::string duration) {
    open->Duration = std::move(duration);
    blocks.push_back(std::move(*open));
    open.reset();
  };
  for (std::size_t start = 0, nl = 0; start < log.size(); start = nl + 1) {
    nl = log.find('\n', start);
    // A last line without a line feed ends at the log's end; start then becomes size + 1 and the
    // loop stops.
    if (nl == std::string_view::npos) nl = log.size();
    const std::string_view line = log.substr(start, nl - start);
    if (line.empty()) continue;
    std::string_view stamp, text = line;
    // Only the first tab separates the stamp, so tabs further on stay in the text. A line without
    // a tab is all text and has no time.
    if (const std::size_t tab = line.find('\t'); tab != std::string_view::npos) {
      stamp = line.substr(0, tab);
      text = line.substr(tab + 1);
    }
    if (text.starts_with(kSectionStart)) {
      // Sections do not nest: a new start ends the one still open, with no duration.
      if (open) close("");
      std::string_view rest = text.substr(kSectionStart.size());
      const std::size_t colon = rest.find(':');
      LogBlock b;
      b.Section = true;
      // "section_start:build:Compile" gives the title "Compile". Only the first colon after the
      // marker splits, so a title may hold colons itself; with no second part the whole rest is
      // the title.
      b.Title = std::string(colon == std::string_view::npos ? rest : rest.substr(colon + 1));
      b.Open = true;
      open = std::move(b);
      continue;
    }
    if (text.starts_with(kSectionEnd)) {
      std::string_view rest = text.substr(kSectionEnd.size());
      const std::size_t tab = rest.find('\t');
      // The name in the end marker is not compared: it closes whatever section is open, and does
      // nothing when none is. The duration is what follows the tab, so "build", a tab and "00:12"
      // gives "00:12".
      if (open) close(tab == std::string_view::npos ? "" : std::string(rest.substr(tab + 1)));
      continue;
    }
    LogLine l;
    // Markers and empty lines have been skipped by now and use up no number. The count runs on
    // across sections: a line before a section and the first line inside it are 1 and 2.
    l.N = ++n;
    l.Time = clockOf(stamp);
    l.Text = std::string(text);
    l.Spans = ansiSpans(text);
    if (open) {
      open->Lines.push_back(std::move(l));
    } else {
      LogBlock b;
      b.Lines.push_back(std::move(l));
      blocks.push_back(std::move(b));
    }
  }
  // A log that stops inside a section, as that of a running job may, still shows that section's
  // lines, with the duration left empty.
  if (open) close("");
  return blocks;
}

void inReadersLanguage(const i18n::Lang& lang, std::vector<LogBlock>& blocks) {
  static constexpr std::string_view kRunnerTexts[] = {"pipe.log."};
  for (LogBlock& b : blocks) {
    if (b.Section) b.Title = i18n::FromEnglish(lang, b.Title, kRunnerTexts);
    for (LogLine& l : b.Lines) {
      // A line with escape sequences is the job's own output.
      if (l.Text.find('\x1b') != std::string::npos) continue;
      std::string shown = i18n::FromEnglish(lang, l.Text, kRunnerTexts);
      // An unchanged text keeps the spans that parseLog painted for it.
      if (shown == l.Text) continue;
      // The old spans still hold the English words, so they must be replaced together with the
      // text; one span without a class covers the whole line. It copies the text because the next
      // line moves it away.
      l.Spans = {LogSpan{"", shown}};
      l.Text = std::move(shown);
    }
  }
}

std::string safeEnvironmentURL(std::string_view url) {
  if (url.find('$') != std::string_view::npos) return "";
  if (!url.starts_with("https://") && !url.starts_with("http://")) return "";
  return std::string(url);
}

bool expiredManualJob(const store::Job& j) {
  if (j.Status != JobStatus::kCanceled) return false;
  // Cancellation by a newer pipeline counts only for jobs marked "manual"; an automatic job
  // canceled for the same reason gets no expiry notice.
  return j.Reason == store::JobReason::kCanceledStaleManual ||
         (j.Reason == store::JobReason::kCanceledByNewerPipeline && j.When == "manual");
}

std::optional<CancelView> jobCancel(const Translate& t, const access::Role& role,
                                    const store::Job& job) {
  if (!role.CanWriteCode()) return std::nullopt;
  // cancelView works on a list of jobs, so the single job is passed as a list of one.
  return cancelView(t, t("pipe.cancelJob", {}), t("pipe.cancelAsk", {}), {job});
}

JobPage jobPage(Server& s, http::Request& r, const access::Role& role, const store::Repo& repo,
                const store::Pipeline& pipe, const store::Job& job,
                const std::vector<store::Job>& jobs) {
  (void)repo;
  const Translate t = requestTranslate(r);
  const i18n::Lang lang = langOf(r);
  const base::Time now = base::Now();
  JobPage p;
  p.Job = job;
  p.Pipe = pipe;
  p.Name = job.Name;
  p.Stage = job.Stage;

  ActorCache actors;
  const ActorView actor = actorOf(s, r.Context(), pipe.Actor, actors);
  p.Actor = actor.Name;
  p.ActorURL = actor.URL;
  p.Avatar = actor.Avatar;
  if (!p.Actor.empty()) p.Initial = initialOf(p.Actor);

  const auto ref = ci::SplitRef(pipe.Ref);
  p.Ref = ref.name;
  p.RefKind = ref.kind;
  p.Status = jobDisplayStatus(job);
  p.Label = t("pipe." + p.Status, {});
  p.PipeStatus = displayStatus(pipeStatusFor(s, pipe), jobs);
  p.PipeLabel = t("pipe." + p.PipeStatus, {});

  base::Time end = job.FinishedAt;
  // A job in one of these three states without an end of its own borrows the pipeline's. A running
  // job keeps a zero end, so its duration below counts up to now: started 90 seconds ago, it shows
  // a minute and a half.
  if (base::IsZero(end) && (job.Status == JobStatus::kSuccess || job.Status == JobStatus::kFailed ||
                            job.Status == JobStatus::kSkipped))
    end = pipe.FinishedAt;
  if (!base::IsZero(job.StartedAt)) {
    p.Duration = formatClock((base::IsZero(end) ? now : end) - job.StartedAt);
    if (!base::IsZero(pipe.CreatedAt)) p.Queued = formatClock(job.StartedAt - pipe.CreatedAt);
  }
  std::chrono::seconds limit = job.Timeout;
  // The job's own limit wins; the server's setting steps in only when the job has none and the
  // setting is above zero.
  if (limit.count() <= 0 && s.Cfg.CI.TimeoutSec > 0)
    limit = std::chrono::seconds(s.Cfg.CI.TimeoutSec);
  p.Timeout = formatClock(limit);
  if (!base::IsZero(end)) p.Finished = i18n::Ago(lang, base::Unix(end), now);
  p.When = i18n::Ago(lang, base::Unix(pipe.CreatedAt), now);

  // Places matter only for queued jobs; the ranking reads every active pipeline.
  const bool queued = std::any_of(
      jobs.begin(), jobs.end(), [](const store::Job& j) { return j.Status == JobStatus::kQueued; });
  // One ranking serves both the related jobs and this job's own line further down, so the two
  // agree on its place.
  const QueueRanks ranks = queued ? queueRanks(s, r.Context()) : QueueRanks{};
  for (const store::Job& j : jobs) {
    if (std::find(p.Stages.begin(), p.Stages.end(), j.Stage) == p.Stages.end())
      p.Stages.push_back(j.Stage);
    JobLink l;
    l.ID = j.ID;
    l.Name = j.Name;
    l.Status = jobDisplayStatus(j);
    l.Label = t("pipe." + l.Status, {});
    l.Stage = j.Stage;
    l.Current = j.ID == job.ID;
    l.Queue = queueText(&ranks, j.ID, t);
    p.Related.push_back(std::move(l));
  }

  const std::string sourceKey = "pipe.src." + pipe.Source;
  p.Source = t(sourceKey, {});
  // Getting the key itself back means there is no text for this source; its stored name is shown
  // instead of a raw "pipe.src." key.
  if (p.Source == sourceKey) p.Source = pipe.Source;
  p.Runner = store::JobRunOf(*s.Store, r.Context(), job.ID).RunnerName;
  p.Short = pipe.CommitSHA.substr(0, 8);
  p.Title = pipe.CommitTitle;
  p.Blocks = parseLog(job.Log);
  inReadersLanguage(lang, p.Blocks);
  // Goes by the status alone; showJob widens it with the answer of logOpen.
  p.Running = job.Status == JobStatus::kRunning || job.Status == JobStatus::kQueued;
  // Counts the stored bytes, not the translated blocks, because the log route measures its offsets
  // in the stored text.
  p.LogBytes = static_cast<std::int64_t>(job.Log.size());
  p.CanPlay = job.Status == JobStatus::kManual && role.CanWriteCode();
  if (expiredManualJob(job)) p.Expired = expiredText(t, job);
  p.Cancel = jobCancel(t, role, job);
  p.Queue = queueText(&ranks, job.ID, t);
  p.Environment = job.Environment;
  p.EnvironmentURL = job.EnvironmentURL;
  p.EnvironmentLink = safeEnvironmentURL(job.EnvironmentURL);
  return p;
}

// Walks back at most four bytes, the longest UTF-8 sequence, to the lead byte of the last
// character and compares the length it announces with the bytes present. With size 10 and a tail
// ending in E2 82, the lead byte sits two back and wants three, so the result is 8.
std::int64_t completeEnd(std::int64_t size, std::string_view tail) {
  // The last byte that is not a continuation byte begins the last character.
  const std::size_t n = tail.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(n, 4); ++back) {
    const auto b = static_cast<unsigned char>(tail[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    // A byte that cannot lead a sequence counts as a character of its own, so it is passed on
    // rather than held back.
    const std::size_t want = b < 0x80             ? 1
                             : (b & 0xE0) == 0xC0 ? 2
                             : (b & 0xF0) == 0xE0 ? 3
                             : (b & 0xF8) == 0xF0 ? 4
                                                  : 1;
    return want > back ? size - static_cast<std::int64_t>(back) : size;
  }
  // Reached with an empty tail or when the bytes looked at are all continuation bytes. Nothing is
  // held back then, so broken output cannot stall the offset.
  return size;
}

std::string logTailJSON(const LogTail& tail) {
  return jsonText(nlohmann::ordered_json{{"offset", tail.Offset},
                                         {"text", tail.Text},
                                         {"status", tail.Status},
                                         {"queue", tail.Queue},
                                         {"open", tail.Open}}) +
         "\n";
}

namespace {

// Whether the job's log can still grow. Asked before the log is read: once no task writes to
// it, what is read afterwards holds the whole log.
bool logOpen(Server& s, const store::Job& job) {
  if (job.Status == JobStatus::kRunning || job.Status == JobStatus::kQueued) return true;
  // Holding the shared pointer keeps the runner alive during the call. Without a runner the status
  // alone decides.
  const std::shared_ptr<runner::Runner> ci = ciRunner(s);
  return ci && ci->Writing(job.ID);
}

}  // namespace

void showJob(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  auto found = jobFromRequest(s, w, r, g.repo);
  if (!found) return;
  // A copy, because the log text is put into it below.
  store::Job job = found->Job;
  const bool open = logOpen(s, job);
  // A log that cannot be read shows as none.
  if (auto log = store::JobLogFrom(*s.Store, r.Context(), job.ID, 0))
    job.Log = std::move(log->Text);
  View v = repoView(s, w, r, g.repo, g.role, job.Name);
  v.Page = "pipelines";
  v.Set("Wide", true);
  JobPage page = jobPage(s, r, g.role, g.repo, found->Pipeline, job, found->Jobs);
  // A job whose status is already final still counts as running while its task writes the last
  // lines; otherwise the page would stop following too early.
  page.Running = page.Running || open;
  v.Set("JobPage", jobPageValue(page));
  s.render(w, "job", std::move(v));
}

void jobLog(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  auto found = jobFromRequest(s, w, r, g.repo);
  if (!found) return;
  const store::Job& job = found->Job;
  if (r.Query().Get("raw") == "1") {
    auto log = store::JobLogFrom(*s.Store, r.Context(), job.ID, 0);
    // The log is read before any header goes out, so a failed read can still answer with 500.
    if (!log) return answerStatus(s, w, r, opError(500, log.error()));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(log->Text);
    return;
  }
  const bool open = logOpen(s, job);
  // An offset that is no number, negative or past the end counts as 0: the whole log again.
  const std::string asked = r.Query().Get("offset");
  std::int64_t offset = 0;
  if (isDigits(asked)) offset = pathID(asked).value_or(0);
  auto piece = store::JobLogFrom(*s.Store, r.Context(), job.ID, offset);
  // An offset equal to the size is the normal case of nothing new and gives an empty text; only
  // one beyond it starts over.
  if (piece && offset > piece->Size) {
    offset = 0;
    piece = store::JobLogFrom(*s.Store, r.Context(), job.ID, 0);
  }
  if (!piece) return answerStatus(s, w, r, opError(500, piece.error()));
  // The next offset stops before a character still being written, so no text is ever cut
  // inside one; the next answer brings it whole.
  LogTail tail;
  // With offset 100, size 110 and two bytes of a three-byte character at the end, the next offset
  // is 108 and the text has 8 bytes. The lower bound keeps the length on the next line from going
  // negative.
  tail.Offset = std::max(offset, completeEnd(piece->Size, piece->Text));
  tail.Text = piece->Text.substr(0, static_cast<std::size_t>(tail.Offset - offset));
  tail.Status = std::string(store::JobStatusText(job.Status));
  tail.Open = open;
  if (job.Status == JobStatus::kQueued) {
    const QueueRanks ranks = queueRanks(s, r.Context());
    tail.Queue = queueText(&ranks, job.ID, requestTranslate(r));
  }
  w.Header().Set("Content-Type", "application/json");
  // The same address answers differently as the log grows, so no cache may keep a reply.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(logTailJSON(tail));
}

}  // namespace wendrix::server
