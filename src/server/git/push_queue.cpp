// The queue of the work after ref changes, and its journal: one file "<seq>.push" per queued
// change (its repository with the time it was made, which tells it from a later repository of
// the same id, its pusher and its ref updates, one "old new ref" line each, "0" for none; the
// first line's version says where its push events go: at its start, or in an entry an older
// build wrote, with the default branch's step and at the end);
// beside it "<seq>.done", the next step and how much of it is done, overwritten in place after
// every step, and "<seq>.merged", the merged source branches its steps found, one
// "user head branch" line each. The push events a change hands on wait in
// "<seq>-<from>.events" (the repository, the actor and one "before after ref" line each) until
// every webhook lane delivered them; "<seq>-<from>.sent" says how far each lane got. A batch
// goes to the webhooks once "<seq>.done" says its step handed it on. The entry or batch goes
// before the files beside it; a start clears those it finds without theirs.
// A change's record is there before any of its refs moves: a server change's "<seq>.intent"
// (the entry's header and the updates it is about to make, in the order it told them), a push's
// "<seq>.landing" folder (its "head", the entry's header, and the updates its hooks wrote:
// "updates" before git moves a ref, "landed" after). Once the change is queued, "<seq>.push"
// takes its place. A start processes a record left without its entry as the change of the refs
// it moved (a ref now where the record says it went, or where a later change of the same ref
// took it from), and drops one that moved none.
#include "server/git/push_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/log_hold.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/push_record.h"
#include "gitrepo/read.h"
#include "server/core/push.h"
#include "server/git/afterpush.h"
#include "server/git/first_branch.h"
#include "server/webhooks/hook_events.h"
#include "server/webhooks/webhooks_area.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"
#include "webhook/dispatch.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kMagicOld = "wendrix-push 1";  // Without the repository's time.
// Push events with the default branch's step and at the end.
constexpr std::string_view kMagicEventsLate = "wendrix-push 2";
constexpr std::string_view kMagic = "wendrix-push 3";
constexpr std::string_view kEventsMagic = "wendrix-events 1";
constexpr std::string_view kPushExt = ".push";
constexpr std::string_view kDoneExt = ".done";
constexpr std::string_view kMergedExt = ".merged";
constexpr std::string_view kEventsExt = ".events";
constexpr std::string_view kSentExt = ".sent";
constexpr std::string_view kIntentExt = ".intent";
constexpr std::string_view kLandingExt = ".landing";
constexpr std::string_view kHeadName = "head";

// A test stops the process at a named point of a change's road (WENDRIX_CRASH_AT), as a kill
// there would: "intent" once a server change's record is written and before its refs move,
// "moved" once a change's refs moved and before its entry is written, "queued" once the entry
// is written. Unset in every real run.
void crashPoint(std::string_view step) {
  static const char* const at = std::getenv("WENDRIX_CRASH_AT");
  if (at != nullptr && step == at) ::_exit(137);
}

// What a server change on this task told it is about to move, by queue and repository, until
// it is queued or resolved (PushQueue::Intend).
struct toldIntent {
  std::uint64_t seq = 0;
  store::Repo repo;
  std::vector<access::RefUpdate> updates;
};
thread_local std::map<std::pair<const void*, std::int64_t>, toldIntent> intentsHere;
// The journal number of the push record this task made, by queue and repository, until the
// push is queued or ends (PushQueue::Record).
thread_local std::map<std::pair<const void*, std::int64_t>, std::uint64_t> recordsHere;

// Set on the queue's workers: a change made inside another's processing only queues.
thread_local bool onWorker = false;

// The mark of the push this transport's task is landing (Landing), which its Push ends once the
// push is queued; the transport lands and queues a push on one task.
struct landingMark {
  std::function<void()> end;
  std::int64_t repo_id = 0;
  std::atomic<bool> over{false};
  void End() {
    if (!over.exchange(true)) end();
  }
  ~landingMark() { End(); }
};
thread_local std::weak_ptr<landingMark> landingHere;
// The same for a change of the server's own (Own), which its Change ends.
thread_local std::weak_ptr<landingMark> owningHere;

// Lowers a count of a repository's map, dropping it at zero.
void lower(std::map<std::int64_t, std::size_t>& counts, std::int64_t repo_id) {
  auto it = counts.find(repo_id);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The journal's number of a "<seq>.push" file name; none for any other name.
std::optional<std::uint64_t> seqOf(std::string_view name) {
  if (!name.ends_with(kPushExt)) return std::nullopt;
  return parseNumber(name.substr(0, name.size() - kPushExt.size()));
}

// The change's number of a "<seq>-<from><ext>" file name; none for any other name.
std::optional<std::uint64_t> batchSeqOf(std::string_view name, std::string_view ext) {
  if (!name.ends_with(ext)) return std::nullopt;
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto from = parseNumber(name.substr(dash + 1, name.size() - ext.size() - dash - 1));
  if (!from) return std::nullopt;
  return parseNumber(name.substr(0, dash));
}

std::optional<std::uint64_t> eventsSeqOf(std::string_view name) {
  return batchSeqOf(name, kEventsExt);
}

// The journal's number of a "<seq>.intent" file or "<seq>.landing" folder name.
std::optional<std::uint64_t> recordSeqOf(std::string_view name) {
  for (std::string_view ext : {kIntentExt, kLandingExt})
    if (name.ends_with(ext)) return parseNumber(name.substr(0, name.size() - ext.size()));
  return std::nullopt;
}

// An id as the journal or a hook writes it: "0" or all zeros for none.
std::string idOf(const std::string& id) {
  return id == "0" || gitrepo::allZero(id) ? std::string() : id;
}

std::string number(std::uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(n));
  return text;
}

// The field "key <number>" of a line.
std::optional<std::uint64_t> field(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
    return std::nullopt;
  return parseNumber(line.substr(key.size() + 1));
}

std::int64_t madeAt(const store::Repo& repo) { return base::Unix(repo.CreatedAt); }

std::string headText(const store::Repo& repo, const store::User& pusher) {
  return std::string(kMagic) + "\nrepo " + std::to_string(repo.ID) + "\nuser " +
         std::to_string(pusher.ID) + "\nsince " + std::to_string(madeAt(repo)) + "\n";
}

std::string journalText(const store::Repo& repo, const store::User& pusher,
                        const gitrepo::RefChanges& changes) {
  std::string text = headText(repo, pusher);
  auto line = [&](const std::string& ref, const std::string& old_id, const std::string& new_id) {
    text +=
        (old_id.empty() ? "0" : old_id) + " " + (new_id.empty() ? "0" : new_id) + " " + ref + "\n";
  };
  for (const auto& [ref, old_id] : changes.before) {
    auto now = changes.after.find(ref);
    line(ref, old_id, now == changes.after.end() ? "" : now->second);
  }
  for (const auto& [ref, new_id] : changes.after)
    if (!changes.before.contains(ref)) line(ref, "", new_id);
  return text;
}

struct journalEntry {
  std::int64_t repo_id = 0, user_id = 0;
  std::optional<std::int64_t> since;  // The repository's time; none in an older entry.
  bool events_first = true;           // Its push events go at its start.
  gitrepo::RefChanges changes;
  std::vector<access::RefUpdate> updates;  // As written, in order (an intent's may repeat a ref).
};

