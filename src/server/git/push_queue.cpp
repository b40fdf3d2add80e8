// The queue of the work after pushes, and its journal: one file "<seq>.push" per queued push
// (its repository, its pusher and its ref updates, one "old new ref" line each, "0" for none)
// and beside it "<seq>.done", the number of its steps done, rewritten after every turn.
#include "server/git/push_queue.h"

#include <charconv>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "server/git/afterpush.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kMagic = "wendrix-push 1";
constexpr std::string_view kPushExt = ".push";
constexpr std::string_view kDoneExt = ".done";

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

std::string journalText(const store::Repo& repo, const store::User& pusher,
                        const gitrepo::RefChanges& changes) {
  std::string text = std::string(kMagic) + "\nrepo " + std::to_string(repo.ID) + "\nuser " +
                     std::to_string(pusher.ID) + "\n";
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
  gitrepo::RefChanges changes;
};

Result<journalEntry> parseJournal(const std::string& text) {
  std::istringstream in(text);
  std::string magic, repo_line, user_line;
  std::getline(in, magic);
  std::getline(in, repo_line);
  std::getline(in, user_line);
  auto field = [](std::string_view line, std::string_view key) -> std::optional<std::uint64_t> {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
      return std::nullopt;
    return parseNumber(line.substr(key.size() + 1));
  };
  auto repo = field(repo_line, "repo");
  auto user = field(user_line, "user");
  if (magic != kMagic || !repo || !user) return Fail(Error("not a push journal entry"));
  journalEntry e;
  e.repo_id = static_cast<std::int64_t>(*repo);
  e.user_id = static_cast<std::int64_t>(*user);
  for (const access::RefUpdate& u : TRY(gitrepo::ReadUpdates(in)))
    e.changes.Add(u.ref, u.old_id, u.new_id);
  return e;
}

std::size_t refCount(const gitrepo::RefChanges& c) {
  std::size_t n = c.before.size();
  for (const auto& [ref, id] : c.after)
    if (!c.before.contains(ref)) ++n;
  return n;
}

}  // namespace

PushQueue::PushQueue(Server& srv, Options opts) : srv_(srv), opts_(std::move(opts)) {
  if (opts_.workers == 0) opts_.workers = 1;
  if (opts_.turn == 0) opts_.turn = 1;
  if (opts_.journal.empty()) return;
  if (auto made = base::MakeDirs(opts_.journal, 0700); !made && srv_.Log)
    srv_.Log->Error("push queue", {base::ErrAttr(made.error())});
  // New pushes come after whatever a previous process left.
  if (auto names = base::ListDir(opts_.journal)) {
    for (const std::string& name : *names)
      if (auto seq = seqOf(name)) next_seq_ = std::max(next_seq_, *seq + 1);
  }
  resume_below_ = next_seq_;
}

PushQueue::~PushQueue() { Stop(); }

std::string PushQueue::file(std::uint64_t seq, std::string_view ext) const {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
  return base::JoinPath(opts_.journal, std::string(name) + std::string(ext));
}

void PushQueue::forget(std::uint64_t seq) {
  if (opts_.journal.empty()) return;
  (void)base::RemoveAll(file(seq, kDoneExt));
  (void)base::RemoveAll(file(seq, kPushExt));
}

void PushQueue::progress(const item& it) {
  if (!it.journaled || !it.work) return;
  auto wrote = base::WriteFileAtomic(file(it.seq, kDoneExt), std::to_string(it.work->Done()), 0600);
  if (!wrote && srv_.Log) srv_.Log->Error("push queue", {base::ErrAttr(wrote.error())});
}

void PushQueue::add(item it) {
  const std::int64_t user = it.pusher.ID;
  lane& l = lanes_[user];
  const bool idle = l.empty() && !busy_.contains(user);
  const std::uint64_t seq = it.seq;
  l.emplace(seq, std::move(it));
  if (idle) ready_.push_back(user);
  cv_.notify_one();
}

void PushQueue::Start() {
  std::vector<item> resumed;
  if (!opts_.journal.empty() && srv_.Store) {
    const base::Context bg = base::Context::Background();
    auto names = base::ListDir(opts_.journal);
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      auto seq = seqOf(name);
      if (!seq || *seq >= resume_below_) continue;
      auto drop = [&](const Error& why) {
        if (srv_.Log)
          srv_.Log->Warn("push queue: after-push work dropped",
                         {base::ErrAttr(why), {"entry", name}});
        forget(*seq);
      };
      auto text = base::ReadFile(file(*seq, kPushExt));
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
      if (!repo) {
        drop(repo.error());
        continue;
      }
      auto user = store::UserByID(*srv_.Store, bg, entry->user_id);
      if (!user) {
        drop(user.error());
        continue;
      }
      item it;
      it.seq = *seq;
      it.repo = std::move(*repo);
      it.pusher = std::move(*user);
      it.journaled = true;
      if (auto done = base::ReadFile(file(*seq, kDoneExt)))
        it.done = parseNumber(base::Trim(*done)).value_or(0);
      resumed.push_back(std::move(it));
    }
    if (!resumed.empty() && srv_.Log)
      srv_.Log->Info("push queue: resuming after-push work",
                     {{"count", static_cast<std::int64_t>(resumed.size())}});
  }
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  for (item& it : resumed) add(std::move(it));
  started_ = true;
  for (std::size_t i = 0; i < opts_.workers; ++i) workers_.emplace_back([this] { work(); });
  cv_.notify_all();
}

