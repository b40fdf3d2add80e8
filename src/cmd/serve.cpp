#include "cmd/serve.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/dev.h"
#include "auth/entra.h"
#include "auth/morvantil.h"
#include "backup/conn.h"
#include "backup/restore.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "cmd/commands.h"
#include "cmd/session_sweep.h"
#include "cmd/setup.h"
#include "cmd/signals.h"
#include "gitrepo/bare.h"
#include "http/server.h"
#include "realip/realip.h"
#include "reexec/reexec.h"
#include "runner/docker.h"
#include "runner/folders.h"
#include "runner/remote.h"
#include "runner/runner.h"
#include "runnercfg/tracker.h"
#include "server/admin/admin_cache.h"
#include "server/admin/maintain.h"
#include "server/api_table.h"
#include "server/backup/backup_area.h"
#include "server/ci/ci_area.h"
#include "server/ci/ci_plan.h"
#include "server/ci/failure_mail.h"
#include "server/ci/runner_settings.h"
#include "server/ci/stale_manual.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/git/push_queue.h"
#include "server/releases/release_publish.h"
#include "server/webhooks/webhooks_area.h"
#include "sshd/sshd.h"
#include "ssrf/ssrf.h"
#include "state/state.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "webhook/queue.h"

namespace wendrix::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 10s;  // The only limit set on the HTTP server.
constexpr auto kDrainTime = 10s;      // How long shutdown waits for running requests.

// Closes the store on every way out once it was opened; the normal end closes it itself to
// report the outcome.
class StoreCloser {
 public:
  explicit StoreCloser(store::Store* s) : store_(s) {}
  ~StoreCloser() {
    if (store_) (void)store_->Close();
  }
  StoreCloser(const StoreCloser&) = delete;
  StoreCloser& operator=(const StoreCloser&) = delete;
  Status Close() { return std::exchange(store_, nullptr)->Close(); }

 private:
  store::Store* store_;
};