Result<journalEntry> parseJournal(const std::string& text) {
  std::istringstream in(text);
  std::string magic, repo_line, user_line, since_line;
  std::getline(in, magic);
  std::getline(in, repo_line);
  std::getline(in, user_line);
  const bool timed = magic == kMagic || magic == kMagicEventsLate;
  if (timed) std::getline(in, since_line);
  auto repo = field(repo_line, "repo");
  auto user = field(user_line, "user");
  auto since = field(since_line, "since");
  if ((!timed && magic != kMagicOld) || !repo || !user || (timed && !since))
    return Fail(Error("not a push journal entry"));
  journalEntry e;
  e.events_first = magic == kMagic;
  e.repo_id = static_cast<std::int64_t>(*repo);
  e.user_id = static_cast<std::int64_t>(*user);
  if (since) e.since = static_cast<std::int64_t>(*since);
  for (access::RefUpdate& u : TRY(gitrepo::ReadUpdates(in))) {
    u.old_id = idOf(u.old_id);
    u.new_id = idOf(u.new_id);
    e.changes.Add(u.ref, u.old_id, u.new_id);
    e.updates.push_back(std::move(u));
  }
  return e;
}

// What a change whose record was left without its entry moved: each ref the record names that
// is now where the record says the change took it, or where a later change of the same ref
// (later: the (ref, old id) pairs of the repository's other records and entries) took it from;
// from the id it had before the change's first update of it. A ref still where it was, or
// somewhere else, moved by another change or not at all, is no part of it.
gitrepo::RefChanges movedRefs(Server& srv, const store::Repo& repo,
                              const std::vector<access::RefUpdate>& updates,
                              const std::set<std::pair<std::string, std::string>>& later) {
  gitrepo::RefChanges moved;
  auto dir = repoDir(srv, repo);
  if (!dir) return moved;
  std::map<std::string, std::string> first;        // The id before, by ref.
  std::map<std::string, std::set<std::string>> to;  // The ids it was to get.
  for (const access::RefUpdate& u : updates) {
    first.try_emplace(u.ref, u.old_id);
    to[u.ref].insert(u.new_id);
  }
  const base::Context bg = base::Context::Background();
  for (const auto& [ref, old_id] : first) {
    auto now = gitrepo::RefID(bg, srv.Git, *dir, ref);
    if (!now) continue;
    const std::string current = idOf(*now);
    if (current == old_id) continue;
    if (to[ref].contains(current)) {
      moved.Add(ref, old_id, current);
      continue;
    }
    for (const std::string& id : to[ref]) {
      if (!later.contains({ref, id})) continue;
      moved.Add(ref, old_id, id);
      break;
    }
  }
  return moved;
}

std::size_t refCount(const gitrepo::RefChanges& c) {
  std::size_t n = c.before.size();
  for (const auto& [ref, id] : c.after)
    if (!c.before.contains(ref)) ++n;
  return n;
}

// The steps done and the effects of the next one: "<done> <mark>", or "<done>" alone.
std::pair<std::size_t, int> parseDone(std::string_view text) {
  const std::vector<std::string> words = base::Fields(std::string(text));
  if (words.empty()) return {0, 0};
  const std::size_t done = parseNumber(words[0]).value_or(0);
  const int mark = words.size() > 1 ? static_cast<int>(parseNumber(words[1]).value_or(0)) : 0;
  return {done, mark};
}

// A file written whole by a rename, without waiting for the disk: it outlives a killed
// process, which is what it is kept for.
Status writeQuick(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::SysError("open", tmp, errno));
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int cause = n != static_cast<ssize_t>(text.size()) ? err : errno;
    ::unlink(tmp.c_str());
    return Fail(base::SysError("write", path, cause));
  }
  return {};
}

// Whether the stored repository is the one a change or its events were for: the same id
// made at the same time.
bool sameRepo(const store::Repo& now, std::int64_t since) { return madeAt(now) == since; }

// The record of a kept batch of push events, shared by its delivery's lanes.
struct outbox {
  std::string events, sent;  // The two files.
  base::Logger* log = nullptr;
  std::mutex mu;
  std::map<webhook::Lane, std::size_t> delivered;  // Guarded by mu.
};

const char* laneKind(store::ScopeKind k) {
  return k == store::ScopeKind::kGroup ? "group" : "repo";
}

}  // namespace

// The journal's side of a change's processing: its events go to the outbox, its progress to
// "<seq>.done" after every step, its merged source branches to "<seq>.merged".
class PushQueue::sink : public PushSink {
 public:
  // Nothing more is written once cut is set: the change was dropped with its files.
  sink(PushQueue& q, std::uint64_t seq, store::User pusher, std::shared_ptr<std::atomic<bool>> cut)
      : q_(q), seq_(seq), pusher_(std::move(pusher)), cut_(std::move(cut)) {}
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

  // The batch is journaled here and sent once Reached recorded that it was handed on: a kill
  // before that leaves it to the next start, a kill after it to the journaled batch alone.
  void Events(Server& srv, const store::Repo& repo, std::size_t from,
              std::vector<webhook::Event> events) override {
    (void)srv;
    if (cut_->load()) return;
    kept_ = q_.keepEvents(seq_, from, repo, pusher_, std::move(events));
  }

  void Reached(std::size_t next, int mark) override {
    record(next, mark);
    if (kept_) q_.send(*std::exchange(kept_, std::nullopt));
  }

  void Merged(Server& srv, mergedSource m) override {
    if (cut_->load()) return;
    const std::string line =
        std::to_string(m.user.ID) + " " + (m.head.empty() ? "0" : m.head) + " " + m.name + "\n";
    const std::string path = q_.file(seq_, kMergedExt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      if (srv.Log)
        srv.Log->Error("push queue", {base::ErrAttr(base::SysError("write", path, errno))});
    }
    if (fd >= 0) ::close(fd);
    merged_.push_back(std::move(m));
  }

  std::vector<mergedSource> TakeMerged(Server& srv) override {
    (void)srv;
    return std::exchange(merged_, {});
  }

  // Their lines are in the file already.
  void KeepMerged(Server& srv, std::vector<mergedSource> left) override {
    (void)srv;
    merged_ = std::move(left);
  }

  ~sink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The merged source branches the steps before this process found.
  void Load(Server& srv, const store::Repo& repo) {
    auto text = base::ReadFile(q_.file(seq_, kMergedExt));
    if (!text || !srv.Store) return;
    const base::Context bg = base::Context::Background();
    for (const std::string& line : base::Split(*text, "\n")) {
      const std::vector<std::string> words = base::Fields(line);
      if (words.size() != 3) continue;
      auto id = parseNumber(words[0]);
      if (!id) continue;
      auto user = store::UserByID(*srv.Store, bg, static_cast<std::int64_t>(*id));
      if (!user) continue;
      auto role = store::EffectiveRole(*srv.Store, bg, user->ID, repo.ID);
      if (!role) continue;
      merged_.push_back(mergedSource{*user, *role, words[2], words[1] == "0" ? "" : words[1]});
    }
  }

