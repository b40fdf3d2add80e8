// The separate-runner protocol endpoints.
#include "server/runners/runner_protocol.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "runner/remote.h"
#include "runner/runner.h"
#include "runner/tar.h"
#include "server/ci/ci_area.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/credentials.h"
#include "server/core/server.h"
#include "store/ci/job_runs.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The first four are body limits in bytes for readAtMost, which cuts without an error: a JSON body
// over its limit loses its end and normally fails to decode, while a log text just loses its tail.
constexpr std::int64_t kRegisterLimit = 65'536;
constexpr std::int64_t kHeartbeatLimit = 4'096;
constexpr std::int64_t kLogLimit = 4'194'304;
constexpr std::int64_t kFinishLimit = 1'048'576;
constexpr std::int64_t kArtifactContent = 4'294'967'296;  // Accepted file content.
constexpr std::int64_t kArtifactBody = 8'589'934'592;     // Compressed body read in all.
constexpr std::size_t kVersionMax = 128;
// Counted in bytes, not characters.
constexpr std::size_t kHeartbeatNameMax = 63;

// Returns nothing, so a handler can refuse and leave in one statement, "return fail(...)".
void fail(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ordered_json{{"message", message}});
}

// At most n bytes of the body; the rest is never read. A read failure ends it early.
std::string readAtMost(http::Request& r, std::int64_t n) {
  // The request's own limit is lifted because the loop below does the counting.
  r.SetBodyLimit(http::kNoLimit);
  std::string out;
  char buf[64 * 1024];
  while (static_cast<std::int64_t>(out.size()) < n) {
    // Asks for no more than is still allowed. With n at 100,000 and a full first read of 65,536
    // bytes, the second asks for at most 34,464, so the result never exceeds n.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, n - std::int64_t(out.size())));
    auto got = r.Body().Read(buf, want);
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// The body as one JSON object, or nothing when it is not one.
std::optional<json> readObject(http::Request& r, std::int64_t limit) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line catches.
  json v = json::parse(readAtMost(r, limit), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A string member: absent or null gives "", another type is a decoding failure.
std::optional<std::string> stringMember(const json& o, const char* key) {
  // For the key "name", {} and {"name": null} both give "", while {"name": 5} gives nothing, which
  // the callers answer with 400.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The runner's version is kept to a bounded size, cut at a character boundary.
std::string version(std::string_view v) { return std::string(base::CutBytes(v, kVersionMax)); }

std::shared_ptr<runner::Runner> ciOf(Server& srv) { return ciRunner(srv); }

// A folder of its own below the system's temporary folder, removed when it goes.
class TempFolder {
 public:
  // Making the folder can fail, so the constructor is private and this is the way to get one; an
  // object in use always stands for a folder that was really made.
  static std::optional<TempFolder> Make(std::string_view prefix) {
    std::error_code ec;
    std::string parent = std::filesystem::temp_directory_path(ec).string();
    if (ec) parent = "/tmp";
    auto made = base::MakeTempDir(parent, prefix);
    if (!made) return std::nullopt;
    return TempFolder(*made);
  }
  // The source is left with an empty path, so exactly one destructor removes the folder. Without
  // that, moving the object out of Make could delete the folder it had just made.
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    // Removal is best effort: a destructor has nobody to report a failure to.
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The hand-off of the running server, or null while CI is off.
runner::Remote* remoteOf(Server& srv) {
  // The raw pointer keeps nothing alive, since the shared reference taken here ends on return; it
  // relies on the server itself still holding the runner.
  auto ci = ciOf(srv);
  return ci ? ci->Separate.get() : nullptr;
}

}  // namespace

RunnersArea& runnersArea(Server& srv) { return srv.area<RunnersArea>(); }

// Comes first in every endpoint except registration. When it returns nothing the answer has
// already been written and the caller must just return. When it returns a runner, remoteOf was
// found non-null and the storage path set, which is why the handlers use remoteOf without a check
// of their own.
std::optional<store::Runner> runnerAuth(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Every lookup failure ends in 401, a store error as well as an unknown token.
  auto runner = store::RunnerByToken(*srv.Store, r.Context(), bearerToken(r));
  if (!runner) {
    fail(w, 401, "invalid runner token");
    return std::nullopt;
  }
  if (!remoteOf(srv) || srv.StoragePath().empty()) {
    fail(w, 503, "CI is disabled on this server");
    return std::nullopt;
  }
  (void)store::TouchRunner(*srv.Store, r.Context(), runner->ID,
                           version(r.Header().Get("X-Runner-Version")));
  // This is the row as read before the touch, so its contact time and version may be older than
  // what the store now holds.
  return *runner;
}

std::optional<store::Job> runnerJob(Server& srv, http::ResponseWriter& w, http::Request& r,
                                    const store::Runner& runner) {
  // An id that does not parse becomes 0 and goes through the same lookup as any other.
  const std::int64_t id = idOf(r.PathValue("id")).value_or(0);
  auto job = store::JobForRunner(*srv.Store, r.Context(), runner.ID, id);
  if (!job) {
    // A job that went with its repository while the runner held it stands as canceled, so the
    // runner's next call tells it to stop.
    if (runner::Remote* remote = remoteOf(srv);
        job.error().Is(store::ErrNotFound) && remote && remote->Withdrawn(runner.ID, id)) {
      // Only the ID and status are filled in, so callers must not count on other fields. Inputs
      // and artifacts refuse this job with 409 because it is not running; log and finish pass its
      // ID on to the hand-off.
      store::Job gone;
      gone.ID = id;
      gone.Status = store::JobStatus::kCanceled;
      return gone;
    }
    fail(w, 404, "job not found");
    return std::nullopt;
  }
  return *job;
}

// The one endpoint without runnerAuth: the caller has no runner token yet and shows a registration
// token in the body instead.
void runnerRegister(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto body = readObject(r, kRegisterLimit);
  std::optional<std::string> token, name, ver;
  if (body) {
    token = stringMember(*body, "token");
    name = stringMember(*body, "name");
    ver = stringMember(*body, "version");
  }
  // One check covers a body that is no object and a member of the wrong type. An absent member
  // passes here as "", so judging empty values is left to RegisterRunner.
  if (!body || !token || !name || !ver) return fail(w, 400, "invalid JSON");
  auto made =
      store::RegisterRunner(*srv.Store, r.Context(), base::Trim(*token), *name, version(*ver));
  if (!made) {
    // A refused token is the caller's affair and is not logged; any other error is logged and
    // answered without its details.
    if (made.error().Is(store::ErrRegistrationToken))
      return fail(w, 403, "registration token invalid or expired");
    if (srv.Log) srv.Log->Error("runner registration", {base::ErrAttr(made.error())});
    return fail(w, 500, "registration failed");
  }
  writeJSON(
      w, 201,
      ordered_json{{"id", made->runner.ID}, {"name", made->runner.Name}, {"token", made->token}});
}

void runnerHeartbeat(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto runner = runnerAuth(srv, w, r);
  if (!runner) return;
  // A body that does not decode changes nothing: the heartbeat itself is what counts.
  json body = json::parse(readAtMost(r, kHeartbeatLimit), nullptr, false);
  // Parsed without readObject, because here a missing or broken body is no reason to refuse.
  if (body.is_object()) {
    auto draining = body.find("draining");
    // The store is written only when the flag really changes, so a runner that keeps repeating the
    // same state causes no extra update.
    if (draining != body.end() && draining->is_boolean() &&
        draining->get<bool>() != runner->Draining) {
      (void)store::SetRunnerDraining(*srv.Store, r.Context(), runner->ID, draining->get<bool>());
    }
    auto name = body.find("name");
    if (name != body.end() && name->is_string()) {
      std::string wanted = base::Trim(name->get<std::string>());
      // An unusable name is passed over without an error: 63 bytes after trimming are accepted, 64
      // are not. The runner can tell from the name in the answer.
      if (!wanted.empty() && wanted != runner->Name && wanted.size() <= kHeartbeatNameMax) {
        auto renamed = store::UpdateRunner(*srv.Store, r.Context(), runner->OwnerKind,
                                           runner->OwnerID, runner->ID, wanted, std::nullopt);
        // A failed rename keeps the row from the sign-in, so the answer below gives the old name.
        if (renamed) runner = *renamed;
      }
    }
  }
  writeJSON(w, 200,
            ordered_json{{"id", runner->ID}, {"name", runner->Name}, {"paused", runner->Paused}});
}

// A long poll: the request stays open and tries to claim a job every PollStep until PollWindow has
// passed. Each round also touches the runner, so waiting counts as contact.
void runnerRequest(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto runner = runnerAuth(srv, w, r);
  if (!runner) return;
  const RunnersArea& timing = runnersArea(srv);
  // The steady clock keeps the window the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timing.PollWindow;
  const base::Context& ctx = r.Context();
  runner::Remote* remote = remoteOf(srv);
  for (;;) {
    // Claiming comes before the look at the clock, so even a window of zero gives one attempt. An
    // error and an empty result differ: the first ends the request with 500, the second means
    // there is no job yet.
    auto got = remote->Claim(ctx, *runner);
    if (!got) {
      if (srv.Log) srv.Log->Error("runner claim", {base::ErrAttr(got.error())});
      return fail(w, 500, "claim failed");
    }
    if (*got) return writeJSONText(w, 200, runner::PayloadJSON(**got));
    if (std::chrono::steady_clock::now() > deadline) {
      // 204 says the window passed without a job; it is not an error.
      w.WriteHeader(204);
      return;
    }
    // A runner that went away gets nothing written.
    if (!ctx.Sleep(timing.PollStep)) return;
    (void)store::TouchRunner(*srv.Store, ctx, runner->ID, "");
  }
}

void runnerLog(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto runner = runnerAuth(srv, w, r);
  if (!runner) return;
  // The status is not checked here, unlike for inputs and artifacts, so a job that was canceled
  // still reaches RemoteLog and the runner can hear about it.
  auto job = runnerJob(srv, w, r, *runner);
  if (!job) return;
  // The body is the log text itself, not JSON.
  std::string text = readAtMost(r, kLogLimit);
  auto cancel = remoteOf(srv)->RemoteLog(r.Context(), *runner, job->ID, text);
  if (!cancel) {
    if (srv.Log) srv.Log->Error("runner log", {base::ErrAttr(cancel.error())});
    return fail(w, 500, "log failed");
  }
  // The answer to a log piece doubles as the stop signal: the runner learns here whether its job
  // was canceled.
  writeJSON(w, 200, ordered_json{{"cancel", *cancel}});
}

void runnerInputs(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto runner = runnerAuth(srv, w, r);
  if (!runner) return;
  auto job = runnerJob(srv, w, r, *runner);
  if (!job) return;
  if (job->Status != store::JobStatus::kRunning) return fail(w, 409, "job is not running");
  // Lives until the handler returns, so the folder outlasts the stream below and is removed on the
  // error paths too.
  auto dir = TempFolder::Make("wendrix-inputs-");
  if (!dir) return fail(w, 500, "temp dir");
  // All inputs are placed before the header goes out, while a failure can still be answered with a
  // 500.
  if (auto placed = remoteOf(srv)->RemoteInputs(r.Context(), dir->path(), *runner, job->ID);
      !placed) {
    if (srv.Log) srv.Log->Error("runner inputs", {base::ErrAttr(placed.error())});
    return fail(w, 500, "inputs failed");
  }
  w.Header().Set("Content-Type", "application/gzip");
  w.WriteHeader(200);
  // Once the stream has begun a failure can only cut it off, so it never looks whole.
  if (!runner::WriteTar([&w](std::string_view piece) { return w.Write(piece); }, dir->path(),
                        std::nullopt))
    w.Abort();
}

void runnerArtifacts(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto runner = runnerAuth(srv, w, r);
  if (!runner) return;
  auto job = runnerJob(srv, w, r, *runner);
  if (!job) return;
  if (job->Status != store::JobStatus::kRunning) return fail(w, 409, "job is not running");
  auto dir = TempFolder::Make("wendrix-artifacts-");
  if (!dir) return fail(w, 500, "temp dir");
  r.SetBodyLimit(http::kNoLimit);
  // Counts the compressed bytes taken from the body. The unpacked content has its own limit in
  // ReadTar, so a small archive that unpacks to a huge size is stopped as well.
  std::int64_t read = 0;
  runner::ByteSource in = [&r, &read](char* buf, std::size_t size) -> Result<std::size_t> {
    // Tested before each read and only above the limit, so a body of exactly kArtifactBody bytes
    // can still reach its end; a longer one fails on the call after the limit is passed.
    if (read > kArtifactBody) return Fail(Error("archive too large"));
    auto got = r.Body().Read(buf, size);
    if (got) read += static_cast<std::int64_t>(*got);
    return got;
  };
  // The archive is unpacked only once the run's one upload is taken, so a refused archive
  // counts as that upload too.
  auto unpack = [&]() -> Status {
    // ReadTar pulls the body through the source above straight into the folder, so the archive is
    // never held in memory whole by this handler.
    if (auto unpacked = runner::ReadTar(in, dir->path(), job->ArtifactPaths, kArtifactContent);
        !unpacked)
      return Fail(Error("bad archive: " + unpacked.error().Text()));
    return {};
  };
  // RemoteArtifacts gets the folder still empty, together with the step that fills it, and decides
  // when to run that step.
  if (auto taken =
          remoteOf(srv)->RemoteArtifacts(r.Context(), dir->path(), *runner, job->ID, unpack);
      !taken) {
    // The error text goes to the runner as it is, so a bad archive is explained there; nothing is
    // logged here.
    return fail(w, 400, taken.error().Text());
  }
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

void runnerFinish(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto runner = runnerAuth(srv, w, r);
  if (!runner) return;
  // A job that is no longer running is let through, so the end of a canceled job can still be
  // reported.
  auto job = runnerJob(srv, w, r, *runner);
  if (!job) return;
  auto body = readObject(r, kFinishLimit);
  std::optional<std::string> status, message;
  if (body) {
    status = stringMember(*body, "status");
    message = stringMember(*body, "message");
  }
  if (!body || !status || !message) return fail(w, 400, "invalid JSON");
  // The status is passed on as the text the runner sent, "" when absent; this handler checks only
  // that it is a string.
  auto ended = remoteOf(srv)->RemoteFinish(r.Context(), *runner, job->ID, *status, *message);
  if (!ended) {
    if (srv.Log) srv.Log->Error("runner finish", {base::ErrAttr(ended.error())});
    return fail(w, 500, "finish failed");
  }
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

}  // namespace wendrix::server
