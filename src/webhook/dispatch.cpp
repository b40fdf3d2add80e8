// Event dispatch and delivery.
#include "webhook/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "access/patterns.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "ci/vars.h"
#include "http/headers.h"
#include "store/groups.h"
#include "store/patterns.h"
#include "store/webhooks.h"
#include "webhook/queue.h"

namespace wendrix::webhook {

namespace {

// Git reads of the enrichment end within this, whatever the raiser's context allows.
constexpr auto kEnrichLimit = std::chrono::seconds(60);

// Deliveries of one event that run at once: with as many hooks or fewer, an event costs its
// raiser about one delivery's time limit at worst.
constexpr std::size_t kParallelDeliveries = 8;

// Headers that the client frames the request with; a template never sets them.
bool framingHeader(std::string_view canonical) {
  static constexpr std::string_view kFraming[] = {
      "Host", "Content-Length", "Transfer-Encoding", "Connection", "Trailer", "Expect"};
  for (std::string_view f : kFraming)
    if (canonical == f) return true;
  return false;
}

bool controlInValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// The rendered headers as the request carries them. A pair with a line break is left out, as
// a receiver would read it as two; a name that is no header name or a value with another
// control character fails the delivery.
Result<http::Headers> requestHeaders(const HeaderList& rendered) {
  http::Headers out;
  for (const auto& [name, value] : rendered) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    if (!http::IsToken(name)) return Fail(Error::Localised("err.whHeaderName", {name}));
    if (controlInValue(value)) return Fail(Error::Localised("err.whHeaderControl", {name}));
    std::string canonical = CanonicalHeader(name);
    if (framingHeader(canonical)) continue;
    out.Set(canonical, value);
  }
  return out;
}

// A Matrix homeserver drops a request whose transaction id it has seen, while answering 200;
// every request gets an id of its own by a random end to the last path segment.
Result<std::string> uniqueTransaction(std::string url) {
  std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) end = url.size();
  std::string hex = TRY(base::RandomHex(8));
  url.insert(end, "-" + hex);
  return url;
}

struct Outcome {
  int status = 0;
  std::string error;  // Empty on an answer.
};

// The outcome of offering the event to one hook; none when the hook does not take it.
std::optional<Outcome> sendOne(const http::Client& client, const base::Context& ctx,
                               const store::Webhook& hook, const Secrets& secrets,
                               const Event& ev) {
  auto fail = [](const Error& e) { return Outcome{0, e.Text()}; };
  auto allowed = Allows(hook.Events, hook.BranchFilter, ev);
  if (!allowed) return fail(allowed.error());
  if (!*allowed) return std::nullopt;
  auto url = Expand(hook.URLTemplate, secrets, ev);
  if (!url) return fail(url.error());
  if (hook.Preset == "matrix") {
    url = uniqueTransaction(std::move(*url));
    if (!url) return fail(url.error());
  }
  auto parsed = urlParse(*url);
  if (!parsed) return fail(parsed.error());
  if (auto ok = ssrf::ValidateURL(&*parsed); !ok) return fail(ok.error());
  auto rendered = RenderHeaders(hook.Preset, hook.Headers, secrets, ev);
  if (!rendered) return fail(rendered.error());
  auto body = RenderBody(hook.BodyTemplate, secrets, ev);
  if (!body) return fail(body.error());

  http::ClientRequest req;
  req.method = hook.Method.empty() ? "POST" : hook.Method;
  if (!http::IsToken(req.method)) return fail(Error::Localised("err.whMethodName", {req.method}));
  req.url = std::move(*url);
  req.body = std::move(*body);
  auto headers = requestHeaders(*rendered);
  if (!headers) return fail(headers.error());
  req.headers = std::move(*headers);
  // The answer's body is read (up to the client's limit) only to end the exchange cleanly.
  req.sink = [](std::string_view) -> Status { return {}; };
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return fail(resp.error());
  return Outcome{resp->status, ""};
}