// The background tasks of serve. They watch the shared context; stopping ends that context
// first, so every way out of serve (an error included) ends and joins them before the store
// closes.
class Tasks {
 public:
  explicit Tasks(SignalContext& signals) : signals_(signals) {}
  ~Tasks() { Stop(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  template <class F>
  void Start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }
  void Stop() {
    signals_.Cancel();
    threads_.clear();
  }

 private:
  SignalContext& signals_;
  // A list, not a vector: the threads never move, and GCC 12's optimiser finds a false
  // out-of-bounds access in a vector's growth over a jthread (-Warray-bounds).
  std::list<std::jthread> threads_;
};

// glibc keeps what a burst of requests freed, above all in the arenas of the connection
// threads, for the life of the process; handing it back after every quiet spell of a few
// seconds brings the resident size back to what is in use.
void MemoryTrimmer(const base::Context& ctx) {
  while (ctx.Sleep(std::chrono::seconds(10))) malloc_trim(0);
}

// A pipeline's end as the webhooks see it: the runner's facts (enrichment adds the rest).
webhook::Event pipelineEvent(const runner::Event& ev) {
  webhook::Event out;
  out.Type = ev.Type;
  out.Project = ev.Project;
  out.Branch = ev.Branch;
  out.Commit = ev.Commit;
  out.Summary = ev.Summary;
  out.URL = ev.URL;
  out.PipelineID = ev.PipelineID;
  return out;
}

// The delivered pipeline event back in the runner's terms, for the failure mail.
runner::Event mailEvent(const webhook::Event& ev) {
  return runner::Event{ev.Type,    ev.Project, ev.Branch,    ev.Commit,
                       ev.Summary, ev.URL,     ev.PipelineID};
}

// Everything from the state directory to the end of serving. Returns when the process is to
// end with status 0, or with the error that ends it with status 1; after a restart request it
// does not return unless starting the fresh copy failed.
Status run(const config::Config& cfg, base::Logger& log, const ServeHooks& hooks) {
  TRY(base::MakeDirs(cfg.StatePath, 0750));
  // Before anything else: a second serve of the same state folder stops here, before it could
  // take the running server's jobs and containers for a dead one's leftovers.
  state::DirLock lock = TRY(state::DirLock::Take(cfg.StatePath));
  // A copy of this state folder brings its installation id along; running beside the server
  // that uses the id, its jobs' containers and networks would take that server's names. Taken
  // before anything changes, for the same reason as the lock.
  std::string installID;
  std::optional<state::IDClaim> claim;
  if (cfg.CI.Enabled) {
    backup::Manager ids(cfg.StatePath);
    auto id = ids.InstanceID();
    if (!id) return Fail(Wrap("ci: installatie-id", id.error()));
    installID = *id;
    claim = TRY(state::IDClaim::Take(cfg.StatePath, installID));
  }
  for (const config::UnknownKey& k : cfg.Unknown)
    log.Warn("onbekende sleutel in de configuratie genegeerd", {{"key", k.Key}, {"line", k.Line}});

  // A low default soft limit would bound the connections long before the server's own shares
  // of its descriptors do; the shares (HTTP connections, waiting SSH connections) are fitted to
  // the raised limit.
  base::RaiseDescriptorLimit();

  // The listening port too is taken before any recovery, so a start that cannot serve changes
  // nothing. Connections wait in the backlog until serving begins; the handler is filled in
  // once the web server exists.
  auto handler = std::make_shared<http::Handler>();
  http::Handler forward = [handler](http::ResponseWriter& w, http::Request& r) {
    (*handler)(w, r);
  };
  http::ServerOptions opts;
  opts.header_timeout = kHeaderTimeout;
  opts.log = &log;
  // Connections are shared out by client network, as the other fair shares are; a trusted
  // proxy carries many clients and is held to no client's share.
  opts.client_groups = cfg.ClientGroups();
  if (const realip::Set* proxies = cfg.ProxySet()) opts.shared_peers = proxies->Networks();
  std::unique_ptr<http::Server> httpd = TRY(http::Server::Listen(cfg.Listen, forward, opts));
  JobReach jobs = reachForJobs(log, cfg, httpd->Port(), forward, opts);

  // A restore staged before the last restart replaces the database, so it goes first.
  auto applied = backup::ApplyPending(cfg.StatePath);
  if (!applied) return Fail(Errorf("backup terugzetten: %w", applied.error()));
  if (*applied) {
    log.Warn("backup audit", {{"action", "restore_applied"}});
    // Pushes queued before the restore belong to the data it replaced.
    server::DropPushJournal(cfg.StatePath, log);
  }

  std::string key = TRY(loadKey(base::JoinPath(cfg.StatePath, "secret.key")));
  std::unique_ptr<store::Store> db =
      TRY(store::Store::Open(base::JoinPath(cfg.StatePath, "wendrix.db"), key));
  StoreCloser closer(db.get());

  std::string self = TRY(reexec::OwnPath());
  std::string storage = resolveStorage(log, cfg);
  // A restore upload cut off when the last process was killed leaves its staging behind.
  if (auto unfinished = backup::RemoveUnfinishedStaging(cfg.StatePath, storage); !unfinished)
    log.Warn("onvoltooide restore opruimen", {base::ErrAttr(unfinished.error())});
  else if (*unfinished)
    log.Info("onvoltooide restore opgeruimd");

  bool dev = cfg.Auth.Mode == "dev";
  std::shared_ptr<auth::Provider> provider;
  std::shared_ptr<auth::Mailer> mailer;
  if (dev) {
    provider = std::make_shared<auth::Dev>(cfg.Auth.DevUser, cfg.Auth.DevAuthID);
    log.Warn("auth.mode dev staat aan; doe dit niet op " + std::string(config::kProductionHost));
  } else if (cfg.Auth.Mode == "entra") {
    auto entra = auth::NewEntra(cfg.EntraIssuer(), cfg.Auth.TenantID, cfg.Auth.ClientID,
                                cfg.Auth.ClientSecret, cfg.Auth.UserAgent);
    // A test tenant on this machine serves the photo too; any other issuer keeps Graph.
    entra->GraphPhotoURL = auth::LocalGraphPhotoURL(entra->Issuer);
    provider = std::move(entra);
  } else {
    auto account = TRY(auth::NewMorvantil(cfg.Auth.BaseURL, cfg.Auth.ClientID,
                                          cfg.Auth.ClientSecret, cfg.Auth.UserAgent));
    if (!cfg.Auth.ClientSecret.empty()) mailer = account;
    provider = std::move(account);
  }

  SignalContext signals;
  const base::Context& ctx = signals.ctx();

  std::atomic<bool> restart{false};
  server::Server web;
  web.Cfg = cfg;
  web.Store = db.get();
  web.Auth = provider;
  web.Mail = mailer;
  web.Dev = dev;
  web.Git = cfg.Git.Binary;
  web.HookBin = cfg.Git.HookBinary.empty() ? self : cfg.Git.HookBinary;
  web.Log = &log;
  web.StateDir = cfg.StatePath;
  web.RequestRestart = [&restart, &signals] {
    restart = true;
    signals.Release();
    signals.Cancel();
  };
  if (hooks.on_server) hooks.on_server(web);

  // Its failures are logged there and never stop the start.
  server::InitReadCache(web, storage);

  // The containers and networks of jobs that a killed process left running go before those
  // jobs are failed. Their names carry the installation's id, so that installations sharing a
  // docker engine never take or remove each other's.
  const std::string install = base::AbsPath(cfg.StatePath);
  if (cfg.CI.Enabled)
    (void)runner::RemoveLeftoversAtStart(ctx, log, cfg.CI.Docker, install, installID);
  const store::Abandoned abandoned = TRY(store::FailAbandonedJobs(*db, ctx));
  if (abandoned.Jobs > 0)
    log.Info("lopende jobs na herstart als mislukt gemarkeerd", {{"count", abandoned.Jobs}});

  // The SSH listener exists before the storage path is adopted, so adoption reaches it; it
  // outlives the tasks that run it.
  std::unique_ptr<sshd::Server> ssh;
  if (cfg.SSH.Enabled) {
    ssh = std::make_unique<sshd::Server>();
    ssh->Listen = cfg.SSH.Listen;
    ssh->Store = db.get();
    ssh->GitBin = cfg.Git.Binary;
    ssh->HostKey = base::JoinPath(base::JoinPath(cfg.StatePath, "ssh"), "host_ed25519");
    ssh->Log = &log;
    ssh->Bounds.groups = cfg.ClientGroups();
    constexpr std::int64_t kMost = 1 << 20;  // Beyond any machine's descriptors.
    ssh->Bounds.max_per_user = static_cast<int>(std::min(cfg.SSH.MaxConnectionsPerUser, kMost));
    ssh->Bounds.idle_close = std::chrono::seconds(cfg.SSH.IdleTimeoutSec);
    // Waiting connections hold a descriptor each: together they leave room for the rest.
    ssh->Bounds.max_queued = std::min(ssh->Bounds.max_queued, sshd::WaitingBound());
    ssh->Bounds.max_waiting = sshd::WaitingBound();
    ssh->Bounds.max_waiting_per_user =
        std::min(ssh->Bounds.max_waiting_per_user, ssh->Bounds.max_waiting);
    ssh->Bounds.max_backends_per_user =
        static_cast<int>(std::min(cfg.Git.MaxBackendsPerUser, kMost));
    ssh->Frozen = [&web] { return web.RestoreActive(); };
    ssh->PushBegins = [&web](const store::Repo& repo) { return server::pushLanding(web, repo); };
    ssh->MakeRecord = [&web](const store::Repo& repo, const store::User& pusher) {
      return server::pushRecord(web, repo, pusher);
    };
    ssh->OnPush = [&web](const store::Repo& repo, const store::User& pusher,
                         const sshd::RefMap& before, const sshd::RefMap& after) {
      server::pushLanded(web, repo, pusher, gitrepo::RefChanges{before, after});
    };
    // The "api" command runs one request through the web chain as the key's user.
    ssh->API = [&web](const base::Context& c, const store::User& user, const std::string& method,
                      const std::string& path, const std::string& body) {
      server::APIResult res = server::CallAPI(web, c, method, path, user, body);
      return sshd::APIAnswer{res.status, std::move(res.body)};
    };
  }

  // The failure mails under way; their tasks end before the store closes.
  server::MailQueue mails;
  // Every event's way to the webhooks; a failed pipeline goes on to the mail once delivered.
  server::webhookArea(web).Dispatcher.FailureMail = [&web, &mails](const store::Repo& repo,
                                                                   const webhook::Event& ev) {
    server::queueFailureMail(web, mails, repo, mailEvent(ev));
  };
  // Events wait here for their webhooks, delivered by the queue's own tasks, so no push, page
  // or job waits for a receiver. It outlives everything that raises events (the tasks, the
  // runner, the listeners) and stops before the store closes.
  webhook::Queue deliveries(webhook::Queue::Options{});
  server::webhookArea(web).Queue = &deliveries;
  // The work after pushes waits here, journaled in the state folder, so no push waits for it;
  // it raises events, so it stops before the delivery queue, and it takes up its work only once
  // the site is assembled.
  server::PushQueue pushes(web, {.journal = server::PushJournal(cfg.StatePath)});
  server::gitArea(web).Pushes = &pushes;
  // The areas that act on what a change's processing leaves ask the queue first.
  server::RefOrder& order = server::refOrder(web);
  order.Pending = [&pushes](std::int64_t repo_id) { return pushes.Pending(repo_id); };
  order.Settle = [&pushes](const base::Context& c, std::int64_t repo_id,
                           const std::function<bool()>& enough) {
    return pushes.Settle(c, repo_id, enough);
  };
  order.Forget = [&pushes](const store::Repo& repo) { pushes.Forget(repo); };
  order.Own = [&pushes](const store::Repo& repo) { return pushes.Own(repo); };
  order.Intend = [&pushes](const store::Repo& repo, const store::User& user,
                           const gitrepo::RefChanges& changes) {
    pushes.Intend(repo, user, changes);
  };
  order.Resolve = [&pushes](const store::Repo& repo, const store::User& user) {
    pushes.Resolve(repo, user);
  };
  // The CI runner outlives the tasks: its destructor waits for the jobs' own tasks.
  std::shared_ptr<runner::Runner> ci;
  if (cfg.CI.Enabled) {
    ci = std::make_shared<runner::Runner>();
    ci->Store = db.get();
    ci->GitBin = cfg.Git.Binary;
    ci->Docker = cfg.CI.Docker;
    ci->BaseURL = cfg.BaseURL;
    ci->JobBaseURL = jobs.base_url;
    ci->Network = cfg.CI.Network;
    ci->Install = install;
    ci->InstallID = installID;
    ci->Name = cfg.Runner.Name;
    ci->Timeout = std::chrono::seconds(cfg.CI.TimeoutSec);
    ci->Log = &log;
    ci->Presets = cfg.CI.ImageOverrides();
    ci->Rows = runner::StoreRows(*db);
    ci->Jobs = std::make_shared<runnercfg::Tracker>();
    ci->Hold = [&web](const store::Pipeline& p) { return server::HoldPipeline(web, p); };
    ci->Frozen = [&web] { return web.RestoreActive(); };
    // Registered runners are offered ready jobs; their jobs end as local ones do (retries,
    // roll-up, events).
    auto separate = std::make_shared<runner::Remote>(*ci);
    separate->Hold = ci->Hold;
    separate->DefaultTimeout = ci->Timeout;
    separate->Complete = [r = ci.get()](store::JobStatus status, const std::string& text,
                                        store::JobReason reason, const store::Pipeline& p,
                                        const store::Job& j, const store::Pipeline& before) {
      r->complete(status, text, reason, p, j, before);
    };
    ci->Separate = std::move(separate);
    // A pipeline's end goes to the webhooks, then a failed one to its starter by mail, once:
    // the runner raises it only when the pipeline's status changed.
    ci->OnEvent = [&web](std::int64_t repo_id, const runner::Event& ev) {
      server::Dispatch(web, repo_id, pipelineEvent(ev));
    };
    server::ciArea(web).Runner = ci;
  }
  Tasks tasks(signals);
  tasks.Start([&db, &log, &ctx] { SessionSweeper(*db, log, ctx); });
  tasks.Start([&web, &ctx] { server::StaleManualSweeper(web, ctx); });
  tasks.Start([&web, &ctx] { server::GitMaintenanceSweeper(web, ctx); });
  // Every thread that allocates at once would get an arena of its own (up to eight per core),
  // each keeping its own free memory; a few arenas serve the connection threads as fast.
  mallopt(M_ARENA_MAX, 4);
  // A fixed threshold: glibc would raise it (up to 32 MB) each time a large block is freed, and
  // later large blocks then stay in the arenas, cut into pieces trimming cannot return
  // (bench/memory_burst.sh: 41.6 MB a minute after the burst, 37.7 MB with this). Lower than a
  // few MB costs the large pages a mapping each time (256 KB: a tenth of the rate).
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Fixing that threshold also fixes the trim threshold at its 128 KB default: the freed top of an
  // arena went back to the kernel after every large page, and the next request faulted the same
  // memory in again (a 4,000-file repository's 880 KB file page: 8.1 ms at the median, 3.9 with
  // 2 MB; the small repository's pages 3,000 requests a second at 16 connections instead of 1,000).
  // An arena other than the main one keeps at most this much at its top after a burst, as trimming
  // reaches only the main arena's top; the trimmer below hands back the rest after a quiet spell.
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  tasks.Start([&ctx] { MemoryTrimmer(ctx); });

  web.AfterStorage = [&ssh, ci](const std::string& path) {
    if (ci) ci->SetStorage(path);
    if (ssh) ssh->SetStorage(path);
  };
  web.AdoptStorage(storage);
  // Pushes that a previous process left midway (it was killed) leave their objects behind.
  if (!storage.empty()) {
    if (std::size_t n = gitrepo::RemoveQuarantines(storage); n > 0)
      log.Info("quarantainemappen van afgebroken pushes verwijderd", {{"count", n}});
    // CI caches and artifact folders whose repository or job is gone.
    runner::SweepCIFoldersAtStart(*db, ctx, log, storage);
    // Staging folders of publications the last process did not finish; none runs yet.
    server::removeOrphanedStaging(web);
  }
  // The built-in runner's saved settings apply before its loop takes a job, and only once the
  // storage path is adopted: the Dockerfiles of its own presets are written below that path. A
  // settings file that cannot be read or applied leaves the configured values.
  if (ci) {
    if (auto applied = server::ApplyRunnerSettings(web); !applied)
      log.Error("runner-instellingen", {base::ErrAttr(applied.error())});
    // The image and job-cache cleanup, every 10 minutes while the process runs.
    tasks.Start([&web, &ctx] { server::RunnerMaintenance(web, ctx); });
    int concurrency = static_cast<int>(cfg.CI.Concurrency);
    tasks.Start([ci, &ctx, concurrency] { ci->Loop(ctx, concurrency); });
  }
  web.RefreshHooks();
  // Only now, with every hook rewritten, may SSH take pushes. A listener that cannot start is
  // logged and the site goes on without it.
  if (ssh) {
    tasks.Start([&ssh, &ctx, &log] {
      if (auto ran = ssh->Run(ctx); !ran) log.Error("ssh", {base::ErrAttr(ran.error())});
    });
  }

  *handler = web.Handler();
  pushes.Start();
  if (jobs.listener) jobs.listener->Start();

  // The watcher drains once the context ends, while the site keeps answering: first the
  // protected CI jobs, then running requests for at most the drain time. Joining it is the
  // done signal.
  std::jthread watcher([&ctx, &httpd, &jobs, &log, ci] {
    while (ctx.Sleep(24h)) {
    }
    if (ci) {
      ci->WaitProtected([&log](std::int64_t n) {
        log.Info("wacht op doNotInterrupt-jobs voor afsluiten", {{"count", n}});
      });
    }
    // Both listeners drain at once, within the one drain time; the log says how it ended.
    std::size_t cut_jobs = 0;
    std::jthread bridge;
    if (jobs.listener) {
      bridge = std::jthread([&jobs, &cut_jobs] { cut_jobs = jobs.listener->Shutdown(kDrainTime); });
    }
    const std::size_t cut = httpd->Shutdown(kDrainTime);
    if (bridge.joinable()) bridge.join();
    if (cut + cut_jobs == 0) {
      log.Info("alle verzoeken afgehandeld");
    } else {
      log.Warn("afvoertijd voorbij; lopende verzoeken afgebroken", {{"count", cut + cut_jobs}});
    }
  });

  // The pipelines that the sweep of abandoned jobs ended raise their events as a job's end
  // would, once each, now that the webhooks and the failure mail can take them; on a task of
  // their own, so slow receivers do not hold the start.
  if (!abandoned.Ended.empty()) {
    tasks.Start([&web, &db, ended = abandoned.Ended, base_url = cfg.BaseURL] {
      const base::Context bg = base::Context::Background();
      for (const store::Abandoned::Rolled& r : ended) {
        auto p = store::PipelineByID(*db, bg, r.RepoID, r.ID);
        if (!p) continue;
        if (auto ev = runner::PipelineEvent(*db, base_url, *p, r.Status))
          server::Dispatch(web, r.RepoID, pipelineEvent(*ev));
      }
    });
  }

  log.Info("Wendrix luistert", {{"addr", cfg.Listen}, {"base", cfg.BaseURL}});
  if (auto served = httpd->Serve(); !served) {
    signals.Cancel();  // Ends the watcher and the tasks on the way out.
    return Fail(served.error());
  }

  if (restart) log.Warn("herstart na terugzetten van een backup");
  watcher.join();
  tasks.Stop();
  // No push comes any more: the work after pushes ends its steps under way and keeps the rest
  // for the next start.
  pushes.Stop();
  // Jobs that the stop ended write their last lines before the store closes.
  if (ci) ci->JoinJobs();
  // Nothing raises events any more: what is queued is delivered within one delivery's limit,
  // which also lets the deliveries under way run their full time; the rest is dropped with
  // its rows.
  deliveries.Stop(ssrf::kRequestLimit);
  mails.Wait();
  TRY(closer.Close());
  if (!restart) return {};

  // The fresh copy takes the lock over on the same descriptor, so no other process can take
  // the state folder between the two.
  std::string program = TRY(reexec::OwnPath());
  std::vector<std::string> args = TRY(reexec::OwnArgs());
  std::vector<std::string> env;
  const std::string name = std::string(state::kLockFdEnv) + "=";
  const std::string claimName = std::string(state::kClaimFdEnv) + "=";
  for (std::string& e : reexec::Environment())
    if (!e.starts_with(name) && !e.starts_with(claimName)) env.push_back(std::move(e));
  env.push_back(lock.HandOver());
  std::vector<int> kept{lock.fd()};
  if (claim) {
    env.push_back(claim->HandOver());
    kept.push_back(claim->fd());
  }
  return reexec::Exec(program, args, env, kept);
}

}  // namespace

int Serve(const std::vector<std::string>& args) { return Serve(args, ServeHooks{}); }

int Serve(const std::vector<std::string>& args, const ServeHooks& hooks) {
  std::string configFlag;
  base::FlagSet flags("serve");
  flags.String("config", &configFlag, "", "pad naar config.yml");
  if (auto status = parseFlags(flags, args)) return *status;

  auto cfg = loadConfig(configFlag);
  if (!cfg) return failWith(cfg.error());
  base::Logger log;
  if (auto done = run(*cfg, log, hooks); !done) return failWith(done.error());
  return 0;
}

}  // namespace wendrix::cmd