 private:
  void record(std::size_t next, int mark) {
    if (cut_->load()) return;
    // One write of the same length in place: a killed process leaves the old text or the new.
    if (fd_ < 0)
      fd_ = ::open(q_.file(seq_, kDoneExt).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%020llu %03d\n",
                                static_cast<unsigned long long>(next), mark);
    if (::pwrite(fd_, text, static_cast<std::size_t>(n), 0) != n && q_.srv_.Log)
      q_.srv_.Log->Error("push queue", {base::ErrAttr(base::SysError("write", "done", errno))});
  }

  PushQueue& q_;
  std::uint64_t seq_;
  store::User pusher_;
  std::shared_ptr<std::atomic<bool>> cut_;
  int fd_ = -1;
  std::vector<mergedSource> merged_;
  std::optional<keptEvents> kept_;  // Journaled, to send once recorded as handed on.
};

PushQueue::PushQueue(Server& srv, Options opts) : srv_(srv), opts_(std::move(opts)) {
  if (opts_.workers == 0) opts_.workers = 1;
  if (opts_.turn == 0) opts_.turn = 1;
  if (opts_.user_backlog == 0) opts_.user_backlog = 1;
  if (opts_.journal.empty()) return;
  if (auto made = base::MakeDirs(opts_.journal, 0700); !made && srv_.Log)
    srv_.Log->Error("push queue", {base::ErrAttr(made.error())});
  // New changes come after whatever a previous process left, and take numbers of their own.
  std::uint64_t largest = 0;
  std::size_t resumed = 0;
  if (auto names = base::ListDir(opts_.journal)) {
    const std::set<std::string> present(names->begin(), names->end());
    for (const std::string& name : *names) {
      // The temporary file of a whole write a kill cut off: the file it was for was never
      // written (the step that wrote it runs again), and nothing ever reads it.
      if ((name.starts_with('.') && name.find(".tmp-") != std::string::npos) ||
          name.ends_with(".tmp")) {
        (void)base::RemoveAll(base::JoinPath(opts_.journal, name));
        continue;
      }
      std::optional<std::uint64_t> seq = seqOf(name);
      if (seq) {
        resume_.insert(name);
        ++resumed;
      } else if ((seq = recordSeqOf(name))) {
        // A change's record from before its entry: Start settles it.
        unsettled_.insert(name);
        ++resumed;
      } else {
        seq = eventsSeqOf(name);
      }
      if (!seq) {
        // A change's progress or merged branches without its entry, or a batch's progress
        // without its batch, as a kill while their files went or a deletion during a step
        // leaves them: nothing is left to do with them, and no later change may read them.
        std::optional<std::uint64_t> of;
        std::string owner;
        for (std::string_view ext : {kDoneExt, kMergedExt}) {
          if (!name.ends_with(ext)) continue;
          of = parseNumber(std::string_view(name).substr(0, name.size() - ext.size()));
          if (of) owner = number(*of) + std::string(kPushExt);
        }
        if (auto batch = batchSeqOf(name, kSentExt)) {
          of = batch;
          owner = name.substr(0, name.size() - kSentExt.size()) + std::string(kEventsExt);
        }
        if (!of) continue;
        if (!present.contains(owner)) (void)base::RemoveAll(base::JoinPath(opts_.journal, name));
        seq = of;
      }
      taken_.insert(*seq);
      largest = std::max(largest, *seq);
    }
  }
  next_seq_ = largest == std::numeric_limits<std::uint64_t>::max() ? 1 : largest + 1;
  // The changes taken up at the start come first, in the order their numbers give.
  order_ = resumed + 1;
}

PushQueue::~PushQueue() { Stop(); }

std::string PushQueue::file(std::uint64_t seq, std::string_view ext) const {
  return base::JoinPath(opts_.journal, number(seq) + std::string(ext));
}

void PushQueue::forget(std::uint64_t seq) {
  if (opts_.journal.empty()) return;
  // The entry first: a kill between these leaves files of no entry, which the next start
  // clears, not an entry that would be processed again from its first step.
  // A change's record before its entry: with its entry gone, a record would be a change never
  // queued. A push's record folder is its transport's, which may still hold it (waiting for the
  // pusher's earlier pushes) when the processing ends: a kill then would leave a push that
  // landed, without its entry, to be processed again.
  (void)base::RemoveAll(file(seq, kIntentExt));
  (void)base::RemoveAll(file(seq, kLandingExt));
  (void)base::RemoveAll(file(seq, kPushExt));
  (void)base::RemoveAll(file(seq, kDoneExt));
  (void)base::RemoveAll(file(seq, kMergedExt));
}

std::uint64_t PushQueue::nextSeq() {
  while (next_seq_ == 0 || taken_.contains(next_seq_)) ++next_seq_;
  taken_.insert(next_seq_);
  return next_seq_++;
}

std::optional<PushQueue::keptEvents> PushQueue::keepEvents(std::uint64_t seq, std::size_t from,
                                                           const store::Repo& repo,
                                                           const store::User& pusher,
                                                           std::vector<webhook::Event> events) {
  if (events.empty()) return std::nullopt;
  if (opts_.journal.empty()) {
    dispatchPushEvents(srv_, repo.ID, std::move(events));
    return std::nullopt;
  }
  const std::string name = number(seq) + "-" + number(from);
  const std::string path = base::JoinPath(opts_.journal, name + std::string(kEventsExt));
  // A step run again after a kill hands on what it handed before: that batch is on its way.
  if (base::Exists(path)) return std::nullopt;
  std::string text = std::string(kEventsMagic) + "\nrepo " + std::to_string(repo.ID) + "\nsince " +
                     std::to_string(madeAt(repo)) + "\nactor " + pusher.Username + "\n";
  for (const webhook::Event& ev : events)
    text += (ev.Before.empty() ? "0" : ev.Before) + " " + (ev.After.empty() ? "0" : ev.After) +
            " " + ev.Ref + "\n";
  if (auto wrote = base::WriteFileAtomic(path, text, 0600); !wrote) {
    if (srv_.Log)
      srv_.Log->Error("push queue: push events kept in memory only",
                      {base::ErrAttr(wrote.error()), {"repo", repo.FullPath()}});
    dispatchPushEvents(srv_, repo.ID, std::move(events));
    return std::nullopt;
  }
  return keptEvents{name, repo.ID, madeAt(repo), std::move(events), {}};
}

void PushQueue::send(keptEvents batch) {
  const std::string& name = batch.name;
  const std::int64_t repo_id = batch.repo_id, since = batch.since;
  std::vector<webhook::Event>& events = batch.events;
  std::map<webhook::Lane, std::size_t>& delivered = batch.delivered;
  auto box = std::make_shared<outbox>();
  box->events = base::JoinPath(opts_.journal, name + std::string(kEventsExt));
  box->sent = base::JoinPath(opts_.journal, name + std::string(kSentExt));
  box->log = srv_.Log;
  box->delivered = delivered;
  webhook::Keeper k;
  k.delivered = std::move(delivered);
  store::Store* db = srv_.Store;
  k.current = [db, repo_id, since] {
    if (!db) return true;
    auto now = store::RepoByID(*db, base::Context::Background(), repo_id);
    if (!now) return !now.error().Is(store::ErrNotFound);
    return sameRepo(*now, since);
  };
  k.progress = [box](const webhook::Lane& lane, std::size_t n) {
    std::lock_guard lock(box->mu);
    box->delivered[lane] = n;
    std::string text;
    for (const auto& [l, count] : box->delivered)
      text += std::string(laneKind(l.kind)) + " " + std::to_string(l.id) + " " +
              std::to_string(count) + "\n";
    if (auto wrote = writeQuick(box->sent, text); !wrote && box->log)
      box->log->Error("push queue", {base::ErrAttr(wrote.error())});
  };
  k.finished = [box] {
    std::lock_guard lock(box->mu);
    // The batch first: a kill between the two leaves a record of progress of no batch, which
    // the next start clears, not a batch that would go to every lane again.
    (void)base::RemoveAll(box->events);
    (void)base::RemoveAll(box->sent);
  };
  dispatchKeptPushEvents(srv_, repo_id, std::move(events), std::move(k));
}

