/*
 * Answers git queries about a repository through a read cache, so that repeated reads need not run
 * git again. A revision is first turned into a RevKey, which separates answers bound to an object
 * id from answers that go when refs change; the query then looks in memory, in the stored JSON and
 * at last asks git. When refs change, refsChanged drops the ref-bound answers and the graph, gives
 * the repository a new git generation and schedules a refresh. The refresher's worker threads then
 * read the overview's data ahead through the same functions. RepoArea holds the state they share.
 */
#include "server/repo/gitcache.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "gitgraph/cache.h"
#include "gitrepo/bare.h"
#include "gitrepo/history.h"
#include "gitrepo/pages.h"
#include "gitrepo/tags.h"
#include "server/core/server.h"
#include "server/repo/cards.h"
#include "server/repo/docs.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using readcache::Bucket;

// The graph cache's byte limit, by its size estimate, and the commits of the overview's graph.
constexpr std::int64_t kGraphCacheBytes = 8 << 20;
constexpr int kGraphCommits = 40;
// The rows of the overview's first page of the top level, which the refresh reads ahead.
constexpr std::size_t kOverviewRows = 500;

// JSON forms of the cached values, with the records' field names as keys. Decoding is strict:
// a missing key or a wrong type makes the entry a miss (and it is computed again).

json enc(const std::string& v) { return v; }
json enc(std::int64_t v) { return v; }
json enc(const gitrepo::Commit& c) {
  return {{"SHA", c.SHA},         {"Short", c.Short}, {"Author", c.Author},
          {"Email", c.Email},     {"Date", c.Date},   {"Unix", c.Unix},
          {"Subject", c.Subject}, {"Body", c.Body},   {"Cut", c.Cut}};
}
json enc(const gitrepo::Entry& e) {
  return {{"Mode", e.Mode}, {"Type", e.Type}, {"SHA", e.SHA}, {"Name", e.Name}};
}
json enc(const gitrepo::Counts& c) {
  return {{"Commits", c.commits}, {"Branches", c.branches}, {"Tags", c.tags}};
}
json enc(const gitrepo::BlobContent& b) { return {{"Text", b.text}, {"Binary", b.binary}}; }
json enc(const gitrepo::BranchTip& t) {
  return {{"Name", t.Name}, {"SHA", t.SHA}, {"Subject", t.Subject}, {"Date", t.Date}};
}
json enc(const gitrepo::TagInfo& t) {
  return {{"Name", t.Name},           {"Annotated", t.Annotated},         {"Message", t.Message},
          {"CommitSHA", t.CommitSHA}, {"CommitSubject", t.CommitSubject}, {"Unix", t.Unix}};
}
// A pair without keys, [Name, Unix]: the decoder reads it by position, so the order must change in
// both places or in neither.
json enc(const gitrepo::RefRow& r) { return json::array({r.Name, r.Unix}); }
// Ahead first.
json enc(const gitrepo::AheadBehindCounts& c) { return json::array({c.ahead, c.behind}); }
// An empty list or map is stored as null, as the query's absent result would be.
template <class T>
json enc(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  json out = json::array();
  // The call resolves to the overloads declared above this template. A form for a new record type
  // of another namespace has to stand above it too, since argument-dependent lookup does not
  // search here.
  for (const auto& v : list) out.push_back(enc(v));
  return out;
}
template <class T>
json enc(const std::unordered_map<std::string, T>& map) {
  if (map.empty()) return nullptr;
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = enc(v);
  return out;
}
// The paths in their order as one text, and the length and commit of each in a flat list.
json enc(const TouchMap& t) {
  // The paths "a/b.txt" of commit 0 and "c" of commit 2 become Names "a/b.txtc" and Paths [7, 0,
  // 1, 2]. No separator is stored: the lengths alone cut the text apart again, so both lists must
  // keep the same order.
  std::string names;
  names.reserve(t.names.size());
  json paths = json::array();
  for (const TouchMap::Path& p : t.paths) {
    names.append(t.Name(p));
    paths.push_back(p.len);
    paths.push_back(p.commit);
  }
  return {{"Commits", enc(t.commits)}, {"Names", std::move(names)}, {"Paths", std::move(paths)}};
}
json enc(const gitrepo::RefPage& p) { return {{"Rows", enc(p.Rows)}, {"Total", p.Total}}; }
json enc(const gitrepo::TreePage& p) {
  return {{"Entries", enc(p.Entries)}, {"Total", p.Total}, {"Also", enc(p.Also)}};
}
json enc(const TreeOutline& o) {
  return {{"Count", o.Count}, {"Whole", o.Whole}, {"Entries", enc(o.Entries)}};
}

