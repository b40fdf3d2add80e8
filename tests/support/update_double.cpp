/*
 * Plays the two outside programs an update needs, with plain files as the link to the test.
 * FakeSystemctl writes a shell script whose behaviour depends on whether a "fail" file exists.
 * UpdaterDouble does its work on one thread: it reads the request, polls the server until it may
 * go on, then writes the status and log files. Start comes before Wait, which joins the thread and
 * returns its outcome.
 */
#include "support/update_double.h"

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/client.h"

namespace wendrix::testing {

FakeSystemctl::FakeSystemctl(std::string dir) : dir_(std::move(dir)), bin_(dir_ + "/bin") {
  (void)base::MakeDirs(bin_, 0755);
  // The arguments are recorded before the check for "fail", so failing calls appear in args() too.
  // The folder's path stands in single quotes in the script, so it must not contain one itself.
  const std::string script = "#!/bin/sh\necho \"$@\" >> '" + dir_ + "/args'\nif [ -f '" + dir_ +
                             "/fail' ]; then cat '" + dir_ + "/fail'; exit 1; fi\n";
  (void)base::WriteFileAtomic(bin_ + "/systemctl", script, 0755);
}

std::string FakeSystemctl::args() const { return base::ReadFile(dir_ + "/args").value_or(""); }

void FakeSystemctl::Fail(const std::string& output) const {
  (void)base::WriteFileAtomic(dir_ + "/fail", output, 0644);
}

void FakeSystemctl::Succeed() const { (void)::unlink((dir_ + "/fail").c_str()); }

UpdaterDouble::UpdaterDouble(std::string base_url, std::string token, std::string state_dir)
    : base_url_(std::move(base_url)), token_(std::move(token)), state_(std::move(state_dir)) {
  if (!base_url_.starts_with("http://127.0.0.1:"))
    throw std::runtime_error("updater: 127.0.0.1 only");
}

UpdaterDouble::~UpdaterDouble() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void UpdaterDouble::Start(std::string result) {
  // Only the thread writes outcome_, and Wait reads it after the join, so it needs no lock.
  thread_ = std::thread([this, result] { outcome_ = run(result); });
}

Status UpdaterDouble::Wait() {
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

Status UpdaterDouble::run(const std::string& result) {
  const std::string ref = base::Trim(TRY(base::ReadFile(state_ + "/update-request")));
  auto status = [&](const std::string& r) {
    nlohmann::ordered_json j{
        {"time", base::FormatRFC3339(base::Now())}, {"sha", ref}, {"result", r}};
    return base::WriteFileAtomic(state_ + "/update-status.json", j.dump() + "\n", 0644);
  };
  auto log = [&](const std::string& line) {
    std::string old = base::ReadFile(state_ + "/update.log").value_or("");
    return base::WriteFileAtomic(state_ + "/update.log", old + line + "\n", 0644);
  };
  TRY(log("request for " + ref));
  http::Client client;
  for (int polls = 0; !stop_; ++polls) {
    http::ClientRequest req;
    req.url = base_url_ + "/api/v1/admin/self-update";
    req.headers.Set("Authorization", "Bearer " + token_);
    auto res = TRY(client.Do(base::Context::Background(), std::move(req)));
    if (res.status != 200) return Fail(Errorf("updater: status %d: %s", res.status, res.body));
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the
    // object check below rejects.
    auto doc = nlohmann::json::parse(res.body, nullptr, false);
    if (!doc.is_object()) return Fail(Error("updater: no JSON: " + res.body));
    // A missing key reads as null, which equals neither 0 nor true, so an answer without these
    // fields keeps the loop polling.
    if (doc["running"] == 0 || doc["force"] == true) break;
    // With 100 ms between polls, this gives up after about a minute.
    if (polls > 600) return Fail(Error("updater: jobs kept running"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TRY(status("running"));
  TRY(log("building " + ref));
  TRY(log(result == "ok" ? "installed" : "build failed"));
  return status(result);
}

}  // namespace wendrix::testing