void PushQueue::resumeEvents() {
  auto names = base::ListDir(opts_.journal);
  if (!names) return;
  std::vector<std::string> batches;
  for (const std::string& name : *names)
    if (eventsSeqOf(name)) batches.push_back(name);
  std::sort(batches.begin(), batches.end());
  const base::Context bg = base::Context::Background();
  for (const std::string& file_name : batches) {
    const std::string name = file_name.substr(0, file_name.size() - kEventsExt.size());
    const std::string path = base::JoinPath(opts_.journal, file_name);
    auto drop = [&](const Error& why) {
      if (srv_.Log)
        srv_.Log->Warn("push queue: push events dropped", {base::ErrAttr(why), {"entry", name}});
      (void)base::RemoveAll(base::JoinPath(opts_.journal, name + std::string(kSentExt)));
      (void)base::RemoveAll(path);
    };
    auto text = base::ReadFile(path);
    if (!text) {
      drop(text.error());
      continue;
    }
    std::istringstream in(*text);
    std::string magic, repo_line, since_line, actor_line;
    std::getline(in, magic);
    std::getline(in, repo_line);
    std::getline(in, since_line);
    std::getline(in, actor_line);
    auto repo_id = field(repo_line, "repo");
    auto since = field(since_line, "since");
    if (magic != kEventsMagic || !repo_id || !since || !actor_line.starts_with("actor ")) {
      drop(Error("not a push events entry"));
      continue;
    }
    auto repo = srv_.Store ? store::RepoByID(*srv_.Store, bg, static_cast<std::int64_t>(*repo_id))
                           : Result<store::Repo>(Fail(Error("no store")));
    if (!repo) {
      drop(repo.error());
      continue;
    }
    if (!sameRepo(*repo, static_cast<std::int64_t>(*since))) {
      drop(Error("the repository of that id is another one now"));
      continue;
    }
    const std::string actor = actor_line.substr(6);
    std::vector<webhook::Event> events;
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string> words = base::Fields(line);
      if (words.size() != 3) continue;
      events.push_back(pushEvent(srv_, actor, words[2], words[0] == "0" ? "" : words[0],
                                 words[1] == "0" ? "" : words[1], *repo));
    }
    std::map<webhook::Lane, std::size_t> delivered;
    if (auto sent = base::ReadFile(base::JoinPath(opts_.journal, name + std::string(kSentExt)))) {
      for (const std::string& l : base::Split(*sent, "\n")) {
        const std::vector<std::string> words = base::Fields(l);
        if (words.size() != 3) continue;
        auto id = parseNumber(words[1]);
        auto count = parseNumber(words[2]);
        if (!id || !count) continue;
        webhook::Lane lane{words[0] == "group" ? store::ScopeKind::kGroup : store::ScopeKind::kRepo,
                           static_cast<std::int64_t>(*id)};
        delivered[lane] = *count;
      }
    }
    send({name, repo->ID, static_cast<std::int64_t>(*since), std::move(events),
          std::move(delivered)});
  }
}

void PushQueue::schedule(std::int64_t repo_id) {
  auto l = lanes_.find(repo_id);
  if (l == lanes_.end() || l->second.busy || l->second.items.empty()) return;
  if (!l->second.items.begin()->second.ready) return;
  if (std::find(ready_.begin(), ready_.end(), repo_id) != ready_.end()) return;
  ready_.push_back(repo_id);
  cv_.notify_one();
}

void PushQueue::finish(const item& it) {
  auto b = backlog_.find(it.pusher.ID);
  if (b == backlog_.end()) return;
  b->second -= std::min(b->second, it.owed);
  if (b->second == 0) backlog_.erase(b);
}

void PushQueue::drop(lane& l, std::string_view why, const store::Repo& repo) {
  std::int64_t pushes = 0, refs = 0;
  for (auto it = l.items.begin(); it != l.items.end();) {
    item& x = it->second;
    ++pushes;
    refs += static_cast<std::int64_t>(x.owed);
    forget(x.seq);
    finish(x);
    x.owed = 0;
    if (l.busy && it == l.items.begin()) {
      x.cut->store(true);  // Its worker ends it after the step it is on.
      ++it;
      continue;
    }
    it = l.items.erase(it);
  }
  if (pushes > 0 && srv_.Log)
    srv_.Log->Warn("push queue: after-push work dropped", {{"reason", std::string(why)},
                                                           {"repo", repo.FullPath()},
                                                           {"count", pushes},
                                                           {"refs", refs}});
  settled_.notify_all();
}

void PushQueue::Start() {
  std::vector<item> resumed;
  if (!opts_.journal.empty() && srv_.Store) {
    const base::Context bg = base::Context::Background();
    std::vector<std::pair<std::uint64_t, std::string>> entries, records;
    {
      std::lock_guard lock(mu_);
      for (const std::string& name : resume_) entries.emplace_back(*seqOf(name), name);
      for (const std::string& name : unsettled_) records.emplace_back(*recordSeqOf(name), name);
      resume_.clear();
      unsettled_.clear();
    }
    // The changes cut off between their record and their entry, before the rest.
    settle(std::move(records), entries);
    std::sort(entries.begin(), entries.end());
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> gone;  // Changes, refs.
    for (const auto& [seq, name] : entries) {
      auto drop = [&](const Error& why) {
        if (srv_.Log)
          srv_.Log->Warn("push queue: after-push work dropped",
                         {base::ErrAttr(why), {"entry", name}});
        forget(seq);
      };
      auto text = base::ReadFile(file(seq, kPushExt));
      if (!text) {
        drop(text.error());
        continue;
      }
      auto entry = parseJournal(*text);
      if (!entry) {
        drop(entry.error());
        continue;
      }
      auto repo = store::RepoByID(*srv_.Store, bg, entry->repo_id);
      if (!repo || (entry->since && !sameRepo(*repo, *entry->since))) {
        // Gone: one line for all of the repository's work, below.
        gone[entry->repo_id].first += 1;
        gone[entry->repo_id].second += static_cast<std::int64_t>(refCount(entry->changes));
        forget(seq);
        continue;
      }
      auto user = store::UserByID(*srv_.Store, bg, entry->user_id);
      if (!user) {
        drop(user.error());
        continue;
      }
      item it;
      it.seq = seq;
      it.repo = std::move(*repo);
      it.pusher = std::move(*user);
      it.journaled = true;
      it.events_first = entry->events_first;
      it.ready = true;
      it.owed = refCount(entry->changes);
      it.held = std::move(entry->changes);
      if (auto done = base::ReadFile(file(seq, kDoneExt)))
        std::tie(it.done, it.mark) = parseDone(*done);
      resumed.push_back(std::move(it));
    }
    for (const auto& [repo_id, n] : gone)
      if (srv_.Log)
        srv_.Log->Warn("push queue: after-push work dropped",
                       {{"reason", "the repository is gone or another one now"},
                        {"repo_id", repo_id},
                        {"count", n.first},
                        {"refs", n.second}});
    if (!resumed.empty() && srv_.Log)
      srv_.Log->Info("push queue: resuming after-push work",
                     {{"count", static_cast<std::int64_t>(resumed.size())}});
    // The events of changes processed before go before those of the changes resumed.
    resumeEvents();
  }
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  std::uint64_t key = 1;
  for (item& it : resumed) {
    const std::int64_t repo_id = it.repo.ID;
    backlog_[it.pusher.ID] += it.owed;
    lanes_[repo_id].items.emplace(key++, std::move(it));
  }
  started_ = true;
  for (const auto& [repo_id, l] : lanes_) schedule(repo_id);
  for (std::size_t i = 0; i < opts_.workers; ++i) workers_.emplace_back([this] { work(); });
  cv_.notify_all();
}