// Whether the scope has a hook that is switched on. A failed listing counts as one, so the
// delivery meets the failure where it always has.
bool anyActive(const Dispatcher& d, const base::Context& ctx, store::ScopeKind kind,
               std::int64_t scope_id) {
  auto hooks = store::ListWebhooks(*d.Store, ctx, kind, scope_id);
  if (!hooks) return true;
  return std::ranges::any_of(*hooks, [](const store::Webhook& h) { return h.Active; });
}

// Whether a delivery of the event would leave a row for the hook: it takes the event, or its
// filter fails on it.
bool wouldRecord(const store::Webhook& hook, const Event& ev) {
  auto allowed = Allows(hook.Events, hook.BranchFilter, ev);
  return !allowed || *allowed;
}

// The row's text for deliveries that never ran, or that shutdown cut short.
std::string droppedText(Dropped why) {
  return Error::Localised(why == Dropped::kQueueFull ? "err.whQueueFull" : "err.whShutdown").Text();
}

}  // namespace

Result<ssrf::URL> urlParse(std::string_view text) {
  auto u = ssrf::ParseURL(text);
  if (!u) return Fail(Error::Localised("err.whURL"));
  return u;
}

namespace {

// One scope's side of an event: its hooks, the secret values they may name and the client that
// carries their requests.
struct scopeBatch {
  std::vector<store::Webhook> hooks;
  Secrets secrets;
  std::vector<std::string> mask;  // The secret values, masked in failure texts.
  http::Client client;
};

// The scope's hooks with what their deliveries need; none when the hooks or the secrets cannot
// be read (the latter is logged).
std::optional<scopeBatch> prepare(const Dispatcher& d, const base::Context& ctx,
                                  store::ScopeKind kind, std::int64_t scope_id, bool protected_ref,
                                  const store::Repo& repo) {
  auto hooks = store::ListWebhooks(*d.Store, ctx, kind, scope_id);
  if (!hooks) return std::nullopt;
  auto secrets = d.HookSecrets ? d.HookSecrets(ctx, kind, scope_id, protected_ref, repo)
                               : Result<Secrets>(Secrets{});
  if (!secrets) {
    if (d.Log) d.Log->Error("geheimen voor webhook", {base::ErrAttr(secrets.error())});
    return std::nullopt;
  }
  std::vector<std::string> mask;
  for (const auto& [name, value] : *secrets) mask.push_back(value);
  std::erase_if(*hooks, [](const store::Webhook& h) { return !h.Active; });
  return scopeBatch{std::move(*hooks), std::move(*secrets), std::move(mask),
                    d.NewClient ? d.NewClient() : ssrf::NewClient()};
}

// Offers the event to every hook of the batches, at most kParallelDeliveries at once, and
// returns once each has its outcome: a receiver that does not answer holds its own delivery,
// not the ones after it. The requests run under ctx; once it has ended (shutdown cut the
// deliveries short) no further request starts, and those cut or never started say so in their
// rows, each as its delivery ends; with sent, all of them once sent was called (when every hook
// had its request).
// Whether every hook had its request: none was cut short or left untried by the end of ctx.
bool sendAll(const Dispatcher& d, const base::Context& ctx, const std::vector<scopeBatch>& batches,
             const Event& ev, const std::function<void()>& sent) {
  // The rows are written whatever ended the requests.
  const base::Context bg = base::Context::Background();
  std::vector<std::pair<const scopeBatch*, const store::Webhook*>> work;
  for (const scopeBatch& b : batches)
    for (const store::Webhook& h : b.hooks) work.emplace_back(&b, &h);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cut{false};
  std::vector<std::optional<Outcome>> outcomes(work.size());
  auto row = [&](std::size_t i) {
    const std::optional<Outcome>& o = outcomes[i];
    if (!o) return;  // Events a hook does not take leave no trace; every other outcome is a row.
    const auto& [batch, hook] = work[i];
    // An expanded secret may stand in any failure text (a URL, a header name).
    (void)store::AddDelivery(*d.Store, bg, hook->ID, ev.Type, o->status,
                             ci::Mask(o->error, batch->mask));
  };
  auto drain = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) {
      const auto& [batch, hook] = work[i];
      std::optional<Outcome> o;
      if (ctx.Done()) {
        if (wouldRecord(*hook, ev)) {
          o = Outcome{0, droppedText(Dropped::kShutdown)};
          cut = true;
        }
      } else {
        o = sendOne(batch->client, ctx, *hook, batch->secrets, ev);
        if (o && o->status == 0 && ctx.Done()) {
          o->error = droppedText(Dropped::kShutdown);
          cut = true;
        }
      }
      outcomes[i] = std::move(o);
      if (!sent) row(i);
    }
  };
  const std::size_t helpers = std::min(work.size(), kParallelDeliveries) - (work.empty() ? 0 : 1);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // Fewer at once; the ones running take the rest.
    }
  }
  drain();  // The raiser's own task is one of them.
  threads.clear();
  if (!sent) return !cut;
  // A raiser that keeps its progress records that the event went before the rows are written:
  // a kill while the rows wait for the store loses rows of the log, never sends the event to
  // its hooks again.
  if (!cut) sent();
  for (std::size_t i = 0; i < work.size(); ++i) row(i);
  return !cut;
}

}  // namespace