// Each throws json::exception when the form does not fit.
void dec(const json& j, std::string& v) { v = j.get<std::string>(); }
void dec(const json& j, std::int64_t& v) {
  // Without this check get would turn a stored 1.5 into 1 instead of refusing the entry.
  if (!j.is_number_integer()) throw json::type_error::create(302, "not an integer", &j);
  v = j.get<std::int64_t>();
}
void dec(const json& j, gitrepo::Commit& c) {
  // at throws for a missing key, which is what makes the entry a miss; operator[] on a const json
  // does not report one.
  c.SHA = j.at("SHA").get<std::string>();
  c.Short = j.at("Short").get<std::string>();
  c.Author = j.at("Author").get<std::string>();
  c.Email = j.at("Email").get<std::string>();
  c.Date = j.at("Date").get<std::string>();
  c.Unix = j.at("Unix").get<std::int64_t>();
  c.Subject = j.at("Subject").get<std::string>();
  c.Body = j.at("Body").get<std::string>();
  c.Cut = j.at("Cut").get<bool>();
}
void dec(const json& j, gitrepo::Entry& e) {
  e.Mode = j.at("Mode").get<std::string>();
  e.Type = j.at("Type").get<std::string>();
  e.SHA = j.at("SHA").get<std::string>();
  e.Name = j.at("Name").get<std::string>();
}
void dec(const json& j, gitrepo::Counts& c) {
  c.commits = j.at("Commits").get<std::int64_t>();
  c.branches = j.at("Branches").get<std::int64_t>();
  c.tags = j.at("Tags").get<std::int64_t>();
}
void dec(const json& j, gitrepo::BlobContent& b) {
  b.text = j.at("Text").get<std::string>();
  b.binary = j.at("Binary").get<bool>();
}
void dec(const json& j, gitrepo::BranchTip& t) {
  t.Name = j.at("Name").get<std::string>();
  t.SHA = j.at("SHA").get<std::string>();
  t.Subject = j.at("Subject").get<std::string>();
  t.Date = j.at("Date").get<std::string>();
}
void dec(const json& j, gitrepo::TagInfo& t) {
  t.Name = j.at("Name").get<std::string>();
  t.Annotated = j.at("Annotated").get<bool>();
  t.Message = j.at("Message").get<std::string>();
  t.CommitSHA = j.at("CommitSHA").get<std::string>();
  t.CommitSubject = j.at("CommitSubject").get<std::string>();
  t.Unix = j.at("Unix").get<std::int64_t>();
}
void dec(const json& j, gitrepo::RefRow& r) {
  // The size is checked because at(0) and at(1) would also accept a longer list and ignore the
  // rest.
  if (!j.is_array() || j.size() != 2) throw json::type_error::create(302, "not a pair", &j);
  r.Name = j.at(0).get<std::string>();
  r.Unix = j.at(1).get<std::int64_t>();
}
void dec(const json& j, gitrepo::AheadBehindCounts& c) {
  if (!j.is_array() || j.size() != 2) throw json::type_error::create(302, "not a pair", &j);
  c.ahead = j.at(0).get<std::int64_t>();
  c.behind = j.at(1).get<std::int64_t>();
}
template <class T>
void dec(const json& j, std::vector<T>& list) {
  list.clear();
  // The counterpart of enc, which writes an empty list as null: it comes back as an empty list,
  // not as a miss.
  if (j.is_null()) return;
  if (!j.is_array()) throw json::type_error::create(302, "not a list", &j);
  for (const auto& item : j) dec(item, list.emplace_back());
}
template <class T>
void dec(const json& j, std::unordered_map<std::string, T>& map) {
  map.clear();
  if (j.is_null()) return;
  if (!j.is_object()) throw json::type_error::create(302, "not a map", &j);
  for (const auto& [k, v] : j.items()) dec(v, map[k]);
}
void dec(const json& j, TouchMap& t) {
  std::vector<gitrepo::Commit> commits;
  dec(j.at("Commits"), commits);
  // A reference into j, and the paths below are views into that same text, so nothing is copied
  // here; j has to live until TouchMap::Of has returned.
  const std::string& names = j.at("Names").get_ref<const std::string&>();
  const json& lengths = j.at("Paths");
  if (!lengths.is_array() || lengths.size() % 2 != 0)
    throw json::type_error::create(302, "not pairs", &lengths);
  std::vector<std::pair<std::string_view, std::uint32_t>> paths;
  paths.reserve(lengths.size() / 2);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lengths.size(); i += 2) {
    const auto len = lengths[i].get<std::uint32_t>();
    const auto commit = lengths[i + 1].get<std::uint32_t>();
    // at never exceeds names.size(), so the subtraction cannot wrap round. With 8 characters of
    // names and at = 7, a length of 1 fits and 2 is refused. The commit is an index into the
    // decoded list and must lie inside it.
    if (len > names.size() - at || commit >= commits.size())
      throw json::out_of_range::create(401, "path out of range", &lengths);
    paths.emplace_back(std::string_view(names).substr(at, len), commit);
    at += len;
  }
  t = TouchMap::Of(std::move(commits), paths);
}
void dec(const json& j, gitrepo::RefPage& p) {
  dec(j.at("Rows"), p.Rows);
  p.Total = j.at("Total").get<std::int64_t>();
}
void dec(const json& j, gitrepo::TreePage& p) {
  dec(j.at("Entries"), p.Entries);
  p.Total = j.at("Total").get<std::int64_t>();
  dec(j.at("Also"), p.Also);
}
void dec(const json& j, TreeOutline& o) {
  o.Count = j.at("Count").get<std::int64_t>();
  o.Whole = j.at("Whole").get<bool>();
  dec(j.at("Entries"), o.Entries);
}

// Estimated memory of the decoded values in bytes, for the bound of the values held in memory:
// the objects themselves and what their texts, lists and maps allocate.
std::int64_t heapOf(const std::string& v) {
  // In libstdc++ a text of up to 15 characters lies inside the string object, which sizeof has
  // counted already. A longer one allocates its capacity and a terminator: a capacity of 40 counts
  // as 41 bytes.
  return v.capacity() > 15 ? static_cast<std::int64_t>(v.capacity()) + 1 : 0;
}
std::int64_t heapOf(std::int64_t) { return 0; }
std::int64_t heapOf(const gitrepo::Commit& c) {
  return heapOf(c.SHA) + heapOf(c.Short) + heapOf(c.Author) + heapOf(c.Email) + heapOf(c.Date) +
         heapOf(c.Subject) + heapOf(c.Body);
}
std::int64_t heapOf(const gitrepo::Entry& e) {
  return heapOf(e.Mode) + heapOf(e.Type) + heapOf(e.SHA) + heapOf(e.Name);
}
std::int64_t heapOf(const gitrepo::Counts&) { return 0; }
std::int64_t heapOf(const gitrepo::BlobContent& b) { return heapOf(b.text); }
std::int64_t heapOf(const gitrepo::BranchTip& t) {
  return heapOf(t.Name) + heapOf(t.SHA) + heapOf(t.Subject) + heapOf(t.Date);
}
std::int64_t heapOf(const gitrepo::TagInfo& t) {
  return heapOf(t.Name) + heapOf(t.Message) + heapOf(t.CommitSHA) + heapOf(t.CommitSubject);
}
std::int64_t heapOf(const gitrepo::RefRow& r) { return heapOf(r.Name); }
std::int64_t heapOf(const gitrepo::AheadBehindCounts&) { return 0; }
template <class T>
std::int64_t heapOf(const std::vector<T>& list) {
  // Capacity, not size, because unused slots take memory too. sizeof(T) covers the elements
  // themselves, so the loop adds just what each of them allocates: four slots of std::int64_t are
  // 32 bytes and nothing more.
  std::int64_t n = static_cast<std::int64_t>(list.capacity() * sizeof(T));
  for (const auto& v : list) n += heapOf(v);
  return n;
}
std::int64_t heapOf(const TreeOutline& o) { return heapOf(o.Entries); }
std::int64_t heapOf(const gitrepo::RefPage& p) { return heapOf(p.Rows); }
std::int64_t heapOf(const gitrepo::TreePage& p) { return heapOf(p.Entries) + heapOf(p.Also); }
std::int64_t heapOf(const TouchMap& t) {
  return heapOf(t.commits) + heapOf(t.names) +
         static_cast<std::int64_t>(t.paths.capacity() * sizeof(TouchMap::Path));
}
template <class T>
std::int64_t heapOf(const std::unordered_map<std::string, T>& map) {
  // A node holds the pair, the link to the next node and the stored hash.
  constexpr std::size_t kNode = sizeof(std::pair<const std::string, T>) + 2 * sizeof(void*);
  // The bucket array is one pointer for each bucket, and the nodes come on top. With 64-bit
  // libstdc++ a map of text to text has nodes of 64 + 16 = 80 bytes, before the texts that do not
  // fit inside their strings.
  std::int64_t n =
      static_cast<std::int64_t>(map.bucket_count() * sizeof(void*) + map.size() * kNode);
  for (const auto& [k, v] : map) n += heapOf(k) + heapOf(v);
  return n;
}
// The figure handed to the cache with a held value. heapOf leaves out the object itself, so it is
// added here once, at the outermost level.
template <class T>
std::int64_t sizeOf(const T& value) {
  return static_cast<std::int64_t>(sizeof(T)) + heapOf(value);
}