std::uint64_t PushQueue::queue(const store::Repo& pushed_to, const store::User& pusher,
                               const gitrepo::RefChanges& changes, bool& kept) {
  kept = true;
  store::Repo repo = timed(pushed_to);
  // The number of the change's record, when this task made one: its entry takes the record's
  // place.
  const auto here = std::make_pair(static_cast<const void*>(this), repo.ID);
  std::optional<std::uint64_t> recorded;
  bool told = false;
  if (auto t = intentsHere.find(here); t != intentsHere.end()) {
    recorded = t->second.seq;
    told = true;
    intentsHere.erase(t);
  } else if (auto r = recordsHere.find(here); r != recordsHere.end()) {
    recorded = r->second;
    recordsHere.erase(r);
  }
  crashPoint("moved");
  // Its place in the repository's order is where it landed, before anything else is done.
  std::uint64_t key = 0, seq = 0;
  {
    std::lock_guard lock(mu_);
    key = order_++;
    seq = recorded ? *recorded : nextSeq();
    item placeholder;
    placeholder.seq = seq;
    placeholder.repo = repo;
    placeholder.pusher = pusher;
    lanes_[repo.ID].items.emplace(key, std::move(placeholder));
  }
  // What the pusher reads next must be what was pushed.
  repo = refsMovedNow(srv_, repo, changes.before, changes.after);
  bool journaled = false;
  if (!opts_.journal.empty()) {
    auto wrote =
        base::WriteFileAtomic(file(seq, kPushExt), journalText(repo, pusher, changes), 0600);
    journaled = wrote.has_value();
    if (!wrote && srv_.Log)
      srv_.Log->Error("push queue: kept in memory only",
                      {base::ErrAttr(wrote.error()), {"repo", repo.FullPath()}});
    // The entry holds the change now (or memory does, when it could not be written).
    if (told) (void)base::RemoveAll(file(seq, kIntentExt));
    if (journaled) crashPoint("queued");
  }
  std::lock_guard lock(mu_);
  lane& l = lanes_[repo.ID];
  auto it = l.items.find(key);
  if (stopping_ || it == l.items.end()) {
    // Stopped meanwhile, or the repository was deleted (which removed the entry).
    if (it != l.items.end()) l.items.erase(it);
    if (l.items.empty() && !l.busy) lanes_.erase(repo.ID);
    if (stopping_ && !journaled && srv_.Log)
      srv_.Log->Warn(
          "push queue: after-push work dropped at shutdown",
          {{"repo", repo.FullPath()}, {"refs", static_cast<std::int64_t>(refCount(changes))}});
    if (!journaled || it == l.items.end()) forget(seq);
    kept = false;
    settled_.notify_all();
    return key;
  }
  item& x = it->second;
  x.repo = repo;
  x.journaled = journaled;
  if (!journaled) x.held = changes;
  x.done = 1;  // The step above.
  x.owed = refCount(changes);
  x.ready = true;
  backlog_[pusher.ID] += x.owed;
  if (started_) schedule(repo.ID);
  settled_.notify_all();
  return key;
}

store::Repo PushQueue::timed(const store::Repo& pushed_to) {
  store::Repo repo = pushed_to;
  // A change is told from a later repository of the same id by the repository's time.
  if (base::IsZero(repo.CreatedAt) && srv_.Store) {
    if (auto row = store::RepoByID(*srv_.Store, base::Context::Background(), repo.ID))
      repo.CreatedAt = row->CreatedAt;
  }
  return repo;
}

Result<gitrepo::PushRecord> PushQueue::Record(const store::Repo& pushed_to,
                                              const store::User& pusher) {
  if (opts_.journal.empty()) return gitrepo::PushRecord::Make();
  const store::Repo repo = timed(pushed_to);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = nextSeq();
  }
  auto made = gitrepo::PushRecord::MakeAt(file(seq, kLandingExt));
  Status head = made ? writeQuick(base::JoinPath(made->Dir(), kHeadName), headText(repo, pusher))
                     : Status(Fail(made.error()));
  if (!head) {
    if (srv_.Log)
      srv_.Log->Error("push queue: a push's record kept outside the journal",
                      {base::ErrAttr(head.error()), {"repo", repo.FullPath()}});
    return gitrepo::PushRecord::Make();
  }
  recordsHere[{this, repo.ID}] = seq;
  return made;
}

void PushQueue::Intend(const store::Repo& repo, const store::User& pusher,
                       const gitrepo::RefChanges& changes) {
  if (opts_.journal.empty() || changes.empty()) return;
  toldIntent& t = intentsHere[{this, repo.ID}];
  if (t.seq == 0) {
    t.repo = timed(repo);
    std::lock_guard lock(mu_);
    t.seq = nextSeq();
  }
  for (const auto& [ref, old_id] : changes.before) {
    auto now = changes.after.find(ref);
    t.updates.push_back({old_id, now == changes.after.end() ? "" : now->second, ref});
  }
  for (const auto& [ref, new_id] : changes.after)
    if (!changes.before.contains(ref)) t.updates.push_back({"", new_id, ref});
  std::string text = headText(t.repo, pusher);
  for (const access::RefUpdate& u : t.updates)
    text += (u.old_id.empty() ? "0" : u.old_id) + " " + (u.new_id.empty() ? "0" : u.new_id) + " " +
            u.ref + "\n";
  // Written whole before the refs move: a killed process leaves it, and the next start looks
  // at the refs.
  if (auto wrote = writeQuick(file(t.seq, kIntentExt), text); !wrote && srv_.Log)
    srv_.Log->Error("push queue: a change's record not written",
                    {base::ErrAttr(wrote.error()), {"repo", repo.FullPath()}});
  crashPoint("intent");
}

void PushQueue::Resolve(const store::Repo& repo, const store::User& pusher) {
  auto t = intentsHere.find({this, repo.ID});
  if (t == intentsHere.end()) return;
  const gitrepo::RefChanges moved = movedRefs(srv_, t->second.repo, t->second.updates, {});
  if (moved.empty()) {
    (void)base::RemoveAll(file(t->second.seq, kIntentExt));
    intentsHere.erase(t);
    return;
  }
  // The change failed once a ref had moved: what moved is processed as this change (whose
  // record queue takes up).
  Change(repo, pusher, moved);
}