bool deliver(const Dispatcher& d, const base::Context& ctx, store::ScopeKind kind,
             std::int64_t scope_id, bool protected_ref, const Event& ev, const store::Repo& repo,
             const std::function<void()>& sent) {
  std::vector<scopeBatch> batches;
  // The hooks and secrets are read whatever ends the requests.
  if (auto b = prepare(d, base::Context::Background(), kind, scope_id, protected_ref, repo))
    batches.push_back(std::move(*b));
  return sendAll(d, ctx, batches, ev, sent);
}

namespace {

// An event ready for its hooks: completed, enriched, with the protected flag.
struct ready {
  store::Repo repo;
  Event ev;
  bool protected_ref = false;
  bool group = false;       // The repository belongs to a group.
  std::vector<Lane> lanes;  // The scopes with a hook switched on: the repository's, its group's.
  Owner owner;              // Whose share of the delivery queue its deliveries take.
};

// The repository's side of its events: the repository, its group's path and the scopes with a
// hook switched on.
struct origin {
  store::Repo repo;
  std::string group_path;  // Empty for a user's repository.
  bool group = false;
  std::vector<Lane> lanes;
  // The person the repository's work counts for in the delivery queue: the user who owns it,
  // or the user who made its group, however often the group was handed over since. So the
  // events of all the groups one user made and of their own repositories take one share, and
  // members, maintainers included, take none of it; and whoever holds a group, handing it to
  // another member (who need not agree) moves none of its work onto that member's share.
  Owner owner;
};

// None when the repository is gone.
std::optional<origin> originOf(const Dispatcher& d, const base::Context& ctx,
                               std::int64_t repo_id) {
  if (!d.Store) return std::nullopt;
  auto repo = store::RepoByID(*d.Store, ctx, repo_id);
  if (!repo) return std::nullopt;
  origin o;
  o.group = repo->OwnerKind == store::RepoOwner::kGroup;
  o.owner = Owner{store::RepoOwner::kUser, repo->OwnerID};
  if (o.group) {
    // A group that cannot be read stands for itself.
    o.owner = Owner{store::RepoOwner::kGroup, repo->OwnerID};
    if (auto g = store::GroupByID(*d.Store, ctx, repo->OwnerID)) {
      o.group_path = g->Path;
      o.owner = Owner{store::RepoOwner::kUser, g->CreatedBy != 0 ? g->CreatedBy : g->OwnerID};
    }
  }
  if (anyActive(d, ctx, store::ScopeKind::kRepo, repo->ID))
    o.lanes.push_back({store::ScopeKind::kRepo, repo->ID});
  if (o.group && anyActive(d, ctx, store::ScopeKind::kGroup, repo->OwnerID))
    o.lanes.push_back({store::ScopeKind::kGroup, repo->OwnerID});
  o.repo = std::move(*repo);
  return o;
}

// The event completed from its origin (project, absolute URL, group); enriched unless told not
// to, which leaves what deciding its hooks and rows needs.
ready finish(const Dispatcher& d, const origin& o, Event ev, bool enrich) {
  base::Context ctx = base::Context::Background();
  if (ev.Project.empty()) ev.Project = o.repo.FullPath();
  if (ev.URL.size() < 4 || !ev.URL.starts_with("http"))
    ev.URL = std::string(base::TrimRightView(d.BaseURL, "/")) + ev.URL;
  if (o.group && !o.group_path.empty()) ev.Group = o.group_path;
  if (enrich && d.Enrich) {
    auto [ectx, cancel] = base::WithTimeout(ctx, kEnrichLimit);
    ev = d.Enrich(ectx, o.repo, std::move(ev));
    cancel();
  }
  auto patterns = store::ProtectedPatterns(*d.Store, ctx, o.repo.ID);
  const bool protected_ref = patterns && access::BranchProtected(*patterns, ev.Branch);
  return ready{o.repo, std::move(ev), protected_ref, o.group, o.lanes, o.owner};
}

// Completes the event, has it enriched and decides the protected flag; none when the
// repository is gone, or when no active hook of either scope and no failure mail would see it.
std::optional<ready> complete(const Dispatcher& d, std::int64_t repo_id, Event ev) {
  base::Context ctx = base::Context::Background();
  if (d.BackupChanged) d.BackupChanged();
  auto o = originOf(d, ctx, repo_id);
  if (!o) return std::nullopt;
  // Enrichment reads git (a push: the log and every commit's files), so an event that no hook
  // and no mail will see stops here: a push to a repository without hooks is not kept waiting.
  const bool mailed = ev.Type == "pipeline_failure" && d.FailureMail;
  if (!mailed && o->lanes.empty()) return std::nullopt;
  return finish(d, *o, std::move(ev), true);
}

// Rows for the hooks of the lanes that an event never reached.
void recordDroppedRows(const Dispatcher& d, Dropped why, const std::vector<Lane>& lanes,
                       const Event& ev) {
  const base::Context bg = base::Context::Background();
  const std::string text = droppedText(why);
  for (const Lane& lane : lanes) {
    auto hooks = store::ListWebhooks(*d.Store, bg, lane.kind, lane.id);
    if (!hooks) continue;
    for (const store::Webhook& h : *hooks) {
      if (!h.Active || !wouldRecord(h, ev)) continue;
      (void)store::AddDelivery(*d.Store, bg, h.ID, ev.Type, 0, text);
    }
  }
}

void logDropped(const Dispatcher& d, Dropped why, const store::Repo& repo, const Event& ev,
                std::size_t count) {
  if (!d.Log) return;
  const char* reason = why == Dropped::kQueueFull ? "wachtrij vol" : "afsluiten";
  if (count == 1) {
    d.Log->Warn("webhookgebeurtenis niet afgeleverd",
                {{"repo", repo.FullPath()}, {"event", ev.Type}, {"reason", reason}});
    return;
  }
  d.Log->Warn("webhookgebeurtenis niet afgeleverd", {{"repo", repo.FullPath()},
                                                     {"event", ev.Type},
                                                     {"count", static_cast<std::int64_t>(count)},
                                                     {"reason", reason}});
}

// Rows for the hooks of the lanes that an event never reached, and one log line.
void recordDropped(const Dispatcher& d, Dropped why, const std::vector<Lane>& lanes,
                   const ready& r) {
  logDropped(d, why, r.repo, r.ev, 1);
  recordDroppedRows(d, why, lanes, r.ev);
}

// The events of one batch on their way: each is completed and enriched when its turn comes in
// the first lane that reaches it, and kept only until every lane has delivered it.
class batch {
 public:
  // skip: for each lane of the origin, how many of the first events it delivered before.
  batch(origin o, std::vector<Event> events, const std::vector<std::size_t>& skip = {})
      : origin_(std::move(o)), events_(std::move(events)) {
    done_.assign(events_.size(), nullptr);
    left_.assign(events_.size(), 0);
    for (std::size_t l = 0; l < origin_.lanes.size(); ++l) {
      const std::size_t from = l < skip.size() ? skip[l] : 0;
      for (std::size_t i = from; i < events_.size(); ++i) ++left_[i];
    }
  }
  const origin& source() const { return origin_; }
  std::size_t size() const { return events_.size(); }