// False for text that is not JSON and for JSON of another shape. After a failure out may be partly
// filled, so the caller must throw it away.
template <class T>
bool decodeJSON(std::string_view text, T& out) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  try {
    dec(j, out);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The stored text; none when a text in it is not valid UTF-8. Such a value is not cached, so
// a cached read always gives the bytes git gave.
template <class T>
std::optional<std::string> encodeJSON(const T& value) {
  try {
    return enc(value).dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The read-through: the answer held in memory, the stored one (then held), or the computed one,
// stored and held with the generation taken before reading or computing so that a drop
// meanwhile keeps it out. The answer is the held value itself, so a large one is not copied.
// Readers that miss together read or compute it once (RepoArea::Reads), with a cache or not.
template <class T, class F>
Result<std::shared_ptr<const T>> cachedShared(Server& s, const base::Context& ctx,
                                              std::int64_t repo_id, Bucket bucket,
                                              const std::string& key, F&& compute) {
  // This copy of the pointer keeps the cache alive to the end of the read, even when SetReadCache
  // replaces it meanwhile. Null means that there is no cache: the answer is computed and not kept.
  std::shared_ptr<readcache::Cache> cache = ReadCache(s);
  if (cache) {
    // The quick way out: a value held in memory needs no flight and no decoding.
    if (auto held = cache->Held<T>(repo_id, bucket, key)) return held;
  }
  RepoArea& area = repoArea(s);
  const std::uint64_t gen = cache ? cache->Gen(repo_id) : 0;
  // Repository 7, generation 3 and refs epoch 12 with the key "tags" give "7/refs/3/12/tags". The
  // generation and the epoch are in it so that a reader who comes after a change does not join a
  // read begun before it. Without a cache the generation is 0 and the epoch alone tells them
  // apart.
  const std::string flight = std::to_string(repo_id) +
                             (bucket == Bucket::kSha ? "/sha/" : "/refs/") + std::to_string(gen) +
                             "/" + std::to_string(area.RefsEpoch()) + "/" + key;
  return area.Reads().Do<T>(ctx, flight, [&]() -> Result<std::shared_ptr<const T>> {
    if (!cache) return std::make_shared<const T>(TRY(compute()));
    // Held by a reader that went before, between the look above and this one.
    if (auto held = cache->Held<T>(repo_id, bucket, key)) return held;
    // Not const yet, because the decoder fills it in place; it becomes the shared const value
    // below without a copy.
    auto stored = std::make_shared<T>();
    if (cache->GetJSON(repo_id, bucket, key,
                       [&](std::string_view text) { return decodeJSON(text, *stored); })) {
      std::shared_ptr<const T> value = std::move(stored);
      cache->HoldAt<T>(repo_id, bucket, key, value, sizeOf(*value), gen);
      return value;
    }
    // Lets go of what a failed decoding may have left behind before git is asked.
    stored.reset();
    // An error leaves the function here, so failures are neither stored nor held and the next
    // reader asks git again.
    auto value = std::make_shared<const T>(TRY(compute()));
    // A value that has no JSON form is still returned, but it is not held in memory either.
    if (auto text = encodeJSON(*value)) {
      cache->PutJSONAt(repo_id, bucket, key, *text, gen);
      cache->HoldAt<T>(repo_id, bucket, key, value, sizeOf(*value), gen);
    }
    return value;
  });
}

template <class T, class F>
Result<T> cachedRead(Server& s, const base::Context& ctx, std::int64_t repo_id, Bucket bucket,
                     const std::string& key, F&& compute) {
  // Hands out a copy of the held value, which suits small answers. Large ones are read with
  // cachedShared.
  return *TRY(cachedShared<T>(s, ctx, repo_id, bucket, key, std::forward<F>(compute)));
}

// A read of a revision keyed by revKey: git is asked with the key's revision, so what is
// stored under an object id is that id's answer. A failure is asked again with the revision
// as given, so an error names what the caller asked for; nothing of that second run is stored.
// A failure is asked again with the name (the branch's or tag's full name, else the revision
// as given), so an error names what the caller asked for; nothing of that second run is stored.
template <class T, class Q>
Result<std::shared_ptr<const T>> revShared(Server& s, const base::Context& ctx,
                                           const store::Repo& repo, const RevKey& k,
                                           const std::string& key, Q&& query) {
  // The query gets k.rev, not the text the caller gave, so that the answer belongs to the revision
  // in the key.
  auto value = cachedShared<T>(s, ctx, repo.ID, k.bucket, key, [&] { return query(k.rev); });
  // This run goes past the cache and the shared flight. When it succeeds its answer is returned
  // all the same. Where both revisions are equal, as for one given as an object id, asking again
  // would change nothing and the first error stands.
  if (!value && k.rev != k.named) return std::make_shared<const T>(TRY(query(k.named)));
  return value;
}

template <class T, class Q>
Result<T> revRead(Server& s, const base::Context& ctx, const store::Repo& repo, const RevKey& k,
                  const std::string& key, Q&& query) {
  // A copy again, as in cachedRead; callers that pass a large value on use revShared.
  return *TRY(revShared<T>(s, ctx, repo, k, key, std::forward<Q>(query)));
}

}  // namespace

// The work runs on the refresher's threads and refers to srv, which must therefore outlive them.
// No thread is started here; the first Schedule does that.
RepoArea::RepoArea(Server& srv)
    : refresher_([&srv](const base::Context& ctx, const store::Repo& repo) {
        refreshCache(srv, ctx, repo);
      }) {}

RepoArea::~RepoArea() = default;

void RepoArea::SetReadCache(std::shared_ptr<readcache::Cache> cache) {
  std::unique_lock lock(cacheMu_);
  // Reads under way keep their own pointer to the former cache and finish with it. A null pointer
  // turns the read cache off.
  rcache_ = std::move(cache);
}

std::shared_ptr<readcache::Cache> RepoArea::ReadCache() {
  std::shared_lock lock(cacheMu_);
  return rcache_;
}

std::shared_ptr<gitgraph::Cache> RepoArea::Graphs() {
  // Made at the first request; call_once lets threads that ask together get the same cache.
  std::call_once(graphOnce_,
                 [&] { graphs_ = std::make_shared<gitgraph::Cache>(kGraphCacheBytes); });
  return graphs_;
}

std::optional<gitrepo::DiffTotals> RepoArea::HeldTotals(const std::string& key) {
  std::lock_guard lock(totalsMu_);
  auto it = totals_.find(key);
  if (it == totals_.end()) return std::nullopt;
  return it->second;
}

void RepoArea::HoldTotals(const std::string& key, const gitrepo::DiffTotals& totals) {
  std::lock_guard lock(totalsMu_);
  // A key that is held already keeps its value. Going on would put it into totalsOrder_ a second
  // time, and the order would no longer match the map.
  if (!totals_.emplace(key, totals).second) return;
  totalsOrder_.push_back(key);
  // The entry that came first goes, whether or not it was read lately: HeldTotals does not change
  // the order.
  if (totalsOrder_.size() > kTotalsHeld) {
    totals_.erase(totalsOrder_.front());
    totalsOrder_.pop_front();
  }
}

std::uint64_t RepoArea::GitGen(std::int64_t repo) {
  std::lock_guard lock(gensMu_);
  auto it = gens_.find(repo);
  // A repository without a number of its own shares the floor, so the map needs entries just for
  // those changed since the last NewGitGens.
  return it == gens_.end() ? floorGen_ : it->second;
}

void RepoArea::NewGitGen(std::int64_t repo) {
  std::lock_guard lock(gensMu_);
  // One counter serves all repositories and only grows, so a new number differs from those handed
  // out before.
  gens_[repo] = ++lastGen_;
}

void RepoArea::NewGitGens() {
  std::lock_guard lock(gensMu_);
  // With 5 as the last number the floor becomes 6, and once the map is empty every repository
  // answers 6. That is above all earlier numbers, so each of them sees a change. Both steps need
  // the same lock, or a reader could still find an old entry.
  floorGen_ = ++lastGen_;
  gens_.clear();
}

RepoArea& repoArea(Server& s) { return s.area<RepoArea>(); }

std::shared_ptr<readcache::Cache> ReadCache(Server& s) { return repoArea(s).ReadCache(); }

void SetReadCache(Server& s, std::shared_ptr<readcache::Cache> cache) {
  repoArea(s).SetReadCache(std::move(cache));
}

Result<std::shared_ptr<const gitgraph::Graph>> repoGraph(Server& s, const base::Context& ctx,
                                                         const store::Repo& repo) {
  // The branch and the number of commits belong to the key because they shape the graph; dropGraph
  // goes by the repository's id alone.
  const std::string key = gitgraph::Key(repo.ID, nullptr, repo.DefaultBranch, kGraphCommits);
  const std::string git = s.Git, dir = TRY(gdir(s, repo));
  // Runs under the context that the graph cache passes in, not under the caller's.
  auto load = [&](const base::Context& c) -> Result<gitgraph::History> {
    auto h = TRY(gitrepo::GraphHistory(c, git, dir, kGraphCommits));
    gitgraph::History out;
    for (gitrepo::GraphCommit& gc : h.commits) {
      // Filled by position, so this order must match the fields of the gitgraph record.
      out.commits.push_back({std::move(gc.SHA), std::move(gc.Short), std::move(gc.Author),
                             std::move(gc.Email), std::move(gc.Subject), gc.Unix,
                             std::move(gc.Parents)});
    }
    for (gitrepo::GraphRef& gr : h.refs) {
      out.refs.push_back(
          {std::move(gr.Name), std::move(gr.SHA), std::string(gitrepo::KindText(gr.Kind))});
    }
    return out;
  };
  return repoArea(s).Graphs()->Get(ctx, key, repo.DefaultBranch, load);
}

void dropGraph(Server& s, const store::Repo& repo) { repoArea(s).Graphs()->Drop(repo.ID); }

Result<std::string> gdir(Server& s, const store::Repo& repo) {
  return gitrepo::Dir(s.StoragePath(), repo.OwnerPath, repo.Name);
}

bool isFullID(std::string_view rev) {
  // The lengths in hex digits of git's SHA-1 and SHA-256 ids. A shortened id such as "abc1234"
  // does not count, as it may become ambiguous later; nor does one in capitals, so that an object
  // has one spelling in the keys.
  if (rev.size() != 40 && rev.size() != 64) return false;
  return std::all_of(rev.begin(), rev.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives the bucket, the text for cache keys, the revision to ask git with, and the name for a
// second try. A branch "main" that resolves to the full id X gives (kSha, X, X,
// "refs/heads/main"); a name that resolves to nothing gives (kRefs, name, kNoRef, kNoRef), so git
// is asked with kNoRef and not with the raw text.
RevKey revKey(Server& s, const base::Context& ctx, const store::Repo& repo,
              const std::string& rev) {
  // An empty revision stands for HEAD, read like any name.
  const std::string name = rev.empty() ? "HEAD" : rev;
  const std::string none(gitrepo::kNoRef);
  if (gitrepo::IsObjectID(name)) {
    // Capitals and small letters share one entry. No git run is needed, and whether the object
    // exists is not checked here: the query itself will tell.
    const std::string id = base::ToLower(name);
    return {Bucket::kSha, id, id, id};
  }
  auto dir = gdir(s, repo);
  if (!dir) return {Bucket::kRefs, rev, none, none};
  gitrepo::Resolved read;
  if (ReadCache(s)) {
    // A name is resolved by git once for the refs as they stand (one run that asks for its
    // candidates alone, never the list of every ref): every change of refs lets the answer go.
    auto held = cachedRead<std::vector<std::string>>(
        s, ctx, repo.ID, Bucket::kRefs, "name:" + name, [&]() -> Result<std::vector<std::string>> {
          // Kept as a list of two texts, the ref and then the id, because lists of texts already
          // have a JSON form.
          gitrepo::Resolved r = TRY(gitrepo::ResolveName(ctx, s.Git, *dir, name));
          return std::vector<std::string>{r.ref, r.id};
        });
    // A failure or a list of another length leaves read empty, and the name then counts as not
    // found below.
    if (held && held->size() == 2) read = {(*held)[0], (*held)[1]};
  } else {
    read = gitrepo::ResolveName(ctx, s.Git, *dir, name).value_or(gitrepo::Resolved{});
  }
  if (!read.Found()) return {Bucket::kRefs, rev, none, none};
  // The full name tells apart a branch and a tag that share a short name. A revision that is no
  // ref has its id as its name.
  const std::string named = read.ref.empty() ? read.id : read.ref;
  // The answers hang on the id, not on the name. When the branch moves, its name leads to another
  // id and so to other keys, and what is stored under the old id stays right.
  if (isFullID(read.id)) return {Bucket::kSha, read.id, read.id, named};
  return {Bucket::kRefs, rev, read.id, named};
}

Result<RefMap> cRefs(Server& s, const base::Context& ctx, const store::Repo& repo) {
  // Worked out before the cache is asked, so a repository whose folder cannot be told fails even
  // when an answer is still stored. cBranches and cTags keep the same order.
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<RefMap>(s, ctx, repo.ID, Bucket::kRefs, "refs",
                            [&] { return gitrepo::Refs(ctx, s.Git, dir); });
}

Result<std::vector<std::string>> cBranches(Server& s, const base::Context& ctx,
                                           const store::Repo& repo) {
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<std::vector<std::string>>(s, ctx, repo.ID, Bucket::kRefs, "branches",
                                              [&] { return gitrepo::Branches(ctx, s.Git, dir); });
}

Result<std::vector<gitrepo::BranchTip>> cBranchTips(Server& s, const base::Context& ctx,
                                                    const store::Repo& repo) {
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<std::vector<gitrepo::BranchTip>>(
      s, ctx, repo.ID, Bucket::kRefs, "tips", [&] { return gitrepo::BranchTips(ctx, s.Git, dir); });
}

Result<std::vector<std::string>> cTags(Server& s, const base::Context& ctx,
                                       const store::Repo& repo) {
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<std::vector<std::string>>(s, ctx, repo.ID, Bucket::kRefs, "tags",
                                              [&] { return gitrepo::Tags(ctx, s.Git, dir); });
}

Result<std::vector<gitrepo::TagInfo>> cListTags(Server& s, const base::Context& ctx,
                                                const store::Repo& repo) {
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<std::vector<gitrepo::TagInfo>>(s, ctx, repo.ID, Bucket::kRefs, "listtags", [&] {
    return gitrepo::ListTags(ctx, s.Git, dir);
  });
}

namespace {

std::string kindKey(gitrepo::RefKind kind) {
  return kind == gitrepo::RefKind::kBranches ? "b" : "t";
}

}  // namespace

Result<std::shared_ptr<const gitrepo::RefPage>> cRefPage(
    Server& s, const base::Context& ctx, const store::Repo& repo, gitrepo::RefKind kind,
    gitrepo::RefOrder order, const std::string& filter_key,
    const std::function<bool(const gitrepo::RefRow&)>& keep, std::size_t offset,
    std::size_t limit) {
  const std::string dir = TRY(gdir(s, repo));
  // The first 20 branches by date without a filter have the key "refpage:b:new:0:20:". keep itself
  // cannot be part of it, so filter_key must stand for the filter fully: two different filters
  // under one filter_key would get each other's rows.
  const std::string key = "refpage:" + kindKey(kind) +
                          (order == gitrepo::RefOrder::kNewest ? ":new:" : ":name:") +
                          std::to_string(offset) + ":" + std::to_string(limit) + ":" + filter_key;
  return cachedShared<gitrepo::RefPage>(s, ctx, repo.ID, Bucket::kRefs, key, [&] {
    return gitrepo::ListRefPage(ctx, s.Git, dir, kind, order, keep, offset, limit);
  });
}

Result<std::int64_t> cRefCount(Server& s, const base::Context& ctx, const store::Repo& repo,
                               gitrepo::RefKind kind) {
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<std::int64_t>(s, ctx, repo.ID, Bucket::kRefs, "count:" + kindKey(kind),
                                  [&] { return gitrepo::CountRefs(ctx, s.Git, dir, kind); });
}

Result<std::vector<gitrepo::BranchTip>> cBranchTipsNamed(Server& s, const base::Context& ctx,
                                                         const store::Repo& repo,
                                                         const std::vector<std::string>& names) {
  const std::string dir = TRY(gdir(s, repo));
  // A ref name cannot contain a space, so the joined text stands for just one list. The same names
  // in another order make another entry, since the answer may follow that order.
  return cachedRead<std::vector<gitrepo::BranchTip>>(
      s, ctx, repo.ID, Bucket::kRefs, "tipsof:" + base::Join(names, " "),
      [&] { return gitrepo::BranchTipsNamed(ctx, s.Git, dir, names); });
}

Result<std::vector<gitrepo::TagInfo>> cTagsNamed(Server& s, const base::Context& ctx,
                                                 const store::Repo& repo,
                                                 const std::vector<std::string>& names) {
  const std::string dir = TRY(gdir(s, repo));
  return cachedRead<std::vector<gitrepo::TagInfo>>(
      s, ctx, repo.ID, Bucket::kRefs, "tagsof:" + base::Join(names, " "),
      [&] { return gitrepo::TagsNamed(ctx, s.Git, dir, names); });
}

PickerBranches pickerBranches(Server& s, const base::Context& ctx, const store::Repo& repo) {
  PickerBranches out;
  if (auto page = cRefPage(s, ctx, repo, gitrepo::RefKind::kBranches, gitrepo::RefOrder::kName, "",
                           nullptr, 0, kPickerRows)) {
    // The page's own total, not the length of names, which is bounded by kPickerRows. When the
    // page cannot be read, the names stay empty and no error is told.
    out.total = (*page)->Total;
    for (const gitrepo::RefRow& row : (*page)->Rows) out.names.push_back(row.Name);
  }
  return out;
}

Result<gitrepo::Counts> cStats(Server& s, const base::Context& ctx, const store::Repo& repo,
                               const std::string& rev) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  // Among the ref-bound answers even for an object id, because the numbers of branches and tags
  // change with any push that adds or removes one. For the same reason the key takes the revision
  // as given.
  return cachedRead<gitrepo::Counts>(s, ctx, repo.ID, Bucket::kRefs, "stats:" + rev,
                                     [&] { return gitrepo::Stats(ctx, s.Git, dir, k.named); });
}

// Like revRead for two revisions: git is asked with both keys' revisions, and once more with
// the revisions as given when that fails.
Result<gitrepo::AheadBehindCounts> cAheadBehind(Server& s, const base::Context& ctx,
                                                const store::Repo& repo, const std::string& a,
                                                const std::string& b) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey ka = revKey(s, ctx, repo, a);
  RevKey kb = revKey(s, ctx, repo, b);
  // The answer outlives a change of refs only when both sides are fixed ids; one side that follows
  // the refs binds the pair to them.
  const Bucket bucket =
      ka.bucket == Bucket::kSha && kb.bucket == Bucket::kSha ? Bucket::kSha : Bucket::kRefs;
  auto query = [&](const std::string& x, const std::string& y) {
    return gitrepo::AheadBehind(ctx, s.Git, dir, x, y);
  };
  Result<gitrepo::AheadBehindCounts> value =
      cachedRead<gitrepo::AheadBehindCounts>(s, ctx, repo.ID, bucket, "ab:" + ka.key + ":" + kb.key,
                                             [&] { return query(ka.rev, kb.rev); });
  // One side that has another name is enough to ask again, and then both sides go by name. This
  // run is not stored.
  if (!value && (ka.rev != ka.named || kb.rev != kb.named)) return query(ka.named, kb.named);
  return value;
}

Result<gitrepo::Commit> cLastCommit(Server& s, const base::Context& ctx, const store::Repo& repo,
                                    const std::string& rev, const std::string& path) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revRead<gitrepo::Commit>(
      s, ctx, repo, k, "last:" + k.key + ":" + path,
      [&](const std::string& r) { return gitrepo::LastCommit(ctx, s.Git, dir, r, path); });
}

Result<gitrepo::Commit> cShow(Server& s, const base::Context& ctx, const store::Repo& repo,
                              const std::string& rev) {
  const std::string dir = TRY(gdir(s, repo));
  auto query = [&] { return gitrepo::Show(ctx, s.Git, dir, rev); };
  // Anything but a full lower-case id goes straight to git on each call, without a look at the
  // cache, as a name may mean another commit next time.
  if (!isFullID(rev)) return query();
  return cachedRead<gitrepo::Commit>(s, ctx, repo.ID, Bucket::kSha, "show:" + rev, query);
}

namespace {

std::string totalsKey(const store::Repo& repo, const std::string& ids) {
  return std::to_string(repo.ID) + ":" + ids;
}

}  // namespace

std::string resolvedID(Server& s, const base::Context& ctx, const store::Repo& repo,
                       const std::string& rev) {
  const RevKey k = revKey(s, ctx, repo, rev);
  // For an id the caller gave, this is its lower-case form, without proof that the object exists.
  if (k.bucket == Bucket::kSha) return k.rev;
  auto dir = gdir(s, repo);
  // Comes here when revKey found no full id. The ref is then read once more from git itself, past
  // the cache; an empty answer tells the caller that no id is known.
  if (!dir || !k.named.starts_with("refs/")) return "";
  const std::string id = gitrepo::RefID(ctx, s.Git, *dir, k.named).value_or("");
  return isFullID(id) ? id : "";
}

Result<gitrepo::DiffTotals> cCommitTotals(Server& s, const base::Context& ctx,
                                          const store::Repo& repo, const std::string& commit) {
  const std::string dir = TRY(gdir(s, repo));
  // Only a full id is looked up and held. The totals of a name are worked out on each call,
  // because refsChanged does not clear the held totals.
  const bool held = isFullID(commit);
  if (held) {
    if (auto totals = repoArea(s).HeldTotals(totalsKey(repo, commit))) return *totals;
  }
  const gitrepo::DiffRange range = TRY(gitrepo::CommitRange(ctx, s.Git, dir, commit));
  const gitrepo::DiffTotals totals = TRY(gitrepo::RangeTotals(ctx, s.Git, dir, range));
  if (held) holdCommitTotals(s, repo, commit, totals);
  return totals;
}

Result<gitrepo::DiffTotals> cCompareTotals(Server& s, const base::Context& ctx,
                                           const store::Repo& repo, const std::string& base,
                                           const std::string& head) {
  const std::string dir = TRY(gdir(s, repo));
  // Both sides become ids before the look at the held totals, so a branch that has moved leads to
  // another key and not to old numbers.
  const std::string a = resolvedID(s, ctx, repo, base), b = resolvedID(s, ctx, repo, head);
  // A side that names no ref: git tells what is missing.
  if (a.empty() || b.empty())
    return gitrepo::RangeTotals(ctx, s.Git, dir, TRY(gitrepo::CompareRange(base, head)));
  if (auto totals = repoArea(s).HeldTotals(totalsKey(repo, a + "..." + b))) return *totals;
  const gitrepo::DiffTotals totals =
      TRY(gitrepo::RangeTotals(ctx, s.Git, dir, TRY(gitrepo::CompareRange(a, b))));
  // Goes through the same function that other callers use, so the form of the key is written in
  // the same order, base first.
  holdCompareTotals(s, repo, a, b, totals);
  return totals;
}

void holdCommitTotals(Server& s, const store::Repo& repo, const std::string& commit,
                      const gitrepo::DiffTotals& totals) {
  // Other revisions are ignored without a word: under a name the totals would stay after the name
  // had moved.
  if (isFullID(commit)) repoArea(s).HoldTotals(totalsKey(repo, commit), totals);
}

void holdCompareTotals(Server& s, const store::Repo& repo, const std::string& base_id,
                       const std::string& head_id, const gitrepo::DiffTotals& totals) {
  // Both ids must be full. The key has the form that cCompareTotals looks up, "base...head" after
  // the repository's id; the two places must change together.
  if (isFullID(base_id) && isFullID(head_id))
    repoArea(s).HoldTotals(totalsKey(repo, base_id + "..." + head_id), totals);
}

Result<std::vector<gitrepo::Entry>> cTree(Server& s, const base::Context& ctx,
                                          const store::Repo& repo, const std::string& rev,
                                          const std::string& path) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revRead<std::vector<gitrepo::Entry>>(
      s, ctx, repo, k, "tree:" + k.key + ":" + path,
      [&](const std::string& r) { return gitrepo::Tree(ctx, s.Git, dir, r, path); });
}

