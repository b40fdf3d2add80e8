// One exec command of a session, run on the session's worker with plain blocking streams: the
// refusals, git upload-pack and receive-pack with the push environment and the after-push
// processing, and the "api" command.
#include "gitrepo/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/backends.h"
#include "gitrepo/bare.h"
#include "gitrepo/push_record.h"
#include "sshd/internal.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::sshd {

namespace {

constexpr std::size_t kMaxAPIBody = 1 << 20;  // What the "api" command reads of its input.
// A push whose own updates could not be followed is not taken (the cause is logged).
constexpr std::string_view kNoRecord = "push kan niet worden vastgelegd";

// Writes all of data; false once the reader is gone.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int refuse(Stdio& io, std::string_view line) {
  writeAll(io.err, std::string(line) + "\n");
  return 1;
}

// "api METHOD path": reads at most 1 MiB of the client's input as the body, runs the request as
// the user, writes the body to the output and the status to the error stream.
int runAPI(Server& srv, const store::User& user, const std::vector<std::string>& words, Stdio& io) {
  if (!srv.API) return refuse(io, kNoAPI);
  if (words.size() < 3) return refuse(io, kAPIUsage);
  if (base::ToUpper(words[1]) != "GET" && srv.Frozen && srv.Frozen()) return refuse(io, kFrozen);
  std::string body;
  char buf[65536];
  while (body.size() < kMaxAPIBody) {
    ssize_t n = ::read(io.in, buf, std::min(sizeof buf, kMaxAPIBody - body.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(io, std::strerror(errno));
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  // The rest of the input is not read; closing tells the session to drop it.
  closeFd(io.in);
  APIAnswer answer;
  try {
    answer = srv.API(base::Context::Background(), user, base::ToUpper(words[1]), words[2], body);
  } catch (const std::exception&) {
    answer = APIAnswer{500, ""};  // A failing gateway is its own bug; the client learns no more.
  }
  if (!answer.body.empty()) writeAll(io.out, answer.body);
  writeAll(io.err, base::Sprintf("status %d\n", answer.status));
  return answer.status < 400 ? 0 : 1;
}

// Holds the lease in the feed for as long as it lives.
class Held {
 public:
  Held(BackendFeed& feed, base::Slots& pool, base::Slots::Lease& lease) : feed_(feed) {
    feed_.Hold(&pool, &lease);
  }
  ~Held() { feed_.Hold(nullptr, nullptr); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  BackendFeed& feed_;
};

int runGit(Server& srv, const base::Context& conn, const store::User& user,
           const std::string& group, const std::vector<std::string>& words, Stdio& io,
           ChildSlot& child, BackendFeed& feed) {
  if (srv.Storage().empty()) return refuse(io, kNoStorage);
  auto req = ParseGitCommand(words);
  if (!req) return refuse(io, req.error().Text());
  const base::Context ctx = base::Context::Background();
  auto repo = store::RepoByPath(*srv.Store, ctx, req->owner, req->name);
  if (!repo) return refuse(io, kRepoNotFound);
  auto role = store::EffectiveRole(*srv.Store, ctx, user.ID, repo->ID);
  if (!role) return refuse(io, kNoRights);
  const bool push = req->service == Service::kReceivePack;
  if (push && !role->CanWriteCode()) return refuse(io, kNoWrite);
  if (push && srv.Frozen && srv.Frozen()) return refuse(io, kFrozen);
  if (!push && !role->CanRead() && repo->Visibility != "public") return refuse(io, kNoRead);

  const std::string git = srv.GitBin.empty() ? "git" : srv.GitBin;
  auto placed = gitrepo::Dir(srv.Storage(), repo->OwnerPath, repo->Name);
  if (!placed) return refuse(io, kRepoNotFound);
  const std::string& dir = *placed;
  base::Env env = base::Env::FromProcess();
  std::optional<gitrepo::PushRecord> record;
  if (push) {
    auto branches = store::ProtectedPatterns(*srv.Store, ctx, repo->ID);
    auto tags = store::ProtectedTagPatterns(*srv.Store, ctx, repo->ID);
    // No push runs without its protected patterns.
    if (!branches || !tags) return refuse(io, kNoRights);
    env = gitrepo::PushEnv(role->Value(), *branches, *tags, std::move(env));
    // Nor without the record where its hooks leave the updates it accepted and the ones git
    // applied: what other pushes move meanwhile is theirs to report.
    auto made = srv.MakeRecord ? srv.MakeRecord(*repo, user) : gitrepo::PushRecord::Make();
    if (!made) {
      if (srv.Log) srv.Log->Error("ssh git", {base::ErrAttr(made.error())});
      return refuse(io, kNoRecord);
    }
    record = std::move(*made);
    record->AddTo(env);
  }

  // The repository's own settings cannot name another hook folder or a monitor program.
  std::vector<std::string> argv = {git};
  for (std::string& opt : gitrepo::PinnedOptions(dir)) argv.push_back(std::move(opt));
  argv.insert(argv.end(), {push ? "receive-pack" : "upload-pack", dir});
  // Before the backend is taken, as over HTTP: the wait for a push landing there is the
  // server's, never counted against this client.
  std::shared_ptr<void> landing;
  if (push && srv.PushBegins) landing = srv.PushBegins(*repo);
  // The backends of HTTP's git too: the client's network and the user take their turn there,
  // and a client that falls behind with what its git waits for (one that sends nothing) loses
  // its backend to a waiter, its git killed. Declared before the lease, which may be taken
  // away until it ends.
  std::atomic<bool> taken{false};
  base::Slots& pool =
      gitrepo::Backends(push ? gitrepo::Backend::kReceive : gitrepo::Backend::kUpload);
  const std::string userKey = std::to_string(user.ID);
  const base::Slots::Claim claim{
      group, userKey, static_cast<std::size_t>(std::max(srv.Bounds.max_backends_per_user, 0)),
      [&taken, &child] {
        taken = true;
        child.Kill();
      },
      srv.Bounds.backend_wait_most,
      // git speaks first: until its client has its word, the wait is git's own.
      true};
  auto backend = pool.Acquire(conn, std::chrono::milliseconds(0), claim);
  if (!backend) {
    // The client learns that it waits, and how long it waits while no backend comes free.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(srv.Bounds.backend_wait).count();
    writeAll(io.err, base::Sprintf(kWaitingForBackend, static_cast<int>(secs)) + "\n");
    if (auto later = pool.Acquire(conn, srv.Bounds.backend_wait, claim))
      backend.emplace(std::move(*later));
  }
  if (!backend) return refuse(io, kNoBackend);
  Held held(feed, pool, *backend);
  auto pid = StartChild(argv, env, io.in, io.out, io.err);
  if (!pid) {
    if (srv.Log) srv.Log->Error("ssh git", {base::ErrAttr(pid.error())});
    return 1;
  }
  child.Set(*pid);
  // Taken before git started: the kill above found nothing to end.
  if (taken) child.Kill();
  // git holds the streams now; ours would keep them open after it ends. The error stream stays
  // until then, for the word of a backend given up.
  closeFd(io.in);
  closeFd(io.out);
  int status = child.Wait();
  if (taken) {
    refuse(io, kBackendTaken);
    status = 1;
  }
  closeFd(io.err);
  if (!push) return status;

  // git may have applied some updates before it failed, so its status does not decide; what
  // its post-receive hook recorded does.
  auto landed = record->Landed();
  if (!landed) {
    if (srv.Log)
      srv.Log->Error("post-receive", {base::ErrAttr(landed.error()), {"repo", repo->FullPath()}});
    return status;
  }
  if (!landed->empty() && srv.OnPush) srv.OnPush(*repo, user, landed->before, landed->after);
  return status;
}

}  // namespace

void BackendFeed::Hold(base::Slots* pool, base::Slots::Lease* lease) {
  std::lock_guard lock(mu_);
  pool_ = pool;
  lease_ = lease;
  if (lease_ == nullptr) return;
  if (asked_) lease_->Asked();
  if (bytes_ > 0) lease_->Progress(bytes_);
  if (complete_) lease_->Settled();
}

void BackendFeed::Asked() {
  std::lock_guard lock(mu_);
  if (asked_) return;
  asked_ = true;
  if (lease_ != nullptr) lease_->Asked();
}

void BackendFeed::Input(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (lease_ != nullptr) {
    lease_->Progress(bytes);
  } else {
    bytes_ += bytes;
  }
}

void BackendFeed::Complete() {
  std::lock_guard lock(mu_);
  if (complete_) return;
  complete_ = true;
  if (lease_ != nullptr) lease_->Settled();
}

void BackendFeed::Look() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (pool_ == nullptr || now - looked_ < std::chrono::seconds(1)) return;
  looked_ = now;
  pool_->Sweep();
}

bool DoneWatch::Feed(std::string_view data) {
  while (!done_ && !lost_ && !data.empty()) {
    if (left_ == 0) {
      // The four hexadecimal digits of a packet's length, its own four included.
      const std::size_t take = std::min(data.size(), 4 - head_.size());
      head_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (head_.size() < 4) break;
      std::size_t len = 0;
      for (char c : head_) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) lost_ = true;
        len = len * 16 + static_cast<std::size_t>(std::max(digit, 0));
      }
      head_.clear();
      payload_.clear();
      if (len == 3) lost_ = true;
      // 0000 to 0002 are markers without a payload.
      left_ = len < 4 ? 0 : len - 4;
      continue;
    }
    const std::size_t take = std::min(data.size(), left_);
    // Enough to tell "done" from anything longer.
    payload_.append(data.substr(0, std::min(take, 8 - std::min<std::size_t>(payload_.size(), 8))));
    data.remove_prefix(take);
    left_ -= take;
    if (left_ == 0) done_ = payload_ == "done" || payload_ == "done\n";
  }
  return done_;
}

int RunCommand(Server& srv, const base::Context& ctx, const store::User& user,
               const std::string& group, const std::string& command, Stdio& io, ChildSlot& child,
               BackendFeed& feed) {
  std::vector<std::string> words = SplitCommand(command);
  // Before the storage test: the API works without a data disk.
  if (!words.empty() && words[0] == "api") return runAPI(srv, user, words, io);
  return runGit(srv, ctx, user, group, words, io, child, feed);
}

}  // namespace wendrix::sshd
