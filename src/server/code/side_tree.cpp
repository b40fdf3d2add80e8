// The bounded side tree of the folder and file pages and its rows route.
#include "server/code/side_tree.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/code/list_pages.h"
#include "server/code/repo_pages.h"
#include "server/core/answer.h"
#include "server/core/pipeline.h"
#include "server/core/render.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

// The folder listings a page reads at most: the top level and the folders nearest the current
// entry. A deeper way shows its folders without their contents.
constexpr std::size_t kListedFolders = 16;
// The longest filter text looked for; no path of a tree is longer.
constexpr std::size_t kFilterMax = 4096;

std::string sideParent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

std::string sidePath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// Where rows link to and how they read.
struct Place {
  Server& s;
  std::string repoPath;  // "/owner/name".
  std::string rev;
  std::string lang;
};

// One row as the "sidetree-row" template writes it, appended to out. A folder marked `more`
// has rows still to fetch when it opens.
void writeRow(const Place& at, std::string& out, const FileRow& row, bool more) {
  at.s.mustTemplates();
  const tmpl::Value data(tmpl::Map{{"Name", row.Name},
                                   {"Path", row.Path},
                                   {"Icon", row.Icon},
                                   {"Dir", row.Dir},
                                   {"Depth", row.Depth},
                                   {"Active", row.Active},
                                   {"Open", row.Open},
                                   {"More", more && row.Dir},
                                   {"Base", at.repoPath},
                                   {"Rev", at.rev}});
  if (auto done = at.s.tmpl->Execute(out, "sidetree-row", data, "en"); !done && at.s.Log)
    at.s.Log->Error("sjabloon", {{"name", "sidetree-row"}, base::ErrAttr(done.error())});
}

// The row of one entry (its full path and type) with the marks of the way to current.
void writeEntry(const Place& at, std::string& out, std::string_view path, std::string_view type,
                std::string_view current, bool more) {
  const std::vector<FileRow> one =
      treeRows({gitrepo::Entry{"", std::string(type), "", std::string(path)}}, current);
  writeRow(at, out, one.front(), more);
}

// The row saying how many entries of a folder were left out (n, after the first `shown` in git's
// order), with a link to the page of the folder's own listing where they begin; or, for a filter
// (match), that only the first n matches are shown.
void writeMore(const Place& at, std::string& out, const std::string& folder, std::int64_t n,
               bool match, std::int64_t shown = 0) {
  at.s.mustTemplates();
  const int depth =
      folder.empty()
          ? 0
          : std::min<int>(8, static_cast<int>(std::count(folder.begin(), folder.end(), '/')) + 1);
  const tmpl::Value data(
      tmpl::Map{{"Depth", depth},
                {"Path", folder},
                {"N", n},
                {"Match", match},
                {"URL", folderPageURL(std::string_view(at.repoPath).substr(1), at.rev, folder,
                                      shown / kFolderPerPage + 1)},
                {"Base", at.repoPath},
                {"Rev", at.rev}});
  if (auto done = at.s.tmpl->Execute(out, "sidetree-more", data, at.lang); !done && at.s.Log)
    at.s.Log->Error("sjabloon", {{"name", "sidetree-more"}, base::ErrAttr(done.error())});
}

// The markup of a whole tree of at most kSideTreeRows entries, every row closed and inactive,
// with where each row lies in it. A page writes anew only the rows on its own way.
struct WholeTree {
  struct Row {
    std::size_t index = 0;  // In the outline's entries.
    std::size_t begin = 0, end = 0;
  };
  std::shared_ptr<const TreeOutline> outline;
  std::string html;
  std::unordered_map<std::string_view, Row> rows;  // By path (a view into the outline).
};

std::shared_ptr<const WholeTree> makeWholeTree(const Place& at,
                                               std::shared_ptr<const TreeOutline> outline) {
  auto tree = std::make_shared<WholeTree>();
  tree->outline = std::move(outline);
  const std::vector<gitrepo::Entry>& entries = tree->outline->Entries;
  const std::vector<FileRow> rows = treeRows(entries, "");
  tree->rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t begin = tree->html.size();
    writeRow(at, tree->html, rows[i], false);
    tree->rows[entries[i].Name] = {i, begin, tree->html.size()};
  }
  return tree;
}