Result<std::shared_ptr<const gitrepo::TreePage>> cFolderPage(
    Server& s, const base::Context& ctx, const store::Repo& repo, const std::string& rev,
    const std::string& path, std::size_t offset, std::size_t limit) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revShared<gitrepo::TreePage>(
      s, ctx, repo, k,
      "tpage:" + std::to_string(offset) + ":" + std::to_string(limit) + ":" + k.key + ":" + path,
      [&](const std::string& r) {
        // refreshCache hands the page's Also to findDocs, which relies on this filter: a name that
        // findDocs learns must be known to isDocName too.
        return gitrepo::ListTreePage(ctx, s.Git, dir, r, path, offset, limit,
                                     [](const gitrepo::Entry& e) { return isDocName(e); });
      });
}

Result<std::shared_ptr<const TreeOutline>> cTreeOutline(Server& s, const base::Context& ctx,
                                                        const store::Repo& repo,
                                                        const std::string& rev, std::size_t whole) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revShared<TreeOutline>(
      s, ctx, repo, k, "outline:" + std::to_string(whole) + ":" + k.key,
      [&](const std::string& r) -> Result<TreeOutline> {
        TreeOutline o;
        TRY(gitrepo::WalkTree(ctx, s.Git, dir, r, [&](gitrepo::Entry&& e) {
          // With whole = 2 and four entries, the first two are kept, the third empties the list
          // and the fourth is merely counted: Count is 4, Whole false, Entries empty. A tree of
          // exactly two keeps both, and an empty tree is whole with a count of 0.
          if (++o.Count <= static_cast<std::int64_t>(whole)) {
            o.Entries.push_back(std::move(e));
          } else if (!o.Entries.empty()) {
            // Past the bound only the count goes on.
            o.Entries.clear();
            // clear alone would keep the allocated slots for the rest of the walk.
            o.Entries.shrink_to_fit();
          }
          // Goes on past the bound, since the count has to cover the whole tree.
          return true;
        }));
        o.Whole = o.Count <= static_cast<std::int64_t>(whole);
        return o;
      });
}