void PushQueue::settle(std::vector<std::pair<std::uint64_t, std::string>> records,
                       std::vector<std::pair<std::uint64_t, std::string>>& entries) {
  if (records.empty()) return;
  std::sort(records.begin(), records.end());
  struct left {
    std::uint64_t seq = 0;
    std::string name;
    journalEntry head;
    std::vector<access::RefUpdate> updates;
    bool landed = false;  // git's post-receive hook wrote what it applied: those.
  };
  std::vector<left> found;
  auto remove = [&](const std::string& name) {
    (void)base::RemoveAll(base::JoinPath(opts_.journal, name));
  };
  for (const auto& [seq, name] : records) {
    // Its entry took its place before the record went.
    if (base::Exists(file(seq, kPushExt))) {
      remove(name);
      continue;
    }
    const std::string path = base::JoinPath(opts_.journal, name);
    const bool landing = name.ends_with(kLandingExt);
    auto text = base::ReadFile(landing ? base::JoinPath(path, kHeadName) : path);
    auto head = text ? parseJournal(*text) : Result<journalEntry>(Fail(text.error()));
    left l{seq, name, {}, {}, false};
    if (head) {
      l.head = std::move(*head);
      l.updates = l.head.updates;
    }
    if (head && landing) {
      auto rec = gitrepo::ReadLeftRecord(path);
      if (rec) {
        l.landed = rec->landed.has_value();
        l.updates = rec->landed ? std::move(*rec->landed) : std::move(rec->accepted);
        for (access::RefUpdate& u : l.updates) {
          u.old_id = idOf(u.old_id);
          u.new_id = idOf(u.new_id);
        }
      } else {
        head = Fail(rec.error());
      }
    }
    if (!head) {
      // A push record whose head is not there yet was made by a server killed before its push
      // began: nothing moved.
      const bool unborn = landing && !text && text.error().Is(base::ErrNotExist);
      if (!unborn && srv_.Log)
        srv_.Log->Warn("push queue: a change's record dropped",
                       {base::ErrAttr(head.error()), {"entry", name}});
      remove(name);
      continue;
    }
    if (l.updates.empty()) {
      remove(name);  // The push was refused, or had not come to its hook.
      continue;
    }
    found.push_back(std::move(l));
  }
  // The (ref, old id) pairs of every change of each repository, records and entries, for
  // a record whose ref a later change moved on.
  std::map<std::int64_t, std::map<std::uint64_t, std::vector<access::RefUpdate>>> changes;
  for (const left& l : found) changes[l.head.repo_id][l.seq] = l.updates;
  for (const auto& [seq, name] : entries) {
    auto text = base::ReadFile(file(seq, kPushExt));
    auto entry = text ? parseJournal(*text) : Result<journalEntry>(Fail(text.error()));
    if (entry) changes[entry->repo_id][seq] = entry->updates;
  }
  const base::Context bg = base::Context::Background();
  std::int64_t processed = 0, dropped = 0;
  for (const left& l : found) {
    auto repo = store::RepoByID(*srv_.Store, bg, l.head.repo_id);
    if (!repo || (l.head.since && !sameRepo(*repo, *l.head.since))) {
      ++dropped;
      remove(l.name);
      continue;
    }
    gitrepo::RefChanges moved;
    if (l.landed) {
      for (const access::RefUpdate& u : l.updates) moved.Add(u.ref, u.old_id, u.new_id);
    } else {
      std::set<std::pair<std::string, std::string>> later;
      for (const auto& [seq, updates] : changes[l.head.repo_id]) {
        if (seq == l.seq) continue;
        for (const access::RefUpdate& u : updates) later.insert({u.ref, u.old_id});
      }
      moved = movedRefs(srv_, *repo, l.updates, later);
    }
    if (moved.empty()) {
      ++dropped;
      remove(l.name);
      continue;
    }
    store::User pusher;
    pusher.ID = l.head.user_id;
    if (auto wrote = base::WriteFileAtomic(file(l.seq, kPushExt), journalText(*repo, pusher, moved),
                                           0600);
        !wrote) {
      if (srv_.Log)
        srv_.Log->Error("push queue: after-push work dropped",
                        {base::ErrAttr(wrote.error()), {"entry", l.name}});
      continue;  // The record stays for the next start.
    }
    remove(l.name);
    entries.emplace_back(l.seq, number(l.seq) + std::string(kPushExt));
    ++processed;
  }
  if (srv_.Log && (processed > 0 || dropped > 0))
    srv_.Log->Info("push queue: changes cut off by a stop as their refs moved",
                   {{"processed", processed}, {"dropped", dropped}});
}

void PushQueue::Push(const store::Repo& repo, const store::User& pusher,
                     const gitrepo::RefChanges& changes) {
  if (changes.empty()) return;
  bool kept = false;
  queue(repo, pusher, changes, kept);
  // Queued: the push's place in the order counts from now on, and the next first push may
  // land, while this one waits below for the pusher's earlier ones.
  if (auto mark = landingHere.lock(); mark && mark->repo_id == repo.ID) mark->End();
  if (!kept) return;
  waitBacklog(repo, pusher, refCount(changes));
}

void PushQueue::waitBacklog(const store::Repo& repo, const store::User& pusher, std::size_t mine) {
  std::unique_lock lock(mu_);
  bool told = false;
  while (!stopping_) {
    auto b = backlog_.find(pusher.ID);
    const std::size_t owed = b == backlog_.end() ? 0 : b->second;
    if (owed < opts_.user_backlog + mine) break;
    if (!told && srv_.Log) {
      told = true;
      srv_.Log->Info("push queue: push waits for the pusher's earlier pushes",
                     {{"repo", repo.FullPath()},
                      {"user", pusher.Username},
                      {"refs", static_cast<std::int64_t>(owed - mine)}});
    }
    settled_.wait_for(lock, std::chrono::milliseconds(500));
  }
}

void PushQueue::Change(const store::Repo& repo, const store::User& pusher,
                       const gitrepo::RefChanges& changes) {
  if (changes.empty()) return;
  bool kept = false;
  queue(repo, pusher, changes, kept);
  // Queued: pushes may land again. Its answer waits for no processing, as a push's does not:
  // only a pusher over the bound waits, for the processing of its own earlier changes.
  if (auto mark = owningHere.lock(); mark && mark->repo_id == repo.ID) mark->End();
  if (!kept || onWorker) return;
  waitBacklog(repo, pusher, refCount(changes));
}