std::int64_t wholeTreeBytes(const WholeTree& t) {
  std::int64_t n = static_cast<std::int64_t>(sizeof(WholeTree) + t.html.capacity());
  n += static_cast<std::int64_t>(t.rows.bucket_count() * sizeof(void*) +
                                 t.rows.size() * (sizeof(WholeTree::Row) + 4 * sizeof(void*)));
  return n;
}

// The whole tree's markup for the current path: the rows of the path itself and the folders
// above it written open and active.
std::string wholeTreeHtml(const Place& at, const WholeTree& tree, const std::string& current) {
  std::vector<WholeTree::Row> marked;
  for (std::size_t slash = current.find('/');; slash = current.find('/', slash + 1)) {
    const std::string_view prefix =
        std::string_view(current).substr(0, slash == std::string::npos ? current.size() : slash);
    if (auto it = tree.rows.find(prefix); it != tree.rows.end()) {
      // A folder above the current path is open only when it is a folder.
      if (slash == std::string::npos || tree.outline->Entries[it->second.index].Type == "tree")
        marked.push_back(it->second);
    }
    if (slash == std::string::npos) break;
  }
  std::sort(marked.begin(), marked.end(),
            [](const WholeTree::Row& a, const WholeTree::Row& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(tree.html.size() + 256 * marked.size());
  std::size_t at_byte = 0;
  for (const WholeTree::Row& row : marked) {
    out.append(tree.html, at_byte, row.begin - at_byte);
    const gitrepo::Entry& e = tree.outline->Entries[row.index];
    writeEntry(at, out, e.Name, e.Type, current, false);
    at_byte = row.end;
  }
  out.append(tree.html, at_byte, std::string::npos);
  return out;
}

// The rows of one folder's listing in git's order, closed and inactive, each folder among them
// marked as having rows to fetch: at most kSideTreeRows, and how many the listing holds.
struct FolderRows {
  struct Row {
    std::string name;
    std::size_t begin = 0, end = 0;
  };
  std::string html;
  std::vector<Row> rows;
  std::int64_t listed = 0;
};

std::int64_t folderRowsBytes(const FolderRows& f) {
  std::int64_t n = static_cast<std::int64_t>(sizeof(FolderRows) + f.html.capacity() +
                                             f.rows.capacity() * sizeof(FolderRows::Row));
  for (const FolderRows::Row& row : f.rows) {
    if (row.name.capacity() > 15) n += static_cast<std::int64_t>(row.name.capacity()) + 1;
  }
  return n;
}

// The held rows of the folder at the revision, made from its listing on a miss; an error when
// the folder cannot be listed.
Result<std::shared_ptr<const FolderRows>> folderRows(const Place& at, const base::Context& ctx,
                                                     const store::Repo& repo,
                                                     const std::string& folder) {
  std::shared_ptr<readcache::Cache> cache = ReadCache(at.s);
  const RevKey k = revKey(at.s, ctx, repo, at.rev);
  // The rows depend on the folder's listing, the repository's path and the revision's name in
  // the links; what is held under a resolved revision's object id never goes stale.
  const std::string key = "siderows:" + k.key + ":" + at.repoPath + ":" + at.rev + ":" + folder;
  if (cache) {
    if (auto held = cache->Held<FolderRows>(repo.ID, k.bucket, key)) return held;
  }
  const std::uint64_t gen = cache ? cache->Gen(repo.ID) : 0;
  // The first rows only: the rest of a large folder streams past uncounted but for its number.
  std::shared_ptr<const gitrepo::TreePage> page =
      TRY(cFolderPage(at.s, ctx, repo, at.rev, folder, 0, kSideTreeRows));
  std::vector<gitrepo::Entry> listing = page->Entries;
  auto rows = std::make_shared<FolderRows>();
  rows->listed = page->Total;
  rows->rows.reserve(listing.size());
  for (gitrepo::Entry& e : listing) {
    std::string name = std::move(e.Name);
    e.Name = sidePath(folder, name);
    rows->rows.push_back({std::move(name), 0, 0});
  }
  const std::vector<FileRow> built = treeRows(listing, "");
  for (std::size_t i = 0; i < built.size(); ++i) {
    rows->rows[i].begin = rows->html.size();
    writeRow(at, rows->html, built[i], true);
    rows->rows[i].end = rows->html.size();
  }
  std::shared_ptr<const FolderRows> value = std::move(rows);
  if (cache) cache->HoldAt<FolderRows>(repo.ID, k.bucket, key, value, folderRowsBytes(*value), gen);
  return value;
}

// The side tree of a tree larger than the bound, for the current entry: the folders on its way
// (the deepest one's contents first, then the top level, then the folders between, as far as
// the bound goes), in git's order.
class PartTree {
 public:
  PartTree(const Place& at, const base::Context& ctx, const store::Repo& repo,
           const std::string& current, Current kind)
      : at_(at), current_(current), kind_(kind) {
    const std::string deepest = kind == Current::kFolder ? current : sideParent(current);
    way_.push_back("");
    for (std::size_t slash = deepest.find('/'); !deepest.empty();
         slash = deepest.find('/', slash + 1)) {
      way_.push_back(deepest.substr(0, slash));
      if (slash == std::string::npos) break;
    }
    // Rows that are always sent: the folders on the way and the current entry.
    std::size_t budget = kSideTreeRows;
    const std::size_t fixed = way_.size() - 1 + (kind == Current::kFile ? 1 : 0);
    budget = fixed >= budget ? 0 : budget - fixed;
    std::vector<std::string> order = {way_.back()};
    if (way_.size() > 1) order.push_back("");
    for (std::size_t i = way_.size() - 1; i-- > 1;) order.push_back(way_[i]);
    if (order.size() > kListedFolders) order.resize(kListedFolders);
    std::vector<std::pair<std::string, std::shared_ptr<const FolderRows>>> got;
    for (const std::string& folder : order) {
      if (auto rows = folderRows(at, ctx, repo, folder)) got.emplace_back(folder, *rows);
    }
    // Each listed folder gets an equal share of the rows first, then what the others left over,
    // the nearest folder first: a huge folder never crowds out the top level, nor the other way.
    std::vector<std::size_t> keep(got.size(), 0);
    const std::size_t share = got.empty() ? 0 : budget / got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      keep[i] = std::min(share, got[i].second->rows.size());
      budget -= keep[i];
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t more = std::min(budget, got[i].second->rows.size() - keep[i]);
      keep[i] += more;
      budget -= more;
      listed_[got[i].first] = {std::move(got[i].second), keep[i]};
    }
  }

  // The markup, and how many rows it holds (the rows saying what a folder left out aside).
  std::string Html() {
    std::string out;
    emit(0, out);
    return out;
  }
  std::int64_t Sent() const { return sent_; }

 private:
  struct Listed {
    std::shared_ptr<const FolderRows> rows;
    std::size_t keep = 0;
  };

  // The entry on the way below way_[i]: the next folder, or the current file; empty at the end.
  std::string next(std::size_t i) const {
    if (i + 1 < way_.size()) return way_[i + 1];
    return kind_ == Current::kFile ? current_ : "";
  }

  void writeNext(std::size_t i, std::string& out) {
    const std::string below = next(i);
    const bool folder = i + 1 < way_.size();
    writeEntry(at_, out, below, folder ? "tree" : "blob", current_, false);
    ++sent_;
    if (folder) emit(i + 1, out);
  }

  void emit(std::size_t i, std::string& out) {
    const std::string& folder = way_[i];
    const std::string below = next(i);
    const std::string_view belowName = std::string_view(below).substr(below.rfind('/') + 1);
    bool written = below.empty();
    auto it = listed_.find(folder);
    if (it == listed_.end()) {
      if (!written) writeNext(i, out);
      return;
    }
    const FolderRows& rows = *it->second.rows;
    std::size_t shown = 0;
    for (std::size_t j = 0; j < it->second.keep; ++j) {
      const FolderRows::Row& row = rows.rows[j];
      if (!written && row.name == belowName) {
        writeNext(i, out);
        written = true;
      } else {
        out.append(rows.html, row.begin, row.end - row.begin);
        ++sent_;
      }
      ++shown;
    }
    if (!written) {
      writeNext(i, out);
      ++shown;
    }
    if (rows.listed > static_cast<std::int64_t>(shown))
      writeMore(at_, out, folder, rows.listed - static_cast<std::int64_t>(shown), false,
                static_cast<std::int64_t>(shown));
  }

  const Place& at_;
  const std::string& current_;
  Current kind_;
  std::vector<std::string> way_;  // "", then every folder down to the deepest one.
  std::unordered_map<std::string, Listed> listed_;
  std::int64_t sent_ = 0;
};

// The rows whose lower-cased paths hold the lower-cased filter, each after the folders above it
// that were not sent yet, in git's order: at most kSideTreeMatches matches and kSideTreeRows
// rows, then a row saying that more were left out.
Result<std::string> matchRows(const Place& at, const base::Context& ctx, const store::Repo& repo,
                              std::string_view filter) {
  const std::string dir = TRY(gdir(at.s, repo));
  const std::string q = base::ToLower(filter);
  std::string out;
  if (q.empty() || q.size() > kFilterMax) return out;
  std::unordered_set<std::string> sent;  // The folders written.
  std::size_t matches = 0;
  bool cut = false;
  const RevKey k = revKey(at.s, ctx, repo, at.rev);
  TRY(gitrepo::WalkTree(ctx, at.s.Git, dir, k.rev, [&](gitrepo::Entry&& e) {
    if (base::ToLower(e.Name).find(q) == std::string::npos) return true;
    if (matches == kSideTreeMatches || sent.size() + matches >= kSideTreeRows) {
      cut = true;
      return false;
    }
    ++matches;
    for (std::size_t slash = e.Name.find('/'); slash != std::string::npos;
         slash = e.Name.find('/', slash + 1)) {
      std::string folder = e.Name.substr(0, slash);
      if (sent.contains(folder)) continue;
      writeEntry(at, out, folder, "tree", "", false);
      sent.insert(std::move(folder));
    }
    writeEntry(at, out, e.Name, e.Type, "", false);
    if (e.Type == "tree") sent.insert(std::move(e.Name));
    return true;
  }));
  if (cut) writeMore(at, out, "", static_cast<std::int64_t>(matches), true);
  return out;
}

}  // namespace