Result<std::shared_ptr<const TouchMap>> cTouchShared(Server& s, const base::Context& ctx,
                                                     const store::Repo& repo,
                                                     const std::string& rev) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revShared<TouchMap>(s, ctx, repo, k, "touch:" + k.key, [&](const std::string& r) {
    return gitrepo::Touch(ctx, s.Git, dir, r);
  });
}

Result<TouchMap> cTouch(Server& s, const base::Context& ctx, const store::Repo& repo,
                        const std::string& rev) {
  // Copies the whole map, every path and commit in it; a caller that just reads it is better
  // served by cTouchShared.
  return *TRY(cTouchShared(s, ctx, repo, rev));
}

Result<std::string> cLanguage(
    Server& s, const base::Context& ctx, const store::Repo& repo, const std::string& rev,
    const std::function<Result<std::string>(const std::string& rev)>& count) {
  RevKey k = revKey(s, ctx, repo, rev);
  // count has to use the revision it is given, not the caller's rev: its answer is stored under
  // that revision. When it fails, it may be called a second time with the name.
  return revRead<std::string>(s, ctx, repo, k, "lang:" + k.key, count);
}

Result<gitrepo::BlobContent> cDoc(Server& s, const base::Context& ctx, const store::Repo& repo,
                                  const std::string& rev, const std::string& path,
                                  std::int64_t limit) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revRead<gitrepo::BlobContent>(
      s, ctx, repo, k, "doc:" + std::to_string(limit) + ":" + k.key + ":" + path,
      [&](const std::string& r) { return gitrepo::Blob(ctx, s.Git, dir, r, path, limit); });
}

