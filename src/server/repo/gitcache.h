// Cached git reads: the read queries that repository pages ask again and again, answered from
// the read cache when it holds the answer and from git otherwise (each "c" function gives
// exactly what its git query gives, error included; errors are never stored). Answers that
// depend on where branches and tags point live in a repository's "refs" bucket; answers for a
// fixed object id live in its "sha" bucket, and a named revision that the cached ref map
// resolves is asked of git by its object id, so an answer stored under an id is that id's.
// refsChanged drops a repository's "refs" bucket after its refs changed and refreshes the
// overview's answers in the background. Also the commit graphs of every repository (repoGraph)
// and the area's own state (RepoArea). Uses readcache, gitgraph, gitrepo and store records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flight.h"
#include "gitrepo/branches.h"
#include "gitrepo/diff.h"
#include "gitrepo/pages.h"
#include "gitrepo/read.h"
#include "readcache/readcache.h"
#include "server/core/server.h"
#include "store/repos.h"

namespace wendrix::gitgraph {
class Cache;
struct Graph;
}  // namespace wendrix::gitgraph

namespace wendrix::server {

class Server;
class CacheRefresher;

// The current read cache of git answers, or none, and its replacement (admin_cache.h). A reader
// keeps the object it got for its whole call, also when the cache is replaced meanwhile.
std::shared_ptr<readcache::Cache> ReadCache(Server& s);
void SetReadCache(Server& s, std::shared_ptr<readcache::Cache> cache);

// The bare repository directory on the current storage path; gitrepo::ErrRepoPath (404) for a
// row whose owner path or name would not give a folder of its own.
Result<std::string> gdir(Server& s, const store::Repo& repo);

// How a revision from a page, a form or the API is read and keyed. It reads what
// gitrepo::ResolveName says, with the read cache on or off alike (a branch's or tag's name is
// then looked up in the cached ref map, in the order of gitrepo::NameCandidates; an abbreviated
// id and HEAD ask git): an object id, the branch, then the tag, and nothing else. What it reads
// goes to the "sha" bucket under its object id, which is what git is asked; a revision that
// reads nothing stays as given in the "refs" bucket and git is asked gitrepo::kNoRef, so that
// no other ref stands in for it. An empty revision is HEAD.
struct RevKey {
  readcache::Bucket bucket = readcache::Bucket::kRefs;
  std::string key;    // The key form of the revision.
  std::string rev;    // What git is asked: the object id, or gitrepo::kNoRef.
  std::string named;  // The branch's or tag's full ref name, else rev.
};
bool isFullID(std::string_view rev);
RevKey revKey(Server& s, const base::Context& ctx, const store::Repo& repo, const std::string& rev);

// The last commit of every path that the newest commits of a revision touched (Touch), kept
// compact, so a revision of many paths stays small enough to be held in memory.
using TouchMap = gitrepo::Touched;

// The cached reads, by key: "refs", "branches", "tips", "tags", "listtags" and
// "stats:<revision>" in the "refs" bucket; "ab:<k(a)>:<k(b)>" in the "sha" bucket when both keys
// are object ids and in the "refs" bucket otherwise; "last:<k>:<path>", "tree:<k>:<path>",
// "outline:<n>:<k>", "touch:<k>", "lang:<k>", "show:<object id>", "doc:<limit>:<k>:<path>",
// "size:<k>:<path>" and "log:<skip>:<count>:<k>" in the bucket revKey chose for k.
Result<RefMap> cRefs(Server& s, const base::Context& ctx, const store::Repo& repo);
Result<std::vector<std::string>> cBranches(Server& s, const base::Context& ctx,
                                           const store::Repo& repo);
Result<std::vector<gitrepo::BranchTip>> cBranchTips(Server& s, const base::Context& ctx,
                                                    const store::Repo& repo);
Result<std::vector<std::string>> cTags(Server& s, const base::Context& ctx,
                                       const store::Repo& repo);
Result<std::vector<gitrepo::TagInfo>> cListTags(Server& s, const base::Context& ctx,
                                                const store::Repo& repo);
// The lists above are read whole; a page reads none of them but the pages below.
// One page of the branches or tags that keep takes, with their count, under
// "refpage:<b|t>:<new|name>:<offset>:<limit>:<filter_key>" (filter_key names what keep takes).
Result<std::shared_ptr<const gitrepo::RefPage>> cRefPage(
    Server& s, const base::Context& ctx, const store::Repo& repo, gitrepo::RefKind kind,
    gitrepo::RefOrder order, const std::string& filter_key,
    const std::function<bool(const gitrepo::RefRow&)>& keep, std::size_t offset, std::size_t limit);
// How many branches or tags the repository has ("count:<b|t>").
Result<std::int64_t> cRefCount(Server& s, const base::Context& ctx, const store::Repo& repo,
                               gitrepo::RefKind kind);
// The rows of a page: the branches and tags of these names ("tipsof:", "tagsof:" and the names).
Result<std::vector<gitrepo::BranchTip>> cBranchTipsNamed(Server& s, const base::Context& ctx,
                                                         const store::Repo& repo,
                                                         const std::vector<std::string>& names);
Result<std::vector<gitrepo::TagInfo>> cTagsNamed(Server& s, const base::Context& ctx,
                                                 const store::Repo& repo,
                                                 const std::vector<std::string>& names);
// What a branch picker or a form's branch field offers: the first kPickerRows branches by name
// (one cached page) and how many the repository has; a form whose list is cut takes any name
// typed.
inline constexpr std::size_t kPickerRows = 100;
struct PickerBranches {
  std::vector<std::string> names;
  std::int64_t total = 0;
  bool Cut() const { return total > static_cast<std::int64_t>(names.size()); }
};
PickerBranches pickerBranches(Server& s, const base::Context& ctx, const store::Repo& repo);
Result<gitrepo::Counts> cStats(Server& s, const base::Context& ctx, const store::Repo& repo,
                               const std::string& rev);
// The commits only in b (ahead) and only in a (behind), as AheadBehind of base a and branch b.
Result<gitrepo::AheadBehindCounts> cAheadBehind(Server& s, const base::Context& ctx,
                                                const store::Repo& repo, const std::string& a,
                                                const std::string& b);
Result<gitrepo::Commit> cLastCommit(Server& s, const base::Context& ctx, const store::Repo& repo,
                                    const std::string& rev, const std::string& path);
// Show of a commit; cached only when the revision is a full object id, as a short one may
// come to name another object.
Result<gitrepo::Commit> cShow(Server& s, const base::Context& ctx, const store::Repo& repo,
                              const std::string& rev);
// The whole count of a commit's change against its diff base, and of head's changes since it
// left base (gitrepo::RangeTotals): what the link previews of a commit and a merge request count.
// The count of a commit or of a pair of object ids never changes, so the repository area holds
// it once made; a comparison's sides are read as object ids first (through the cached ref map
// when there is one, else with a ref lookup that reads no file). A page that reads the whole
// diff itself holds its count the same way (holdCommitTotals, holdCompareTotals), so the page's
// own card reads no diff.
Result<gitrepo::DiffTotals> cCommitTotals(Server& s, const base::Context& ctx,
                                          const store::Repo& repo, const std::string& commit);
Result<gitrepo::DiffTotals> cCompareTotals(Server& s, const base::Context& ctx,
                                           const store::Repo& repo, const std::string& base,
                                           const std::string& head);
void holdCommitTotals(Server& s, const store::Repo& repo, const std::string& commit,
                      const gitrepo::DiffTotals& totals);
void holdCompareTotals(Server& s, const store::Repo& repo, const std::string& base_id,
                       const std::string& head_id, const gitrepo::DiffTotals& totals);
// The object id a revision names (through the cached ref map when there is one), or empty.
std::string resolvedID(Server& s, const base::Context& ctx, const store::Repo& repo,
                       const std::string& rev);
Result<std::vector<gitrepo::Entry>> cTree(Server& s, const base::Context& ctx,
                                          const store::Repo& repo, const std::string& rev,
                                          const std::string& path);
Result<TouchMap> cTouch(Server& s, const base::Context& ctx, const store::Repo& repo,
                        const std::string& rev);
// One page of a folder's entries in git's order, the folder's count and its README and licence
// candidates (isDocName) wherever they lie: "tpage:<offset>:<limit>:<k>:<path>".
Result<std::shared_ptr<const gitrepo::TreePage>> cFolderPage(Server& s, const base::Context& ctx,
                                                             const store::Repo& repo,
                                                             const std::string& rev,
                                                             const std::string& path,
                                                             std::size_t offset, std::size_t limit);
// How many entries the revision's whole tree has (folders included) and, when they are at most
// `whole`, all of them in git's order (WalkTree): read by one git run that holds no more than
// that, so a large tree costs a count, not its list. Key "outline:<whole>:<k>".
struct TreeOutline {
  std::int64_t Count = 0;
  bool Whole = false;                   // Entries holds the whole tree.
  std::vector<gitrepo::Entry> Entries;  // Empty unless Whole.
};
Result<std::shared_ptr<const TreeOutline>> cTreeOutline(Server& s, const base::Context& ctx,
                                                        const store::Repo& repo,
                                                        const std::string& rev, std::size_t whole);
// cTouch as the shared answer itself (what the cache holds), not a copy.
Result<std::shared_ptr<const TouchMap>> cTouchShared(Server& s, const base::Context& ctx,
                                                     const store::Repo& repo,
                                                     const std::string& rev);
// The repository's dominant language at the revision as count finds it in the tree of the
// revision that git is asked for (repoLanguage); a count's failure is returned, not stored.
Result<std::string> cLanguage(
    Server& s, const base::Context& ctx, const store::Repo& repo, const std::string& rev,
    const std::function<Result<std::string>(const std::string& rev)>& count);
Result<gitrepo::BlobContent> cDoc(Server& s, const base::Context& ctx, const store::Repo& repo,
                                  const std::string& rev, const std::string& path,
                                  std::int64_t limit);
// The size in bytes of the file at the revision and path (BlobSize).
Result<std::int64_t> cBlobSize(Server& s, const base::Context& ctx, const store::Repo& repo,
                               const std::string& rev, const std::string& path);
// One page of the revision's history, newest first (LogPage).
Result<std::vector<gitrepo::Commit>> cLogPage(Server& s, const base::Context& ctx,
                                              const store::Repo& repo, const std::string& rev,
                                              int skip, int count);

// After every change of a repository's refs: drops its "refs" bucket (gone when this returns)
// and schedules refreshCache in the background.
void refsChanged(Server& s, const store::Repo& repo);

// The graph of the repository's default branch, 40 commits, through the shared graph cache
// (loaded from git on a miss), and the drop of every cached graph of a repository.
Result<std::shared_ptr<const gitgraph::Graph>> repoGraph(Server& s, const base::Context& ctx,
                                                         const store::Repo& repo);
void dropGraph(Server& s, const store::Repo& repo);

// Recomputes the ref-level answers and what the overview page of the default branch reads, so
// the next visitor finds them cached. Results and errors are ignored.
void refreshCache(Server& s, const base::Context& ctx, const store::Repo& repo);

// Runs the refreshes in the background: at most two at once and never two of one repository;
// a request for a repository that is still waiting joins it, and one for a repository being
// refreshed runs again afterwards, so every ref change is followed by a refresh that starts
// after it. A worker that finds nothing to do for the idle time ends; the next refresh starts
// one again.
class CacheRefresher {
 public:
  using Work = std::function<void(const base::Context& ctx, const store::Repo& repo)>;
  explicit CacheRefresher(Work work,
                          std::chrono::milliseconds idle = std::chrono::milliseconds(10'000));
  // Ends the running refreshes (their git is killed), drops the waiting ones and waits.
  ~CacheRefresher();
  CacheRefresher(const CacheRefresher&) = delete;
  CacheRefresher& operator=(const CacheRefresher&) = delete;

  void Schedule(const store::Repo& repo);
  // Waits until no refresh waits or runs, at most the given time; whether that happened.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Workers alive now (for tests and diagnostics).
  std::size_t Workers();

 private:
  void work();

  static constexpr std::size_t kWorkers = 2;
  Work work_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::int64_t> queue_;                         // Waiting repository ids, oldest first.
  std::unordered_map<std::int64_t, store::Repo> waiting_;  // By id.
  std::unordered_set<std::int64_t> running_;
  bool stopping_ = false;
  std::chrono::milliseconds idle_;
  std::vector<std::jthread> workers_;  // Started as refreshes arrive; guarded by mu_.
  // A worker that ended waits here to be joined by the next one that ends, or by the
  // destructor; guarded by mu_.
  std::jthread ended_;
};

// The repository area's own state (Server::area): the read cache, the reads under way, the
// refreshes that follow ref changes, the commit graphs and the generations of every
// repository's git. The refreshes end first when it goes.
class RepoArea {
 public:
  explicit RepoArea(Server& srv);
  ~RepoArea();

  std::shared_ptr<readcache::Cache> ReadCache();
  void SetReadCache(std::shared_ptr<readcache::Cache> cache);
  CacheRefresher& Refresher() { return refresher_; }
  // Made on the first call.
  std::shared_ptr<gitgraph::Cache> Graphs();
  // The cached reads under way, by repository, bucket and key: readers of an answer that is
  // being read or computed wait for it instead of reading it once more each. A read that began
  // before a change of refs is joined by no reader who came after it (RefsEpoch).
  base::Flights& Reads() { return reads_; }
  // Raised by every change of refs (refsChanged), before it returns.
  std::uint64_t RefsEpoch() const { return refsEpoch_.load(); }
  void RefsMoved() { ++refsEpoch_; }
  // The generation of what git says of a repository: a new one with every change of its refs
  // (refsChanged), when the repository goes (its id may come back for another one) and, for
  // every repository, when the read cache is cleared. What was read of a repository's git
  // under one generation still holds while that generation stands; no generation comes twice.
  std::uint64_t GitGen(std::int64_t repo);
  void NewGitGen(std::int64_t repo);
  void NewGitGens();
  // Counts of changes by a key of object ids (cCommitTotals, cCompareTotals), the oldest let
  // go past kTotalsHeld of them.
  std::optional<gitrepo::DiffTotals> HeldTotals(const std::string& key);
  void HoldTotals(const std::string& key, const gitrepo::DiffTotals& totals);
  static constexpr std::size_t kTotalsHeld = 1024;

 private:
  std::mutex gensMu_;
  std::uint64_t lastGen_ = 0;   // The newest generation given; guarded by gensMu_.
  std::uint64_t floorGen_ = 0;  // Every repository's since NewGitGens; guarded by gensMu_.
  std::unordered_map<std::int64_t, std::uint64_t> gens_;  // Newer ones; guarded by gensMu_.
  std::mutex totalsMu_;
  std::unordered_map<std::string, gitrepo::DiffTotals> totals_;  // Guarded by totalsMu_.
  std::deque<std::string> totalsOrder_;                          // Oldest first; by totalsMu_.
  std::shared_mutex cacheMu_;
  std::shared_ptr<readcache::Cache> rcache_;  // Guarded by cacheMu_.
  base::Flights reads_;
  std::atomic<std::uint64_t> refsEpoch_{0};
  std::once_flag graphOnce_;
  std::shared_ptr<gitgraph::Cache> graphs_;  // Set once through graphOnce_.
  CacheRefresher refresher_;                 // Last: its tasks end before the rest goes.
};
RepoArea& repoArea(Server& s);

}  // namespace wendrix::server
