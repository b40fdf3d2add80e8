// The common job read: every job reader selects the same columns of jobs joined with its
// pipeline and decodes them with scanJob.
#include <nlohmann/json.hpp>

#include "store/core.h"
#include "store/jobs.h"

namespace wendrix::store {

namespace {

// A missing key or a value that is not an array gives an empty list. Elements that are not strings
// are dropped and the rest keep their order: ["sh", 3, "-c"] gives "sh", "-c".
std::vector<std::string> stringList(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A services_json text that does not decode gives no services.
std::vector<Service> servicesFromJSON(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so the
  // one is_array test below covers both broken JSON and valid JSON of another kind, such as {}.
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<Service> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // One element that is not an object discards the services already collected too: [{"name":
    // "a"}, 5] gives none. A field of the wrong type inside an object only leaves that field
    // empty.
    if (!e.is_object()) return {};
    Service s;
    if (auto it = e.find("name"); it != e.end() && it->is_string()) s.Name = it->get<std::string>();
    if (auto it = e.find("alias"); it != e.end() && it->is_string())
      s.Alias = it->get<std::string>();
    s.Command = stringList(e, "command");
    s.Entrypoint = stringList(e, "entrypoint");
    if (auto it = e.find("variables"); it != e.end() && it->is_object()) {
      for (const auto& [k, val] : it->items())
        if (val.is_string()) s.Variables.emplace(k, val.get<std::string>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// scanJob reads by index, from j.id at 0 to j.do_not_interrupt at 37. A column inserted midway
// shifts every later one, so add new ones at the end, together with their read in scanJob.
const std::string_view kJobColumns =
    "j.id, j.pipeline_id, j.repo_id, j.name, j.stage, j.position, j.status, j.image, j.script, "
    "j.needs_json, j.needs_set, j.variables_json, j.artifact_paths, j.artifact_expire_seconds, "
    "j.allow_failure, j.log, p.commit_sha, p.ref, j.before_script, j.after_script, j.when_mode, "
    "j.timeout_seconds, j.tags_json, j.cache_paths, j.cache_key, j.resource_group, "
    "j.optional_json, j.started_at, j.finished_at, j.retry_max, j.retry_when, j.attempt, "
    "j.services_json, j.environment_name, j.environment_url, j.interruptible, j.failure_reason, "
    "j.do_not_interrupt";

// The aliases j and p are the ones kJobColumns uses. As an inner join, it yields no row for a job
// whose pipeline row is missing.
const std::string_view kJobFrom = "jobs j JOIN pipelines p ON p.id = j.pipeline_id";

Job scanJob(const Row& r) {
  Job j;
  j.ID = r.Int(0);
  j.PipelineID = r.Int(1);
  j.RepoID = r.Int(2);
  j.Name = r.Text(3);
  j.Stage = r.Text(4);
  j.Position = static_cast<int>(r.Int(5));
  j.Status = r.Text(6);
  j.Image = r.Text(7);
  j.Script = r.Text(8);
  j.Needs = stringListFromJSON(r.Text(9));
  j.NeedsSet = r.Bool(10);
  j.Variables = stringMapFromJSON(r.Text(11));
  j.ArtifactPaths = stringListFromJSON(r.Text(12));
  j.ArtifactExpire = std::chrono::seconds(r.Int(13));
  j.AllowFailure = r.Bool(14);
  j.Log = r.Text(15);
  j.CommitSHA = r.Text(16);
  j.Ref = r.Text(17);
  j.Before = r.Text(18);
  j.After = r.Text(19);
  j.When = r.Text(20);
  j.Timeout = std::chrono::seconds(r.Int(21));
  j.Tags = stringListFromJSON(r.Text(22));
  j.CachePaths = stringListFromJSON(r.Text(23));
  j.CacheKey = r.Text(24);
  j.ResourceGroup = r.Text(25);
  j.Optional = stringListFromJSON(r.Text(26));
  j.StartedAt = r.Time(27);
  j.FinishedAt = r.Time(28);
  j.RetryMax = static_cast<int>(r.Int(29));
  j.RetryWhen = stringListFromJSON(r.Text(30));
  j.Attempt = static_cast<int>(r.Int(31));
  // The elements here are objects, so this column has its own decoder instead of
  // stringListFromJSON.
  j.Services = servicesFromJSON(r.Text(32));
  j.Environment = r.Text(33);
  j.EnvironmentURL = r.Text(34);
  j.Interruptible = r.Bool(35);
  j.Reason = r.Text(36);
  j.DoNotInterrupt = r.Bool(37);
  return j;
}

}  // namespace wendrix::store