  // The event ready for delivery; enriched unless ctx ended (a shutdown only writes rows).
  std::shared_ptr<const ready> take(const Dispatcher& d, const base::Context& ctx, std::size_t i) {
    std::lock_guard lock(mu_);
    if (!done_[i])
      done_[i] = std::make_shared<const ready>(finish(d, origin_, events_[i], !ctx.Done()));
    auto r = done_[i];
    if (--left_[i] == 0) {
      done_[i] = nullptr;
      events_[i] = Event{};
    }
    return r;
  }
  // The event as it was raised, for the rows of a lane that never ran.
  const Event& raised(std::size_t i) const { return events_[i]; }

 private:
  origin origin_;
  std::mutex mu_;
  std::vector<Event> events_;                       // Guarded by mu_ once queued.
  std::vector<std::shared_ptr<const ready>> done_;  // Guarded by mu_.
  std::vector<std::size_t> left_;                   // Lanes still to deliver each; by mu_.
};

}  // namespace

void Dispatch(const Dispatcher& d, std::int64_t repo_id, Event ev) {
  auto r = complete(d, repo_id, std::move(ev));
  if (!r) return;
  const base::Context ctx = base::Context::Background();
  // The hooks of both scopes are delivered together, so the group's wait for no slow
  // receiver of the repository's.
  std::vector<scopeBatch> batches;
  if (auto b = prepare(d, ctx, store::ScopeKind::kRepo, r->repo.ID, r->protected_ref, r->repo))
    batches.push_back(std::move(*b));
  if (r->group) {
    if (auto b =
            prepare(d, ctx, store::ScopeKind::kGroup, r->repo.OwnerID, r->protected_ref, r->repo))
      batches.push_back(std::move(*b));
  }
  sendAll(d, ctx, batches, r->ev, {});
  if (r->ev.Type == "pipeline_failure" && d.FailureMail) d.FailureMail(r->repo, r->ev);
}