Result<std::int64_t> cBlobSize(Server& s, const base::Context& ctx, const store::Repo& repo,
                               const std::string& rev, const std::string& path) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revRead<std::int64_t>(
      s, ctx, repo, k, "size:" + k.key + ":" + path,
      [&](const std::string& r) { return gitrepo::BlobSize(ctx, s.Git, dir, r, path); });
}

Result<std::vector<gitrepo::Commit>> cLogPage(Server& s, const base::Context& ctx,
                                              const store::Repo& repo, const std::string& rev,
                                              int skip, int count) {
  const std::string dir = TRY(gdir(s, repo));
  RevKey k = revKey(s, ctx, repo, rev);
  return revRead<std::vector<gitrepo::Commit>>(
      s, ctx, repo, k, "log:" + std::to_string(skip) + ":" + std::to_string(count) + ":" + k.key,
      [&](const std::string& r) { return gitrepo::LogPage(ctx, s.Git, dir, r, skip, count); });
}

// To be called when the new refs are in place: what is read after the drops is kept as the current
// state.
void refsChanged(Server& s, const store::Repo& repo) {
  // Ahead of the drops, so that a reader who comes from now on starts a flight of its own instead
  // of joining one begun with the old refs.
  repoArea(s).RefsMoved();
  if (auto cache = ReadCache(s)) cache->DropRefs(repo.ID);
  dropGraph(s, repo);
  // Last: a read between the drops and this takes the old generation and is never asked for
  // again, while one under the new generation can only see what the drops left, the new refs.
  repoArea(s).NewGitGen(repo.ID);
  // Just queues the repository; the caller does not wait for git.
  repoArea(s).Refresher().Schedule(repo);
}

