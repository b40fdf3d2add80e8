#include "server/backup/selfupdate.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/ci/update_gate.h"
#include "server/core/api.h"
#include "server/core/credentials.h"
#include "server/core/server.h"
#include "store/ci/jobs.h"
#include "update/update.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 4096;
constexpr int kLogLines = 200;

// The plain-text answers end in their own line break, to which the writer adds one.
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  http::WriteError(w, std::string(text) + "\n", status);
}

// The first 4096 bytes of the body; more is not read.
Result<std::string> bodyHead(http::Request& r) {
  std::string body;
  char buf[kMaxBody];
  while (body.size() < kMaxBody) {
    auto n = TRY(r.Body().Read(buf, kMaxBody - body.size()));
    if (n == 0) break;
    body.append(buf, n);
  }
  return body;
}

struct Asked {
  std::string ref;
  bool force = false;
};

// The ref of the body: "ref", else "sha"; both given and different is an error, as is a body
// that is not such JSON (one cut at 4096 bytes included).
Result<Asked> updateRef(std::string_view body) {
  Asked asked;
  if (base::TrimView(body).empty()) return asked;
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("json"));
  std::string ref, sha;
  for (auto [key, out] : {std::pair{"ref", &ref}, std::pair{"sha", &sha}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error("json"));
    *out = base::Trim(it->get<std::string>());
  }
  if (auto it = doc.find("force"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error("json"));
    asked.force = it->get<bool>();
  }
  if (!ref.empty() && !sha.empty() && ref != sha) return Fail(Error("ref"));
  asked.ref = ref.empty() ? sha : ref;
  return asked;
}

void accepted(http::ResponseWriter& w, std::string_view ref, std::string_view status) {
  writeJSON(w, 202, json{{"ref", ref}, {"status", status}});
}

}  // namespace

UpdateArea& updateArea(Server& srv) { return srv.area<UpdateArea>(); }

void selfUpdate(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const std::string token = update::Token();
  if (token.empty()) return http::NotFound(w, r);
  UpdateArea& area = updateArea(srv);
  if (!area.Limiter.allow(backup::clientIP(r), backup::updateLimiter::Clock::now()))
    return plain(w, 429, "too many requests");
  if (!update::Equal(token, bearerToken(r))) return plain(w, 401, "unauthorized");
  auto body = bodyHead(r);
  if (!body) return plain(w, 400, "bad request");
  auto asked = updateRef(*body);
  if (!asked || !update::ValidRef(asked->ref)) return plain(w, 400, "bad request");

  std::lock_guard deciding(area.Deciding);
  const update::Status current = update::ReadStatus(srv.StateDir).value_or(update::Status{});
  const bool pending = UpdateGate(srv).has_value() ||
                       update::FreshRunning(current, std::chrono::minutes(30), base::Now());
  if (pending) {
    if (!asked->force) return plain(w, 409, "update already running");
    // The updater stops waiting for running jobs; a flag that cannot be written is no success.
    if (!setUpdateForce(srv, true)) return plain(w, 503, "unavailable");
    return accepted(w, current.SHA, "forced");
  }
  if (!update::WriteRequest(srv.StateDir, asked->ref)) return plain(w, 503, "unavailable");
  if (!setUpdateForce(srv, asked->force)) return plain(w, 503, "unavailable");
  // Without "waiting" the gate would stay open and new pipelines would start under the updater.
  if (!update::WriteStatus(srv.StateDir, {"", asked->ref, "waiting", ""}))
    return plain(w, 503, "unavailable");
  auto started =
      area.Starter ? area.Starter(r.Context(), asked->ref) : update::StartSystemd(r.Context());
  if (!started) {
    (void)update::WriteStatus(srv.StateDir, {"", asked->ref, "failed", "start"});
    if (srv.Log) srv.Log->Error("self-update", {base::ErrAttr(started.error())});
    return plain(w, 502, "start failed");
  }
  if (srv.Log) srv.Log->Info("self-update gestart", {{"ref", asked->ref}});
  accepted(w, asked->ref, "accepted");
}

void selfUpdateStatus(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const std::string token = update::Token();
  if (token.empty()) return http::NotFound(w, r);
  if (!update::Equal(token, bearerToken(r))) {
    // Guessing the token by reading is held off like guessing it by asking.
    if (!updateArea(srv).Limiter.allow(backup::clientIP(r), backup::updateLimiter::Clock::now()))
      return plain(w, 429, "too many requests");
    return plain(w, 401, "unauthorized");
  }
  std::int64_t running = 0;
  if (srv.Store) {
    auto n = store::CountRunningJobs(*srv.Store, r.Context());
    if (!n) return plain(w, 503, "unavailable");
    running = *n;
  }
  auto status = update::ReadStatus(srv.StateDir);
  if (!status) return plain(w, 503, "unavailable");
  auto log = update::ReadLogTail(srv.StateDir, kLogLines);
  if (!log) return plain(w, 503, "unavailable");
  // The answer's own keys are a map (ascending); "update" is the status record, whose keys keep
  // their field order, so the object is assembled in order rather than sorted as a whole.
  ojson out = ojson::object();
  if (!status->Error.empty()) out["error"] = status->Error;
  out["force"] = updateForced(srv);
  out["log"] = *log;
  out["max_wait_seconds"] = updateMaxWaitSeconds(srv);
  out["result"] = status->Result;
  out["running"] = running;
  out["sha"] = status->SHA;
  out["started_at"] = status->Time;
  out["status"] = status->Result;
  out["update"] =
      status->Result.empty() ? ojson(nullptr) : ojson::parse(update::StatusJSON(*status));
  out["waiting_pipelines"] = countHeld(srv, r.Context());
  writeJSON(w, 200, out);
}

}  // namespace wendrix::server