void Enqueue(const Dispatcher& d, Queue& q, std::int64_t repo_id, Event ev) {
  auto r = complete(d, repo_id, std::move(ev));
  if (!r) return;
  // The mail goes out on a task of its own; it has no reason to wait for the receivers.
  if (r->ev.Type == "pipeline_failure" && d.FailureMail) d.FailureMail(r->repo, r->ev);
  if (r->lanes.empty()) return;
  auto shared = std::make_shared<const ready>(std::move(*r));
  Queue::Entry e;
  e.lanes = shared->lanes;
  // The hooks of both scopes take one share: the person's the repository counts for.
  e.owner = shared->owner;
  e.deliver = [&d, shared](const base::Context& ctx, const Lane& lane) {
    deliver(d, ctx, lane.kind, lane.id, shared->protected_ref, shared->ev, shared->repo);
  };
  e.dropped = [&d, shared](Dropped why, const std::vector<Lane>& lanes) {
    recordDropped(d, why, lanes, *shared);
  };
  q.Push(std::move(e));
}

void EnqueueAll(const Dispatcher& d, Queue& q, std::int64_t repo_id, std::vector<Event> events) {
  if (events.size() == 1) return Enqueue(d, q, repo_id, std::move(events.front()));
  if (events.empty()) return;
  if (d.BackupChanged) d.BackupChanged();
  auto o = originOf(d, base::Context::Background(), repo_id);
  // Without a hook switched on, no event of the batch is enriched.
  if (!o || o->lanes.empty()) return;
  auto shared = std::make_shared<batch>(std::move(*o), std::move(events));
  Queue::Entry e;
  e.lanes = shared->source().lanes;
  e.owner = shared->source().owner;
  e.deliver = [&d, shared](const base::Context& ctx, const Lane& lane) {
    for (std::size_t i = 0; i < shared->size(); ++i) {
      auto r = shared->take(d, ctx, i);
      deliver(d, ctx, lane.kind, lane.id, r->protected_ref, r->ev, r->repo);
    }
  };
  e.dropped = [&d, shared](Dropped why, const std::vector<Lane>& lanes) {
    if (shared->size() == 0) return;
    logDropped(d, why, shared->source().repo, shared->raised(0), shared->size());
    for (std::size_t i = 0; i < shared->size(); ++i)
      recordDroppedRows(d, why, lanes, shared->raised(i));
  };
  q.Push(std::move(e));
}

