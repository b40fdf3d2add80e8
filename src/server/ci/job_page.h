// The page of one job ("/{owner}/{repo}/-/pipelines/{id}/jobs/{job}") and its log route
// ("…/log"): the header with the display status and queue place, the console with the stored
// log split into foldable sections, numbered lines, times of day and colours, the side panel
// with timings, environment, runner, source and commit, the pipeline's other jobs by stage,
// and the cancel and play forms. The log route serves the whole log as text, or its tail from
// a byte offset as JSON, from which pipeline.js follows a running job. Uses the pipeline pages,
// the pipeline rows, the queue ranks, the ANSI spans and the store's job family.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "http/fwd.h"
#include "i18n/i18n.h"
#include "server/ci/ansi.h"
#include "server/ci/pipeline_page.h"
#include "server/ci/pipeline_rows.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// GET /{owner}/{repo}/-/pipelines/{id}/jobs/{job}.
void showJob(Server& s, http::ResponseWriter& w, http::Request& r);
// GET …/jobs/{job}/log: "raw=1" the stored log as text; otherwise {"offset", "text",
// "status", "queue"} from the byte "offset" on.
void jobLog(Server& s, http::ResponseWriter& w, http::Request& r);

// One output line of a log.
struct LogLine {
  int N = 0;         // Counted over the output lines of the whole log, from 1.
  std::string Time;  // HH:MM:SS in UTC, or empty.
  std::string Text;  // After the time stamp, escape sequences included.
  std::vector<LogSpan> Spans;
};

// A titled, foldable section of the log, or one line outside every section.
struct LogBlock {
  bool Section = false;
  std::string Title;
  std::string Duration;  // As the runner wrote it, minutes and seconds; empty when unknown.
  bool Open = false;
  std::vector<LogLine> Lines;
};

// The log's lines in blocks: "section_start:" and "section_end:" markers open and close
// sections, every other non-empty line is numbered and painted.
std::vector<LogBlock> parseLog(std::string_view log);

// The section titles and lines that the runner writes itself (the preparation, the image it
// uses, how the job ended; the "pipe.log." texts) in the reader's language. The stored log
// keeps them in English, as the raw log, the API and webhooks pass it on; what the job itself
// prints, its script's sections and placement lines included, stays as written.
void inReadersLanguage(const i18n::Lang& lang, std::vector<LogBlock>& blocks);

// The time of day in UTC of an RFC 3339 stamp, as HH:MM:SS; a stamp that does not read as one
// gives its characters 11 to 18 when it is at least 19 long and holds a "T", else nothing.
std::string clockOf(std::string_view stamp);

// The URL itself when it holds no "$" and begins with "https://" or "http://"; else empty, so
// an unexpanded variable or another scheme is never a link.
std::string safeEnvironmentURL(std::string_view url);

// Canceled as a stale manual job, or by a newer pipeline while it waited for a person to play
// it: it can no longer be started.
bool expiredManualJob(const store::Job& j);

// The cancel button of one job, for developers and above; none otherwise or when the job
// cannot be canceled.
std::optional<CancelView> jobCancel(const Translate& t, const access::Role& role,
                                    const store::Job& job);

struct JobPage {
  std::string Expired;  // The notice of an expired manual job; empty otherwise.
  store::Job Job;
  std::string Runner;  // The separate runner that took the job; empty for the built-in one.
  store::Pipeline Pipe;
  std::string Name;
  std::string Status, Label;  // The job's display status and its text.
  std::string Actor, ActorURL, Avatar, Initial;
  std::string When;      // The pipeline's creation, relative.
  std::string Duration;  // Running time; empty before the start.
  std::string Finished;  // End, relative; empty without one.
  std::string Queued;    // From the pipeline's creation to the job's start.
  std::string Timeout;
  std::string Source;
  std::string Ref, RefKind;
  std::string Short, Title;
  std::string Stage;
  std::string PipeStatus, PipeLabel;
  std::vector<std::string> Stages;  // Each stage once, in job order.
  std::vector<JobLink> Related;     // Every job of the pipeline.
  std::vector<LogBlock> Blocks;
  bool Running = false;  // The log is open (LogTail): the page follows it.
  std::int64_t LogBytes = 0;
  std::optional<CancelView> Cancel;
  bool CanPlay = false;
  std::string Environment, EnvironmentURL, EnvironmentLink;
  std::string Queue;
};

// The page model of the job; job carries its log.
JobPage jobPage(Server& s, http::Request& r, const access::Role& role, const store::Repo& repo,
                const store::Pipeline& pipeline, const store::Job& job,
                const std::vector<store::Job>& jobs);

// The answer of the log route from a byte offset: the log's length up to its last complete
// character (the next offset), the bytes from offset to there, the job's stored status, its
// queue text, and whether the log can still grow ("open"): the job is queued or running, or
// its task on this server has not yet written its end (a person's cancel makes the status
// final before the task closes the log with its last line).
struct LogTail {
  std::int64_t Offset = 0;
  std::string Text;
  std::string Status;
  std::string Queue;
  bool Open = false;
};
std::string logTailJSON(const LogTail& tail);
// Where a log's text of size bytes may end so that no character is cut: before an incomplete
// UTF-8 sequence at its very end. tail holds the log's last bytes.
std::int64_t completeEnd(std::int64_t size, std::string_view tail);

}  // namespace wendrix::server
