#include "backup/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "backup/tree.h"
#include "base/files.h"
#include "base/strings.h"
#include "store/outside.h"

namespace wendrix::backup {

namespace testhooks {
void (*AfterApplyStep)(std::string_view step) = nullptr;
}  // namespace testhooks

namespace {

constexpr const char* kJournal = "JOURNAL";
constexpr const char* kOld = ".restore-old";
// The database's companions: they belong to the database file beside them, so they move with
// it and never meet the restored one.
constexpr std::string_view kCompanions[] = {"-wal", "-shm"};

void stepDone(std::string_view step) {
  if (testhooks::AfterApplyStep) testhooks::AfterApplyStep(step);
}

bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// What the journal says of one item.
struct Progress {
  bool began = false;
  bool staged = false;  // The staging held the item when its swap began.
  bool done = false;
};

// The journal: one line per step, "begin <item> staged", "begin <item> absent" or
// "done <item>", each on disk before the step it announces or after the one it records. A
// line cut short by a crash matches no item and is passed over.
class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}

  Status Load() {
    auto text = base::ReadFile(path_);
    if (!text) {
      if (text.error().Is(base::ErrNotExist)) return {};
      return Fail(text.error());
    }
    for (const std::string& line : base::Split(*text, "\n")) {
      std::vector<std::string> f = base::Fields(line);
      if (f.size() == 3 && f[0] == "begin" && (f[2] == "staged" || f[2] == "absent")) {
        items_[f[1]].began = true;
        items_[f[1]].staged = f[2] == "staged";
      } else if (f.size() == 2 && f[0] == "done" && items_[f[1]].began) {
        items_[f[1]].done = true;
      }
    }
    return {};
  }

  Progress Of(const std::string& item) const {
    auto it = items_.find(item);
    return it == items_.end() ? Progress{} : it->second;
  }