namespace {

// A kept batch on its way: the events, the raiser's record, and the lanes still at work.
struct keptBatch {
  keptBatch(origin o, std::vector<Event> events, const std::vector<std::size_t>& skip, Keeper k)
      : events(std::move(o), std::move(events), skip), keeper(std::move(k)) {}
  batch events;
  Keeper keeper;
  std::atomic<std::size_t> lanes{0};
  // A lane has nothing more to do; the last one lets the record go.
  void laneEnded() {
    if (lanes.fetch_sub(1) == 1 && keeper.finished) keeper.finished();
  }
};

}  // namespace

void EnqueueKept(const Dispatcher& d, Queue& q, std::int64_t repo_id, std::vector<Event> events,
                 Keeper keeper) {
  auto finished = [&keeper] {
    if (keeper.finished) keeper.finished();
  };
  if (events.empty() || (keeper.current && !keeper.current())) return finished();
  if (d.BackupChanged) d.BackupChanged();
  auto o = originOf(d, base::Context::Background(), repo_id);
  if (!o) return finished();
  std::vector<Lane> lanes;
  std::vector<std::size_t> skip;
  for (const Lane& lane : o->lanes) {
    auto was = keeper.delivered.find(lane);
    const std::size_t from = was == keeper.delivered.end() ? 0 : was->second;
    if (from >= events.size()) continue;
    lanes.push_back(lane);
    skip.push_back(from);
  }
  // Without a hook switched on that still waits for any, no event of the batch is enriched.
  if (lanes.empty()) return finished();
  o->lanes = lanes;
  auto shared =
      std::make_shared<keptBatch>(std::move(*o), std::move(events), skip, std::move(keeper));
  shared->lanes = lanes.size();
  std::map<Lane, std::size_t> start;
  for (std::size_t l = 0; l < lanes.size(); ++l) start[lanes[l]] = skip[l];
  Queue::Entry e;
  e.lanes = lanes;
  e.owner = shared->events.source().owner;
  e.deliver = [&d, shared, start](const base::Context& ctx, const Lane& lane) {
    const Keeper& k = shared->keeper;
    for (std::size_t i = start.at(lane); i < shared->events.size(); ++i) {
      if (ctx.Done()) return;  // Left for the next start.
      if (k.current && !k.current()) break;
      auto r = shared->events.take(d, ctx, i);
      // Cut short: delivered again at the next start. One that every hook had whole counts as
      // delivered, also when the stop came as it ended.
      auto sent = [&k, &lane, i] {
        if (k.progress) k.progress(lane, i + 1);
      };
      if (!deliver(d, ctx, lane.kind, lane.id, r->protected_ref, r->ev, r->repo, sent)) return;
    }
    shared->laneEnded();
  };
  e.dropped = [&d, shared](Dropped why, const std::vector<Lane>& lanes) {
    const batch& b = shared->events;
    if (why == Dropped::kShutdown) {
      if (d.Log)
        d.Log->Info(
            "webhook events kept for the next start",
            {{"repo", b.source().repo.FullPath()}, {"count", static_cast<std::int64_t>(b.size())}});
      return;
    }
    if (b.size() > 0) logDropped(d, why, b.source().repo, b.raised(0), b.size());
    for (std::size_t i = 0; i < b.size(); ++i) recordDroppedRows(d, why, lanes, b.raised(i));
    for (std::size_t l = 0; l < lanes.size(); ++l) shared->laneEnded();
  };
  q.Push(std::move(e));
}

}  // namespace wendrix::webhook
