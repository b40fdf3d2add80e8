// The JSON documents of the pipeline list and detail pages.
#include <nlohmann/json.hpp>

#include "http/response.h"
#include "server/ci/pipeline_page.h"
#include "server/core/api.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// Builds the JSON that the pipeline list and detail pages are refreshed from, and writes it as the
// response. The two document functions only return text; the write functions pass that text to
// send, which sets the headers. Stages and their jobs are nested by the same helpers in both
// documents.
ojson stageJobs(const std::vector<JobLink>& jobs) {
  ojson out = ojson::array();
  for (const JobLink& j : jobs)
    out.push_back(ojson{{"id", j.ID},
                        {"name", j.Name},
                        {"status", j.Status},
                        {"label", j.Label},
                        {"queue", j.Queue}});
  return out;
}

ojson stages(const std::vector<StageView>& views) {
  // Starts as an array so that no stages gives [] and not null, which a default-made value would
  // print.
  ojson out = ojson::array();
  for (const StageView& s : views)
    out.push_back(
        ojson{{"name", s.Name}, {"status", s.Status}, {"tip", s.Tip}, {"jobs", stageJobs(s.Jobs)}});
  return out;
}

// Headers have to be set before WriteHeader, which sends them off with the status.
void send(http::ResponseWriter& w, const std::string& doc) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(doc);
}

}  // namespace

// The entries of row_html belong to the rows by position; a row beyond its end gets an empty
// "html".
std::string pipeListJSON(const PipeList& list, const std::vector<std::string>& row_html) {
  ojson rows = ojson::array();
  for (std::size_t i = 0; i < list.Rows.size(); ++i) {
    const PipeRow& row = list.Rows[i];
    rows.push_back(ojson{
        {"id", row.ID},
        {"status", row.Status},
        {"label", row.Label},
        {"duration", row.Duration},
        {"when", row.When},
        // A row without stages says so with null, unlike every other empty list.
        {"stages", row.Stages.empty() ? ojson(nullptr) : stages(row.Stages)},
        {"html", i < row_html.size() ? row_html[i] : std::string()},
    });
  }
  return jsonText(ojson{{"active", list.Live}, {"rows", std::move(rows)}}) + "\n";
}

// The time comes in as a parameter, so the same input gives the same duration. Jobs appear twice:
// flat with their stage's name, and again inside "stages".
std::string pipeDetailJSON(const PipeDetail& d, std::string_view html, base::Time now) {
  ojson jobs = ojson::array();
  for (const JobLink& j : d.PipeJobs)
    jobs.push_back(ojson{{"id", j.ID},
                         {"name", j.Name},
                         {"status", j.Status},
                         {"label", j.Label},
                         {"stage", j.Stage},
                         {"queue", j.Queue}});
  return jsonText(ojson{
             {"active", d.Live},
             {"duration", pipelineClock(d.Pipe, now)},
             {"html", std::string(html)},
             {"jobs", std::move(jobs)},
             {"label", d.PipeLabel},
             {"stages", stages(d.PipeStages)},
             {"status", d.PipeStatus},
         }) +
         "\n";
}

void writePipeList(http::ResponseWriter& w, const PipeList& list,
                   const std::vector<std::string>& row_html) {
  send(w, pipeListJSON(list, row_html));
}

void writePipeDetail(http::ResponseWriter& w, const PipeDetail& d, std::string_view html) {
  send(w, pipeDetailJSON(d, html, base::Now()));
}

}  // namespace wendrix::server