  Status Append(const std::string& line) {
    bool fresh = !lexists(path_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(base::SysError("open", path_, errno));
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = errno;
    if (n != static_cast<ssize_t>(text.size())) {
      ::close(fd);
      return Fail(base::SysError("write", path_, n < 0 ? err : EIO));
    }
    if (::fsync(fd) != 0) {
      err = errno;
      ::close(fd);
      return Fail(base::SysError("sync", path_, err));
    }
    ::close(fd);
    if (fresh) syncDir(base::DirName(path_));
    stepDone(line);
    return {};
  }

 private:
  std::string path_;
  std::map<std::string, Progress> items_;
};

struct Item {
  std::string name;    // "state/ssh", "data/repos".
  std::string live;    // The item in use.
  std::string staged;  // Its restored copy.
  bool database = false;
};

Status moveAside(const std::string& from, const std::string& to) {
  TRY(base::Rename(from, to));
  syncDir(base::DirName(to));
  stepDone("rename " + from);
  return {};
}

Status moveOldDatabaseAside(const Item& item) {
  // The companions go first: a database without them is whole, a restored database beside the
  // old one's log is not.
  for (std::string_view suffix : kCompanions) {
    std::string companion = item.live + std::string(suffix);
    if (lexists(companion)) TRY(moveAside(companion, item.live + kOld + std::string(suffix)));
  }
  return {};
}

void removeOld(const Item& item) {
  (void)base::RemoveAll(item.live + kOld);
  if (item.database)
    for (std::string_view suffix : kCompanions)
      (void)base::RemoveAll(item.live + kOld + std::string(suffix));
}

// One item: the live one moves to its ".restore-old" place and the staged one into its place.
// Each way through leaves the journal so that a repeated call continues where this one ended
// and never moves a restored item aside.
Status swap(const Item& item, Journal& journal) {
  Progress p = journal.Of(item.name);
  if (p.done) return {};
  if (!p.began) {
    // Left by an earlier restore whose clean-up failed; the move below needs the place.
    removeOld(item);
    p.staged = lexists(item.staged);
    TRY(journal.Append("begin " + item.name + (p.staged ? " staged" : " absent")));
  }
  if (!p.staged || lexists(item.staged)) {
    if (item.database) TRY(moveOldDatabaseAside(item));
    if (lexists(item.live)) TRY(moveAside(item.live, item.live + kOld));
    if (p.staged) TRY(moveAside(item.staged, item.live));
  }
  return journal.Append("done " + item.name);
}

struct Pending {
  std::string data_dir;
};

Result<Pending> readPending(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  auto doc = nlohmann::json::parse(text, nullptr, false);
  auto bad = [&] { return Fail(Errorf("%s: geen geldige restore-aanduiding", path)); };
  if (doc.is_discarded() || !doc.is_object()) return bad();
  Pending p;
  if (auto it = doc.find("data_dir"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return bad();
    p.data_dir = it->get<std::string>();
  }
  if (auto it = doc.find("at"); it != doc.end() && !it->is_null() && !it->is_string()) return bad();
  if (auto it = doc.find("files"); it != doc.end() && !it->is_null() && !it->is_number_integer())
    return bad();
  return p;
}

}  // namespace

Result<bool> ApplyPending(const std::string& state_dir) {
  const std::string stage = base::JoinPath(state_dir, kRestoreDir);
  const std::string marker = base::JoinPath(stage, kReadyMarker);
  auto info = TRY(base::Lstat(marker));
  if (!info.exists) {
    // A journal without its marker is an apply that was cut off after its last swap, while
    // the staging folder was being removed: finish that.
    if (!base::Exists(base::JoinPath(stage, kJournal))) return false;
    TRY(base::RemoveAll(stage));
    return true;
  }
  Pending pending = TRY(readPending(marker));

  std::vector<Item> items;
  for (std::string_view name : kStateFiles)
    items.push_back({"state/" + std::string(name), base::JoinPath(state_dir, name),
                     base::JoinPath(stage, "state/" + std::string(name)), name == "wendrix.db"});
  for (std::string_view name : kStateDirs)
    items.push_back({"state/" + std::string(name), base::JoinPath(state_dir, name),
                     base::JoinPath(stage, "state/" + std::string(name)), false});
  const std::string data_stage =
      pending.data_dir.empty() ? "" : base::JoinPath(pending.data_dir, kRestoreDir);
  if (!pending.data_dir.empty())
    for (std::string_view name : kDataDirs)
      items.push_back({"data/" + std::string(name), base::JoinPath(pending.data_dir, name),
                       base::JoinPath(data_stage, "data/" + std::string(name)), false});

  Journal journal(base::JoinPath(stage, kJournal));
  TRY(journal.Load());
  // The restored database goes on after every id the replaced one handed out, those it handed
  // out after the copy was made included: something may still name them (links, events sent
  // to receivers, answers a client kept). Done before the database's swap begins, once the
  // replaced one has stopped handing ids out; again after a start cut off here, to no effect.
  for (const Item& item : items)
    if (item.database && !journal.Of(item.name).began && lexists(item.staged) && lexists(item.live))
      TRY(store::FollowHandedOutIds(item.staged, item.live));
  for (const Item& item : items) TRY(swap(item, journal));

  // Everything is in place: what was replaced, the data staging folder and the snapshots of
  // the replaced database go.
  for (const Item& item : items) removeOld(item);
  if (!data_stage.empty()) (void)base::RemoveAll(data_stage);
  (void)base::RemoveAll(base::JoinPath(state_dir, ".backup"));
  // The marker goes before the rest of its folder: a start that finds the marker always finds
  // the journal beside it.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    return Fail(base::SysError("remove", marker, errno));
  syncDir(stage);
  stepDone("remove " + marker);
  TRY(base::RemoveAll(stage));
  return true;
}

Result<bool> RemoveUnfinishedStaging(const std::string& state_dir, const std::string& data_dir) {
  const std::string stage = base::JoinPath(state_dir, kRestoreDir);
  if (base::Exists(base::JoinPath(stage, kReadyMarker))) return false;
  bool removed = false;
  for (const std::string& dir :
       {stage, data_dir.empty() ? std::string() : base::JoinPath(data_dir, kRestoreDir)}) {
    if (dir.empty()) continue;
    auto info = TRY(base::Lstat(dir));
    if (!info.exists) continue;
    TRY(base::RemoveAll(dir));
    removed = true;
  }
  return removed;
}

}  // namespace wendrix::backup