// Run for its effect on the caches: the answers are thrown away, and a failure of one read does
// not stop the next.
void refreshCache(Server& s, const base::Context& ctx, const store::Repo& repo) {
  (void)repoGraph(s, ctx, repo);
  // The graph above has a cache of its own and is worth reading ahead in any case; the reads below
  // would be lost without a read cache.
  if (!ReadCache(s)) return;
  // The counts and first pages of the lists, never a whole list: a repository of many
  // branches or tags would hold them all in the cache.
  (void)cRefCount(s, ctx, repo, gitrepo::RefKind::kBranches);
  (void)cRefCount(s, ctx, repo, gitrepo::RefKind::kTags);
  const std::string& branch = repo.DefaultBranch;
  // Without a default branch there is no revision to read ahead for.
  if (branch.empty()) return;
  (void)cStats(s, ctx, repo, branch);
  (void)cLastCommit(s, ctx, repo, branch, "");
  (void)cTouchShared(s, ctx, repo, branch);
  // The overview's first page of the top level (list_pages.h: 500 rows a page).
  if (auto root = cFolderPage(s, ctx, repo, branch, "", 0, kOverviewRows)) {
    // The README is looked for in Also, not among the rows, so that it is found even when it is
    // not on the first page. Reading it ahead helps only readers who ask with the same limit.
    if (Docs docs = findDocs((*root)->Also); !docs.readme.empty())
      (void)cDoc(s, ctx, repo, branch, docs.readme, 200000);
  }
  (void)repoLanguage(s, ctx, branch, repo);
}

