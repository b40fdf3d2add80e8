// Dispatch: the one road of every event to the webhook receivers. It completes the event from its
// repository, has it enriched, decides whether protected secrets may be used, and delivers it to
// the hooks of the repository and of its owning group; a failed pipeline also goes to the
// failure mail. Enqueue does that work up to the deliveries on the caller's task and leaves the
// deliveries to the delivery queue (webhook/queue.h), so the caller never waits for a receiver;
// Dispatch delivers before it returns. There is no retry and no signature; the hooks of one
// event are served side by side (at most 8 requests at once). Every hook that takes the event
// or fails on it gets one delivery-log row, and so does every hook that an event dropped by the
// queue never reached. What belongs to the web layer (the backup notice, enrichment, the
// secrets of a scope, the failure mail) comes in as callbacks. Uses webhook's templates, ssrf,
// http, store, access and ci.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/client.h"
#include "ssrf/ssrf.h"
#include "store/kinds.h"
#include "store/repos.h"
#include "webhook/event.h"
#include "webhook/queue.h"
#include "webhook/template.h"

namespace wendrix::store {
class Store;
}

namespace wendrix::webhook {

struct Dispatcher {
  store::Store* Store = nullptr;
  std::string BaseURL;          // The site's base URL; trailing "/" are ignored.
  base::Logger* Log = nullptr;  // May be absent.
  // The plain values of the secrets a hook of the scope may name, for the event's repository:
  // protected ones only when protected_ref is set; for the "repo" scope of a group's repository
  // the group's too, overridden by the repository's own. A failure skips the scope. Absent:
  // no secrets at all (templates that name one fail).
  std::function<Result<Secrets>(const base::Context& ctx, store::ScopeKind kind,
                                std::int64_t scope_id, bool protected_ref, const store::Repo& repo)>
      HookSecrets;
  // Tells the backup servers that data changed; called for every event. May be absent.
  std::function<void()> BackupChanged;
  // Fills the event from the repository, pipeline and git (may be absent: the event is sent as
  // completed). The context ends after 60 s, so a hung git cannot hold the event's raiser.
  std::function<Event(const base::Context& ctx, const store::Repo& repo, Event ev)> Enrich;
  // Receives a "pipeline_failure" after its delivery, enriched. May be absent.
  std::function<void(const store::Repo& repo, const Event& ev)> FailureMail;
  // The guarded client of one scope's deliveries; absent: ssrf::NewClient.
  std::function<http::Client()> NewClient;
};

// Completes the event (project, absolute URL, group), enriches it and delivers it to the
// hooks of the repository and of its group together; nothing fails back to the caller. An
// event that no active hook of either scope and no failure mail would receive ends before its
// enrichment. A failed pipeline goes to the failure mail once its deliveries ended.
void Dispatch(const Dispatcher& d, std::int64_t repo_id, Event ev);

// As Dispatch up to the deliveries, which go to the queue, one lane for each scope with a hook
// switched on; returns without waiting for them. A failed pipeline goes to the failure mail at
// once. An event the queue drops leaves a row "dropped: ..." for each hook that would have had
// one, and a log line. The dispatcher outlives the queue's work.
void Enqueue(const Dispatcher& d, Queue& q, std::int64_t repo_id, Event ev);

// As Enqueue for the events of one repository raised together (a push's events over its refs),
// none of which goes to the failure mail: one entry of the queue carries them all, however
// many there are, and each lane delivers them in the order given. Each event is completed and
// enriched only when its turn to be delivered comes (once for both lanes), so the batch holds
// them as raised until then. A batch the queue drops leaves the rows of each of its events and
// one log line.
void EnqueueAll(const Dispatcher& d, Queue& q, std::int64_t repo_id, std::vector<Event> events);

// What keeps a batch of EnqueueKept beyond this process: its raiser's record of it.
struct Keeper {
  // How many of the batch's events each lane delivered before: a batch taken up again after a
  // stop goes on from there.
  std::map<Lane, std::size_t> delivered;
  // Whether the batch is still for the repository it was raised in; asked before each event.
  // Absent: always.
  std::function<bool()> current;
  // After each event a lane delivered whole: how many of the batch's it has delivered now.
  std::function<void(const Lane& lane, std::size_t delivered)> progress;
  // Once no lane has anything more to do (each delivered all, or the batch was dropped by a
  // full queue or is no longer current): the record may go. Not called for a batch that a
  // stop left undelivered, which the record keeps for the next start.
  std::function<void()> finished;
};

// As EnqueueAll for a batch its raiser keeps (a push's events in the push queue's journal): a
// stop that leaves it undelivered, or cuts an event short, writes no rows and logs one line of
// what was left for the next start, where the raiser queues it again with what each lane had
// delivered. An event cut short by a stop is delivered again then; every other one once.
void EnqueueKept(const Dispatcher& d, Queue& q, std::int64_t repo_id, std::vector<Event> events,
                 Keeper keeper);

// Delivers the event to the active hooks of one scope, side by side, with one row each for
// those that took it or failed on it; returns once every delivery ended. The requests run under
// ctx: once it has ended no further one starts, and the hooks cut short or never tried get the
// row of a shutdown. Answers whether every hook had its request whole (none cut short or left
// untried); when it had, sent (if given) is called before the rows are written, so a raiser that
// records its progress there sends nothing twice after a kill while the rows wait.
bool deliver(const Dispatcher& d, const base::Context& ctx, store::ScopeKind kind,
             std::int64_t scope_id, bool protected_ref, const Event& ev, const store::Repo& repo,
             const std::function<void()>& sent = {});

// A webhook URL parsed; any fault is "err.whURL", so the URL's text never reaches an error.
Result<ssrf::URL> urlParse(std::string_view text);

}  // namespace wendrix::webhook