std::shared_ptr<void> PushQueue::Landing(const store::Repo& repo) {
  const std::int64_t repo_id = repo.ID;
  std::shared_ptr<std::timed_mutex> first;
  const bool may_be_first = mayBeFirstBranchPush(srv_, repo);
  {
    std::lock_guard lock(mu_);
    if (may_be_first) {
      auto& slot = firsts_[repo_id];
      if (!slot) slot = std::make_shared<std::timed_mutex>();
      first = slot;
    }
  }
  // Outside mu_: the push before holds it until it is queued.
  // The first push there lands alone, unless it has been landing longer than own_wait: one whose
  // client stalls holds the next no longer, as it moved no ref (git moves them only once the
  // whole pack came).
  if (first && !first->try_lock_for(opts_.own_wait)) {
    first.reset();
    if (srv_.Log)
      srv_.Log->Info("push queue: a first push goes ahead of one still landing",
                     {{"repo", repo.FullPath()}});
  }
  const auto since = std::chrono::steady_clock::now();
  {
    // After the changes of the server's own that move refs, and those that came before it and
    // wait to.
    std::unique_lock lock(mu_);
    const std::uint64_t turn = ++turns_;
    waiting_[repo_id][turn] = false;
    settled_.wait(lock, [&] {
      return stopping_ || (!owning_.contains(repo_id) && !waitsBefore(repo_id, turn, true));
    });
    leaveWaiting(repo_id, turn);
    ++landing_[repo_id];
    landing_since_[repo_id].insert(since);
  }
  auto mark = std::make_shared<landingMark>();
  mark->repo_id = repo_id;
  mark->end = [this, repo_id, first, since] {
    // A push that ends without being queued leaves its record's number to no later change.
    recordsHere.erase({this, repo_id});
    if (first) first->unlock();
    std::lock_guard lock(mu_);
    lower(landing_, repo_id);
    if (auto s = landing_since_.find(repo_id); s != landing_since_.end()) {
      if (auto at = s->second.find(since); at != s->second.end()) s->second.erase(at);
      if (s->second.empty()) landing_since_.erase(s);
    }
    settled_.notify_all();
  };
  landingHere = mark;
  return mark;
}

std::shared_ptr<void> PushQueue::Own(const store::Repo& repo) {
  const std::int64_t repo_id = repo.ID;
  // Inside a change of this repository on the same task: its mark holds the pushes back
  // already (the first of the two to be queued ends it).
  if (auto outer = owningHere.lock(); outer && outer->repo_id == repo_id && !outer->over)
    return nullptr;
  {
    std::unique_lock lock(mu_);
    // A change made on a worker takes no turn and waits for no push: a landing push waits on
    // its client, who may never send its pack, and the worker's repository and every other
    // one it would serve would wait with it. Its place comes where it is queued.
    const std::uint64_t turn = onWorker ? 0 : ++turns_;
    if (turn != 0) waiting_[repo_id][turn] = true;
    // Until the pushes that came before it have landed and the pushes landing there are
    // queued; for the one that began to land last only until own_wait has passed since (a
    // push landing longer is still taking its pack in), and in all never longer than own_wait
    // from now: pushes that begin to land meanwhile move no bound of this change.
    const auto until = std::chrono::steady_clock::now() + opts_.own_wait;
    while (!stopping_) {
      auto s = landing_since_.find(repo_id);
      const bool before = turn != 0 && waitsBefore(repo_id, turn, false);
      if (s == landing_since_.end() && !before) break;
      const auto now = std::chrono::steady_clock::now();
      const bool fresh = s != landing_since_.end() && now < *s->second.rbegin() + opts_.own_wait;
      if (turn == 0 || now >= until || (!fresh && !before)) {
        if (srv_.Log)
          srv_.Log->Info("push queue: a change goes ahead of pushes still landing",
                         {{"repo", repo.FullPath()},
                          {"pushes", static_cast<std::int64_t>(
                                         s == landing_since_.end() ? 0 : s->second.size())}});
        break;
      }
      settled_.wait_until(
          lock, fresh && !before ? std::min(until, *s->second.rbegin() + opts_.own_wait) : until);
    }
    if (turn != 0) leaveWaiting(repo_id, turn);
    ++owning_[repo_id];
  }
  auto mark = std::make_shared<landingMark>();
  mark->repo_id = repo_id;
  mark->end = [this, repo_id] {
    std::lock_guard lock(mu_);
    lower(owning_, repo_id);
    settled_.notify_all();
  };
  owningHere = mark;
  return mark;
}

bool PushQueue::waitsBefore(std::int64_t repo_id, std::uint64_t turn, bool own) const {
  auto w = waiting_.find(repo_id);
  if (w == waiting_.end()) return false;
  for (auto it = w->second.begin(); it != w->second.end() && it->first < turn; ++it) {
    if (it->second == own) return true;
  }
  return false;
}

void PushQueue::leaveWaiting(std::int64_t repo_id, std::uint64_t turn) {
  auto w = waiting_.find(repo_id);
  if (w == waiting_.end()) return;
  w->second.erase(turn);
  if (w->second.empty()) waiting_.erase(w);
  // A waiter behind it may go now.
  settled_.notify_all();
}

bool PushQueue::Pending(std::int64_t repo_id) {
  std::lock_guard lock(mu_);
  if (landing_.contains(repo_id) || owning_.contains(repo_id)) return true;
  auto l = lanes_.find(repo_id);
  return l != lanes_.end() && !l->second.items.empty();
}

