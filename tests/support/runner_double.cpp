// The separate runner of the end-to-end tests.
#include "support/runner_double.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/exec.h"
#include "base/files.h"
#include "http/client.h"
#include "runner/remote.h"
#include "runner/runner.h"
#include "runner/tar.h"

namespace wendrix::testing {

namespace {

using nlohmann::json;

// Null or another kind of value gives an empty list, so a field the server left unfilled does not
// stop the decoding. An array must hold strings, or the conversion throws.
std::vector<std::string> strings(const json& v) {
  return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// The same rule for objects: what is not an object becomes an empty map.
std::map<std::string, std::string> stringMap(const json& v) {
  return v.is_object() ? v.get<std::map<std::string, std::string>>()
                       : std::map<std::string, std::string>{};
}

// The payload as the server wrote it, with the job fields a run reads.
runner::RemotePayload decode(const json& o) {
  runner::RemotePayload p;
  p.JobID = o.value("job_id", std::int64_t{0});
  p.PipelineID = o.value("pipeline_id", std::int64_t{0});
  p.RepoID = o.value("repo_id", std::int64_t{0});
  p.CloneURL = o.value("clone_url", "");
  p.SHA = o.value("sha", "");
  p.Script = o.value("script", "");
  p.Env = stringMap(o["env"]);
  p.Mask = strings(o["mask"]);
  p.Timeout = o.value("timeout_seconds", std::int64_t{0});
  const json& j = o["job"];
  store::Job& job = p.Job;
  job.ID = j.value("ID", std::int64_t{0});
  job.PipelineID = j.value("PipelineID", std::int64_t{0});
  job.RepoID = j.value("RepoID", std::int64_t{0});
  job.Name = j.value("Name", "");
  job.Stage = j.value("Stage", "");
  job.Image = j.value("Image", "");
  job.Before = j.value("Before", "");
  job.Script = j.value("Script", "");
  job.After = j.value("After", "");
  job.Variables = stringMap(j["Variables"]);
  job.ArtifactPaths = strings(j["ArtifactPaths"]);
  job.CachePaths = strings(j["CachePaths"]);
  job.CacheKey = j.value("CacheKey", "");
  // The job's own timeout comes in nanoseconds, unlike timeout_seconds above. The cast cuts off
  // fractions: 90000000000 becomes 90 seconds, 1500000000 becomes 1.
  job.Timeout = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::nanoseconds(j.value("Timeout", std::int64_t{0})));
  // Services are optional, and their members have lower-case names, unlike those of the job around
  // them.
  if (j.contains("Services") && j["Services"].is_array()) {
    for (const json& s : j["Services"]) {
      store::Service svc;
      svc.Name = s.value("name", "");
      svc.Alias = s.value("alias", "");
      if (s.contains("command")) svc.Command = strings(s["command"]);
      if (s.contains("entrypoint")) svc.Entrypoint = strings(s["entrypoint"]);
      if (s.contains("variables")) svc.Variables = stringMap(s["variables"]);
      job.Services.push_back(std::move(svc));
    }
  }
  return p;
}

}  // namespace

Result<std::unique_ptr<TestRunner>> TestRunner::Register(const Options& opts,
                                                         const std::string& reg_token) {
  std::unique_ptr<TestRunner> t(new TestRunner());
  t->opts_ = opts;
  json body{{"token", reg_token}, {"name", opts.name}, {"version", opts.version}};
  // token_ is still empty here, so the call carries no Authorization header and the registration
  // token travels in the body. The token from the answer, stored below, authorizes the later
  // calls.
  auto a = t->call(base::Context::Background(), "POST", "/api/v1/runners/register", body.dump());
  if (a.status != 201) return Fail(Error("register: " + std::to_string(a.status) + " " + a.body));
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the failure below.
  json made = json::parse(a.body, nullptr, false);
  if (!made.is_object()) return Fail(Error("register: " + a.body));
  t->id_ = made.value("id", std::int64_t{0});
  t->token_ = made.value("token", "");
  return t;
}

TestRunner::~TestRunner() { Stop(); }

void TestRunner::Start() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Both members are set before the thread starts, because loop() reads ctx_ from its first step.
  ctx_ = ctx;
  stop_ = cancel;
  thread_ = std::thread([this] { loop(); });
}

void TestRunner::Stop() {
  // Cancelling comes before the join, since loop() ends when its context does. stop_ is empty if
  // Start was never called, and joinable() is false then and after an earlier join.
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::int64_t> TestRunner::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

// Sends one request with a client of its own, so the job thread and the heartbeat thread share
// none. A request that gets no response gives an empty answer, which callers handle like an
// unwanted status.
TestRunner::answer TestRunner::call(const base::Context& ctx, const std::string& method,
                                    const std::string& path, std::string body,
                                    const std::string& type) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(60);
  o.max_body = -1;
  http::Client client(o);
  http::ClientRequest req;
  req.method = method;
  req.url = opts_.base_url + path;
  if (!token_.empty()) req.headers.Add("Authorization", "Bearer " + token_);
  req.headers.Add("X-Runner-Version", opts_.version);
  if (!body.empty()) req.headers.Add("Content-Type", type);
  req.body = std::move(body);
  auto got = client.Do(ctx, std::move(req));
  if (!got) return {};
  if (got->status == 401) ++unauthorized_;
  return {got->status, std::move(got->body)};
}