CacheRefresher::CacheRefresher(Work work, std::chrono::milliseconds idle)
    : work_(std::move(work)), ctx_(base::Context::Background()), idle_(idle) {
  // Replaces the plain context by one that the destructor can cancel; cancel_ belongs to exactly
  // this ctx_.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

CacheRefresher::~CacheRefresher() {
  std::vector<std::jthread> workers;
  std::jthread ended;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The threads are taken out under the lock but joined after it is released. A worker needs mu_
    // to get to its end, so joining with the lock held would wait for ever.
    workers = std::move(workers_);
    ended = std::move(ended_);
  }
  // Reaches a refresh that is running, through the context it was given, while the notification
  // wakes the workers that wait. ended is joined when it goes out of scope.
  cancel_();
  cv_.notify_all();
  workers.clear();  // Joins them.
}

std::size_t CacheRefresher::Workers() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void CacheRefresher::Schedule(const store::Repo& repo) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // A repository that is waiting already keeps its place and gets the newer row: scheduled three
  // times before its turn, it is refreshed once. queue_ and waiting_ hold the same ids, which work
  // relies on.
  auto [it, added] = waiting_.insert_or_assign(repo.ID, repo);
  if (added) queue_.push_back(repo.ID);
  // One worker busy with a repository and one more in the queue give 1 < 1 + 1, so a second is
  // started. An idle worker and one in the queue give 1 < 1 + 0, which is false: the idle one
  // takes it.
  if (workers_.size() < kWorkers && workers_.size() < queue_.size() + running_.size())
    workers_.emplace_back([this] { work(); });
  // Workers and WaitIdle wait on the same variable, so waking just one thread could wake the wrong
  // one.
  cv_.notify_all();
}

// True once nothing waits or runs, false when the limit passes first. Repositories scheduled
// meanwhile prolong the wait.
bool CacheRefresher::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && running_.empty(); });
}

// The loop of one worker. The lock is held throughout except while it waits or runs work_, so the
// queue, the waiting rows and the running ids change together.
void CacheRefresher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The oldest waiting repository that is not being refreshed already.
    auto next = queue_.end();
    bool woken = cv_.wait_for(lock, idle_, [&] {
      // A repository is not refreshed twice at the same time: with 7 running and 7 and 9 queued, 9
      // is taken. next stays valid afterwards because the lock is held from here until it is used.
      next = std::find_if(queue_.begin(), queue_.end(),
                          [&](std::int64_t id) { return !running_.contains(id); });
      return stopping_ || next != queue_.end();
    });
    // Checked first, so what still waits at the end is left undone.
    if (stopping_) return;
    if (!woken) {
      // Nothing to do for the idle time: this worker leaves the list and is joined later.
      auto self = std::find_if(workers_.begin(), workers_.end(), [](const std::jthread& t) {
        return t.get_id() == std::this_thread::get_id();
      });
      if (self == workers_.end()) return;
      // A thread cannot join itself, so it leaves its handle in ended_ and takes the one found
      // there. When A ends and later B, B joins A, and B is joined by the next to end or by the
      // destructor. No more than one handle is kept this way.
      std::jthread before = std::exchange(ended_, std::move(*self));
      workers_.erase(self);
      // Released before the join that follows, so that nobody waits for mu_ meanwhile.
      lock.unlock();
      return;  // `before` has ended or is about to: joined here.
    }
    // Copied before the erase, which makes next invalid.
    std::int64_t id = *next;
    queue_.erase(next);
    store::Repo repo = std::move(waiting_.at(id));
    // Leaves waiting_ before the work starts, so a change of refs during the refresh queues the
    // repository anew and is not lost.
    waiting_.erase(id);
    running_.insert(id);
    // Git may take long; Schedule and the other workers must not wait for it.
    lock.unlock();
    work_(ctx_, repo);
    lock.lock();
    running_.erase(id);
    // Wakes a worker that passed over this id while it was running, and WaitIdle when this was the
    // last one.
    cv_.notify_all();
  }
}

}  // namespace wendrix::server