void fillSideTree(Server& s, http::Request& r, View& v, const store::Repo& repo,
                  const std::string& rev, const std::string& path, Current kind) {
  const base::Context& ctx = r.Context();
  const Place at{s, "/" + repo.OwnerPath + "/" + repo.Name, rev, v.Lang};
  v.Set("TreeLeftOut", std::int64_t{0});
  auto outline = cTreeOutline(s, ctx, repo, rev, kSideTreeRows);
  if (!outline) {
    v.Set("SideTree", tmpl::TrustedHtml(""));
    return;
  }
  if ((*outline)->Whole) {
    std::shared_ptr<const WholeTree> tree;
    std::shared_ptr<readcache::Cache> cache = ReadCache(s);
    const RevKey k = revKey(s, ctx, repo, rev);
    const std::string key = "sidetree:" + k.key + ":" + at.repoPath + ":" + rev;
    if (cache) tree = cache->Held<WholeTree>(repo.ID, k.bucket, key);
    if (!tree) {
      const std::uint64_t gen = cache ? cache->Gen(repo.ID) : 0;
      tree = makeWholeTree(at, *outline);
      if (cache) cache->HoldAt<WholeTree>(repo.ID, k.bucket, key, tree, wholeTreeBytes(*tree), gen);
    }
    v.Set("SideTree", tmpl::TrustedHtml(wholeTreeHtml(at, *tree, path)));
    return;
  }
  PartTree tree(at, ctx, repo, path, kind);
  v.Set("SideTree", tmpl::TrustedHtml(tree.Html()));
  v.Set("TreeLeftOut", std::max<std::int64_t>(0, (*outline)->Count - tree.Sent()));
  v.Set("TreeRowsURL", at.repoPath + "/-/tree-rows?rev=" + http::QueryEscape(rev));
}

void sideTreeRows(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const Place at{s, "/" + g.repo.OwnerPath + "/" + g.repo.Name,
                 safeRev(r.Query().Get("rev"), g.repo.DefaultBranch),
                 std::string(langOf(r).Code())};
  std::string out;
  if (r.Query().Has("q")) {
    auto rows = matchRows(at, r.Context(), g.repo, r.Query().Get("q"));
    if (!rows) return answerStatus(s, w, r, rows.error());
    out = std::move(*rows);
  } else {
    auto folder = cleanRel(r.Query().Get("dir"));
    if (!folder) return http::NotFound(w, r);
    auto rows = folderRows(at, r.Context(), g.repo, *folder);
    if (!rows) return http::NotFound(w, r);
    out = (*rows)->html;
    if ((*rows)->listed > static_cast<std::int64_t>((*rows)->rows.size()))
      writeMore(at, out, *folder, (*rows)->listed - static_cast<std::int64_t>((*rows)->rows.size()),
                false, static_cast<std::int64_t>((*rows)->rows.size()));
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace wendrix::server