// Runs a job on this same thread, so the next one is requested after the current one is finished.
// A 204 leads straight to the next request.
void TestRunner::loop() {
  while (!ctx_.Done()) {
    auto a = call(ctx_, "POST", "/api/v1/runner/jobs/request", "");
    if (a.status == 200) {
      runJob(a.body);
    } else if (a.status != 204) {
      // Revoked, or the server is not there: wait a little before asking again.
      if (!ctx_.Sleep(std::chrono::seconds(1))) return;
    }
  }
}

void TestRunner::runJob(const std::string& text) {
  json o = json::parse(text, nullptr, false);
  if (!o.is_object()) return;
  runner::RemotePayload pay = decode(o);
  {
    // Noted before the job runs, so Jobs() includes one still in progress, while Finished() gets
    // it at the end.
    std::lock_guard lock(mu_);
    jobs_.push_back(pay.JobID);
  }
  const std::string base = "/api/v1/runner/jobs/" + std::to_string(pay.JobID);
  // Derived from ctx_, so Stop ends the run too, while cancel() ends just this job and leaves the
  // loop going.
  auto [run_ctx, cancel] = base::WithCancel(ctx_);

  // While the job runs the runner keeps in touch, as a real one does; a 401 ends the run.
  std::atomic<bool> running{true};
  std::thread beat([&, cancel = cancel] {
    while (running.load() && run_ctx.Sleep(std::chrono::seconds(1))) {
      if (call(ctx_, "POST", "/api/v1/runner/heartbeat", "{}").status == 401) cancel();
    }
  });

  runner::Runner machine;
  machine.Storage = opts_.machine + "/storage";
  machine.Name = opts_.name;
  machine.Network = opts_.network;
  (void)base::MakeDirs(machine.Storage, 0755);
  const std::string dir = opts_.machine + "/work-" + std::to_string(pay.JobID);
  // Sends output on ctx_, not run_ctx, so lines can still reach the server after the run was
  // cancelled. A status other than 200 or a true "cancel" in the answer stops the job.
  auto out = [&, cancel = cancel](const std::string& line) {
    auto a = call(ctx_, "POST", base + "/log", line, "text/plain");
    json answer = json::parse(a.body, nullptr, false);
    if (a.status != 200 || (answer.is_object() && answer.value("cancel", false))) cancel();
  };
  auto clone = [&](const base::Context& c, const std::string& into) -> Status {
    base::Command cmd;
    // The token goes along as an extra header instead of being part of the URL. "--" ends the
    // options, so what follows is read as URL and directory.
    cmd.argv = {"git",        "-c",      "http.extraHeader=Authorization: Bearer " + token_,
                "clone",      "--quiet", "--",
                pay.CloneURL, into};
    auto done = base::Run(c, cmd);
    if (!done) return Fail(done.error());
    if (!done->ok()) return Fail(Error("git clone: " + done->err));
    return {};
  };
  auto inputs = [&](const base::Context& c, const std::string& into) -> Status {
    auto a = call(c, "GET", base + "/inputs", "");
    if (a.status != 200) return Fail(Error("inputs: " + std::to_string(a.status) + " " + a.body));
    std::size_t at = 0;
    // Hands out the downloaded archive piece by piece: 10 bytes read with a buffer of 4 come as 4,
    // 4, 2 and then 0 for the end. The body is a local of this lambda and lives until ReadTar
    // returns.
    runner::ByteSource in = [&](char* buf, std::size_t size) -> Result<std::size_t> {
      std::size_t n = std::min(size, a.body.size() - at);
      std::copy_n(a.body.data() + at, n, buf);
      at += n;
      return n;
    };
    return runner::ReadTar(in, into, std::nullopt, 0);
  };
  auto ran = machine.RunRemote(run_ctx, pay, dir, out, clone, inputs);
  // Artifacts are sent just after a successful run. If packing or uploading them fails, that error
  // replaces the result, and the job is reported as failed.
  if (ran && !pay.Job.ArtifactPaths.empty()) {
    std::string tar;
    auto packed = runner::WriteTar(
        [&tar](std::string_view piece) -> Status {
          tar.append(piece);
          return {};
        },
        dir, pay.Job.ArtifactPaths);
    if (!packed) {
      ran = packed;
    } else {
      auto up = call(ctx_, "PUT", base + "/artifacts", std::move(tar), "application/gzip");
      if (up.status != 200) ran = Fail(Error("artifacts: " + up.body));
    }
  }
  // cancel() wakes the heartbeat from its sleep, so the join need not wait out the second. The
  // join has to happen before this method returns, because the thread uses its locals by
  // reference.
  running.store(false);
  cancel();
  beat.join();
  // Sent on ctx_ below, since run_ctx has been cancelled by now even after a success.
  json fin{{"status", ran ? "success" : "failed"}, {"message", ran ? "" : ran.error().Text()}};
  (void)call(ctx_, "POST", base + "/finish", fin.dump());
  (void)base::RemoveAll(dir);
  // Added last, so for a job in Finished() the report to the server and the removal of its work
  // directory have already been attempted.
  std::lock_guard lock(mu_);
  finished_.push_back(pay.JobID);
}

std::vector<std::int64_t> TestRunner::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

}  // namespace wendrix::testing