void PushQueue::Push(const store::Repo& pushed_to, const store::User& pusher,
                     const gitrepo::RefChanges& changes) {
  if (changes.empty()) return;
  // What the pusher reads next must be what was pushed.
  const store::Repo repo = refsMovedNow(srv_, pushed_to, changes.before, changes.after);
  item it;
  {
    std::lock_guard lock(mu_);
    it.seq = next_seq_++;
  }
  it.repo = repo;
  it.pusher = pusher;
  it.done = 1;  // The step above.
  if (!opts_.journal.empty()) {
    auto wrote =
        base::WriteFileAtomic(file(it.seq, kPushExt), journalText(repo, pusher, changes), 0600);
    it.journaled = wrote.has_value();
    if (!wrote && srv_.Log)
      srv_.Log->Error("push queue: kept in memory only",
                      {base::ErrAttr(wrote.error()), {"repo", repo.FullPath()}});
  }
  if (!it.journaled) it.held = changes;
  std::lock_guard lock(mu_);
  if (stopping_) {
    if (!it.journaled && srv_.Log)
      srv_.Log->Warn(
          "push queue: after-push work dropped at shutdown",
          {{"repo", repo.FullPath()}, {"refs", static_cast<std::int64_t>(refCount(changes))}});
    return;
  }
  add(std::move(it));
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
  auto work = std::make_shared<PushWork>(it.repo, it.pusher, it.held->before, it.held->after);
  it.held.reset();
  work->SkipTo(it.done);
  return work;
}

bool PushQueue::turn(item& it) {
  if (!it.work) it.work = prepare(it);
  if (!it.work) return true;
  for (std::size_t n = 0; n < opts_.turn && !stop_.load(); ++n)
    if (!it.work->Next(srv_)) break;
  if (it.work->Done() >= it.work->Steps()) return true;
  // Stopped midway: nothing done so far waits for the next start.
  if (stop_.load()) it.work->Flush(srv_);
  progress(it);
  return false;
}

void PushQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    const std::int64_t user = ready_.front();
    ready_.pop_front();
    busy_.insert(user);
    // The lane's oldest push stays where it is while this worker holds its pusher.
    item& it = lanes_[user].begin()->second;
    lock.unlock();
    const bool finished = turn(it);
    if (finished) forget(it.seq);
    lock.lock();
    busy_.erase(user);
    lane& l = lanes_[user];
    if (finished) l.erase(l.begin());
    if (l.empty()) {
      lanes_.erase(user);
    } else if (!stopping_) {
      ready_.push_back(user);  // Behind the pushers waiting now.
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
  }
  workers_.clear();  // Joins them: each ends the step it is on.
  std::lock_guard lock(mu_);
  std::int64_t kept = 0;
  for (auto& [user, l] : lanes_) {
    for (auto& [seq, it] : l) {
      if (it.journaled) {
        ++kept;
        continue;
      }
      if (srv_.Log) {
        const std::size_t refs = it.held ? refCount(*it.held) : 0;
        srv_.Log->Warn("push queue: after-push work dropped at shutdown",
                       {{"repo", it.repo.FullPath()}, {"refs", static_cast<std::int64_t>(refs)}});
      }
    }
  }
  if (kept > 0 && srv_.Log)
    srv_.Log->Info("push queue: after-push work left for the next start", {{"count", kept}});
  lanes_.clear();
  ready_.clear();
}

std::size_t PushQueue::Pending() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [user, l] : lanes_) n += l.size();
  return n;
}

std::string PushJournal(std::string_view state_dir) { return base::JoinPath(state_dir, "pushes"); }

void DropPushJournal(std::string_view state_dir, base::Logger& log) {
  const std::string dir = PushJournal(state_dir);
  std::int64_t pushes = 0;
  if (auto names = base::ListDir(dir)) {
    for (const std::string& name : *names)
      if (seqOf(name)) ++pushes;
  }
  if (auto removed = base::RemoveAll(dir); !removed)
    log.Error("push queue", {base::ErrAttr(removed.error())});
  if (pushes > 0)
    log.Warn("push queue: after-push work dropped, the data it was for was restored over",
             {{"count", pushes}});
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

}  // namespace wendrix::server