bool PushQueue::Settle(const base::Context& ctx, std::int64_t repo_id,
                       const std::function<bool()>& enough) {
  if (onWorker) return true;
  // One bound from the call for both waits below: pushes that land or changes that come
  // meanwhile move it no further.
  const auto deadline = std::chrono::steady_clock::now() + opts_.settle_wait;
  std::unique_lock lock(mu_);
  auto until = [&](auto done) {
    for (;;) {
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (stopping_ || ctx.Done() || now >= deadline) return false;
      if (enough) {
        lock.unlock();
        const bool there = enough();
        lock.lock();
        if (there) return true;
      }
      settled_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
  };
  // The pushes landing there, each until own_wait has passed since it began, as a change of the
  // server's own waits for them: one landing longer is still taking its pack in.
  if (!until([&] {
        auto s = landing_since_.find(repo_id);
        return s == landing_since_.end() ||
               std::chrono::steady_clock::now() >= *s->second.rbegin() + opts_.own_wait;
      })) {
    return false;
  }
  auto l = lanes_.find(repo_id);
  if (l == lanes_.end() || l->second.items.empty()) return true;
  const std::uint64_t last = l->second.items.rbegin()->first;
  return until([&] {
    auto now = lanes_.find(repo_id);
    return now == lanes_.end() || now->second.items.empty() ||
           now->second.items.begin()->first > last;
  });
}

void PushQueue::Forget(const store::Repo& repo) {
  std::lock_guard lock(mu_);
  auto l = lanes_.find(repo.ID);
  if (l == lanes_.end()) return;
  drop(l->second, "the repository was deleted", repo);
  if (l->second.items.empty() && !l->second.busy) {
    lanes_.erase(l);
    std::erase(ready_, repo.ID);
  }
}

bool PushQueue::current(item& it) {
  if (!srv_.Store) return true;
  auto now = store::RepoByID(*srv_.Store, base::Context::Background(), it.repo.ID);
  if (now && sameRepo(*now, madeAt(it.repo))) {
    it.repo = *now;
    if (it.work) it.work->Refresh(*now);
    return true;
  }
  // A failing store is no sign of a deletion: the change waits for its next turn.
  if (!now && !now.error().Is(store::ErrNotFound)) return true;
  std::lock_guard lock(mu_);
  auto l = lanes_.find(it.repo.ID);
  if (l != lanes_.end())
    drop(l->second, now ? "the repository of that id is another one now" : "the repository is gone",
         it.repo);
  return false;
}

std::shared_ptr<PushWork> PushQueue::prepare(item& it) {
  if (!it.held) {
    auto text = base::ReadFile(file(it.seq, kPushExt));
    auto entry = text ? parseJournal(*text) : Result<journalEntry>(Fail(text.error()));
    if (!entry) {
      if (srv_.Log)
        srv_.Log->Error("push queue: after-push work dropped",
                        {base::ErrAttr(entry.error()), {"repo", it.repo.FullPath()}});
      return nullptr;
    }
    it.held = std::move(entry->changes);
  }
  PushSink* out = nullptr;
  if (it.journaled) {
    it.out = std::make_shared<sink>(*this, it.seq, it.pusher, it.cut);
    it.out->Load(srv_, it.repo);
    out = it.out.get();
  }
  auto work = std::make_shared<PushWork>(
      it.repo, it.pusher, it.held->before, it.held->after, out,
      it.events_first ? PushWork::EventOrder::kFirst : PushWork::EventOrder::kByDefaultBranch);
  it.held.reset();
  work->SkipTo(it.done, it.mark);
  return work;
}

bool PushQueue::turn(item& it) {
  if (it.cut->load() || !current(it)) return true;
  if (!it.work) it.work = prepare(it);
  if (!it.work) return true;
  for (std::size_t n = 0; n < opts_.turn && !stop_.load() && !it.cut->load(); ++n) {
    // A step under way when its repository is deleted fails on what went (rows, the folder):
    // its lines go with the work the deletion dropped, which one line reports.
    base::LogHold held;
    const bool ran = it.work->Next(srv_);
    if (!held.Empty() && (it.cut->load() || gone(it))) held.Drop();
    if (!ran) break;
    // A step that asks to be run again gets its next try in a later turn, behind the other
    // repositories' work.
    if (it.work->Later()) return false;
  }
  return it.cut->load() || it.work->Done() >= it.work->Steps();
}

bool PushQueue::gone(const item& it) {
  if (!srv_.Store) return false;
  auto now = store::RepoByID(*srv_.Store, base::Context::Background(), it.repo.ID);
  if (!now) return now.error().Is(store::ErrNotFound);
  return !sameRepo(*now, madeAt(it.repo));
}

void PushQueue::work() {
  onWorker = true;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    // Of the repositories whose turn comes, the first whose next change's pusher holds the
    // fewest workers: a pusher's many repositories take no more than their share.
    auto pick = ready_.end();
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (auto r = ready_.begin(); r != ready_.end(); ++r) {
      auto l = lanes_.find(*r);
      if (l == lanes_.end() || l->second.items.empty()) continue;
      auto held = running_.find(l->second.items.begin()->second.pusher.ID);
      const std::size_t n = held == running_.end() ? 0 : held->second;
      if (n < fewest) {
        fewest = n;
        pick = r;
      }
    }
    if (pick == ready_.end()) {
      ready_.clear();
      continue;
    }
    const std::int64_t repo_id = *pick;
    ready_.erase(pick);
    lane& l = lanes_[repo_id];
    l.busy = true;
    const std::uint64_t key = l.items.begin()->first;
    // The lane's oldest change stays where it is while this worker holds its repository.
    item& it = l.items.begin()->second;
    const std::int64_t user = it.pusher.ID;
    ++running_[user];
    lock.unlock();
    const bool finished = turn(it);
    lock.lock();
    if (auto r = running_.find(user); r != running_.end() && --r->second == 0) running_.erase(r);
    l.busy = false;
    if (finished) {
      if (!it.cut->load()) {
        forget(it.seq);
        finish(it);
      }
      l.items.erase(key);
      settled_.notify_all();
    }
    if (l.items.empty()) {
      lanes_.erase(repo_id);
    } else if (!stopping_) {
      schedule(repo_id);  // Behind the repositories waiting now.
    }
    cv_.notify_all();
  }
}

void PushQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    stop_.store(true);
    cv_.notify_all();
    settled_.notify_all();
  }
  workers_.clear();  // Joins them: each ends the step it is on.
  std::lock_guard lock(mu_);
  std::int64_t kept = 0;
  for (auto& [repo_id, l] : lanes_) {
    for (auto& [key, it] : l.items) {
      if (!it.ready) continue;  // Its push decides when it is recorded.
      if (it.journaled) {
        ++kept;
        continue;
      }
      if (srv_.Log) {
        const std::size_t refs = it.held ? refCount(*it.held) : it.owed;
        srv_.Log->Warn("push queue: after-push work dropped at shutdown",
                       {{"repo", it.repo.FullPath()}, {"refs", static_cast<std::int64_t>(refs)}});
      }
    }
  }
  if (kept > 0 && srv_.Log)
    srv_.Log->Info("push queue: after-push work left for the next start", {{"count", kept}});
  for (auto l = lanes_.begin(); l != lanes_.end();) {
    // A placeholder stays for its push, which takes it out itself.
    std::erase_if(l->second.items, [](const auto& kv) { return kv.second.ready; });
    l = l->second.items.empty() ? lanes_.erase(l) : std::next(l);
  }
  ready_.clear();
  settled_.notify_all();
}

std::size_t PushQueue::Pending() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [repo_id, l] : lanes_) n += l.items.size();
  return n;
}

std::string PushJournal(std::string_view state_dir) { return base::JoinPath(state_dir, "pushes"); }

void DropPushJournal(std::string_view state_dir, base::Logger& log) {
  const std::string dir = PushJournal(state_dir);
  std::int64_t pushes = 0, batches = 0;
  if (auto names = base::ListDir(dir)) {
    for (const std::string& name : *names) {
      if (seqOf(name)) ++pushes;
      if (eventsSeqOf(name)) ++batches;
    }
  }
  if (auto removed = base::RemoveAll(dir); !removed)
    log.Error("push queue", {base::ErrAttr(removed.error())});
  if (pushes > 0 || batches > 0)
    log.Warn("push queue: after-push work dropped, the data it was for was restored over",
             {{"count", pushes}, {"events", batches}});
}

GitArea& gitArea(Server& srv) { return srv.area<GitArea>(); }

void pushLanded(Server& srv, const store::Repo& repo, const store::User& pusher,
                const gitrepo::RefChanges& changes) {
  if (changes.empty()) return;
  if (PushQueue* q = gitArea(srv).Pushes) {
    q->Push(repo, pusher, changes);
    return;
  }
  AfterPush(srv, repo, pusher, changes.before, changes.after);
}

void refsLanded(Server& srv, const store::Repo& repo, const store::User& pusher,
                const gitrepo::RefChanges& changes) {
  if (changes.empty()) return;
  if (PushQueue* q = gitArea(srv).Pushes) {
    q->Change(repo, pusher, changes);
    return;
  }
  AfterPush(srv, repo, pusher, changes.before, changes.after);
}

Result<gitrepo::PushRecord> pushRecord(Server& srv, const store::Repo& repo,
                                       const store::User& pusher) {
  if (PushQueue* q = gitArea(srv).Pushes) return q->Record(repo, pusher);
  return gitrepo::PushRecord::Make();
}

std::shared_ptr<void> pushLanding(Server& srv, const store::Repo& repo) {
  if (PushQueue* q = gitArea(srv).Pushes) return q->Landing(repo);
  return nullptr;
}

}  // namespace wendrix::server
