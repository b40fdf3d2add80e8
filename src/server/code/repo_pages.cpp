// The overview, folder and file pages of a repository.
#include "server/code/repo_pages.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "access/patterns.h"
#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/blobstream.h"
#include "highlight/highlight.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "markdown/markdown.h"
#include "server/ci/pipeline_rows.h"
#include "server/ci/queue_ranks.h"
#include "server/code/commitgraph.h"
#include "server/code/raw.h"
#include "server/core/errors.h"
#include "server/core/image_sniff.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/render.h"
#include "server/core/server.h"
#include "server/people/people.h"
#include "server/repo/activity.h"
#include "server/repo/fork_info.h"
#include "server/repo/repo_guard.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/patterns.h"
#include "store/releases.h"
#include "store/stars.h"

namespace wendrix::server {

namespace {

// How much of a README or a shown file is read.
constexpr std::int64_t kTextLimit = 200000;
// The picture signatures all lie within the first bytes.
constexpr std::size_t kPictureSniffBytes = 64;

std::string leafExt(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
}

// The last commits of a revision whose history could not be read.
const TouchMap& noTouch() {
  static const TouchMap none;
  return none;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// The newest commit of a revision or file as a row: its author matched to a user, and its
// newest pipeline.
tmpl::Value headRow(Server& s, const base::Context& ctx, const gitrepo::Commit& c,
                    const i18n::Lang& lang, const store::Repo& repo) {
  std::vector<CommitRow> rows = presentCommits(s, ctx, repo.ID, {c}, lang.Code());
  if (rows.empty()) return {};
  attachHeadPipeline(s, ctx, &rows.front(), lang, repo);
  return commitRowValue(rows.front());
}

tmpl::Value rowsValue(const std::vector<FileRow>& rows) {
  tmpl::List out;
  out.reserve(rows.size());
  for (const FileRow& row : rows) out.push_back(fileRowValue(row));
  return tmpl::Value(std::move(out));
}

// Reads a README of the listing when there is one; the rendered HTML, or empty.
void readme(Server& s, http::Request& r, View& v, const store::Repo& repo, const std::string& rev,
            const std::string& folder, const std::string& name) {
  if (name.empty()) return;
  auto doc = cDoc(s, r.Context(), repo, rev, joinPath(folder, name), kTextLimit);
  if (!doc || doc->binary) return;
  v.Set("ReadmeName", name);
  v.Set("Readme", tmpl::TrustedHtml(renderDoc(s, r, rev, folder, doc->text, repo)));
}

void fillOverview(Server& s, http::Request& r, View& v, const store::Repo& repo,
                  const std::string& rev) {
  const base::Context& ctx = r.Context();
  const i18n::Lang lang = i18n::Parse(v.Lang);
  v.Page = "overview";
  branchList(s, r, v, repo, rev);
  fillGraph(s, r, v, repo);
  if (auto head = cLastCommit(s, ctx, repo, rev, ""); head && !head->SHA.empty()) {
    v.Set("Head", headRow(s, ctx, *head, lang, repo));
  }
  auto listing = cTree(s, ctx, repo, rev, "");
  if (listing) {
    auto touch = cTouchShared(s, ctx, repo, rev);
    v.Set("Files", rowsValue(fileRows(*listing, "", touch ? **touch : noTouch(), lang)));
    auto [readmeName, licence] = findDocs(*listing);
    v.Set("LicensePath", licence);
    readme(s, r, v, repo, rev, "", readmeName);
  }
  if (auto stats = cStats(s, ctx, repo, rev)) {
    v.Set("NCommits", stats->commits);
    v.Set("NBranches", stats->branches);
    v.Set("NTags", stats->tags);
    // A revision that reads nothing in a repository that has commits (a default branch that
    // does not exist beside branches that do) is named as such, never as an empty repository.
    if (!listing && stats->branches + stats->tags > 0) v.Set("MissingRev", rev);
  }
  if (v.Fields().count("ShowReleases") && v.Fields().at("ShowReleases").AsBool()) {
    if (auto releases = store::ListReleases(*s.Store, ctx, repo.ID)) {
      v.Set("NReleases", static_cast<std::int64_t>(releases->size()));
    }
  }
  v.Set("Created", i18n::FormatDate(lang, repo.CreatedAt));
  const principal& p = who(r);
  std::int64_t viewer = p.OK && !isCrawler(r) ? p.User.ID : 0;
  if (auto stars = store::StarInfo(*s.Store, ctx, viewer, {repo.ID})) {
    auto count = stars->Counts.find(repo.ID);
    v.Set("Stars", count == stars->Counts.end() ? std::int64_t{0} : count->second);
    v.Set("Starred", stars->Starred.count(repo.ID) > 0 && stars->Starred.at(repo.ID));
  }
  const ForkInfo fork = forkInfo(s, ctx, viewer, repo);
  v.Set("Fork",
        tmpl::Value(tmpl::Map{
            {"IsFork", fork.IsFork},
            {"Upstream", fork.Upstream ? fork.Upstream->FullPath() : std::string()},
            {"Forks", fork.Forks},
            {"ForksText",
             i18n::T(lang, fork.Forks == 1 ? "count.fork.one" : "count.fork.many", fork.Forks)},
        }));
  if (p.OK && !isCrawler(r)) {
    tmpl::List targets;
    for (const ForkTarget& t : forkTargets(s, ctx, p.User)) {
      targets.push_back(tmpl::Value(tmpl::Map{{"Value", t.Value}, {"Label", t.Label}}));
    }
    v.Set("ForkTargets", tmpl::Value(std::move(targets)));
  }
  // Everybody's contributions to this repository.
  v.Set("Heat", heatValue(heatmap(s, ctx, 0, {repo.ID}, v.Lang)));
}

// One side tree row as the "sidetree-row" template writes it, appended to out.
void writeSideRow(Server& s, std::string& out, const FileRow& row, const std::string& repoPath,
                  const std::string& rev) {
  s.mustTemplates();
  const tmpl::Value data(tmpl::Map{{"Name", row.Name},
                                   {"Path", row.Path},
                                   {"Icon", row.Icon},
                                   {"Dir", row.Dir},
                                   {"Depth", row.Depth},
                                   {"Active", row.Active},
                                   {"Open", row.Open},
                                   {"Base", repoPath},
                                   {"Rev", rev}});
  if (auto done = s.tmpl->Execute(out, "sidetree-row", data, "en"); !done && s.Log)
    s.Log->Error("sjabloon", {{"name", "sidetree-row"}, base::ErrAttr(done.error())});
}

// The side tree of a revision as markup, every row closed and inactive, with where each row
// lies in it. The rows of a whole repository cost far more to write than to copy, so this is
// made once per revision and shared; a page writes anew only the rows on its own path.
struct SideTree {
  struct Row {
    std::size_t index = 0;  // In entries.
    std::size_t begin = 0, end = 0;
  };
  std::shared_ptr<const std::vector<gitrepo::Entry>> entries;
  std::string html;
  std::unordered_map<std::string_view, Row> rows;  // By path (a view into entries).
};

std::shared_ptr<const SideTree> makeSideTree(
    Server& s, std::shared_ptr<const std::vector<gitrepo::Entry>> entries,
    const std::string& repoPath, const std::string& rev) {
  auto tree = std::make_shared<SideTree>();
  tree->entries = std::move(entries);
  const std::vector<FileRow> rows = treeRows(*tree->entries, "");
  tree->rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t begin = tree->html.size();
    writeSideRow(s, tree->html, rows[i], repoPath, rev);
    tree->rows[(*tree->entries)[i].Name] = {i, begin, tree->html.size()};
  }
  return tree;
}

std::int64_t sideTreeBytes(const SideTree& t) {
  std::int64_t n = static_cast<std::int64_t>(sizeof(SideTree) + t.html.capacity());
  n += static_cast<std::int64_t>(t.rows.bucket_count() * sizeof(void*) +
                                 t.rows.size() * (sizeof(SideTree::Row) + 4 * sizeof(void*)));
  return n;
}

// The side tree's markup for the current path: the shared rows with those of the path (the
// path itself and the folders above it) written open and active.
std::string sideTreeHtml(Server& s, const SideTree& tree, const std::string& current,
                         const std::string& repoPath, const std::string& rev) {
  std::vector<SideTree::Row> marked;
  for (std::size_t slash = current.find('/');; slash = current.find('/', slash + 1)) {
    const std::string_view prefix =
        std::string_view(current).substr(0, slash == std::string::npos ? current.size() : slash);
    if (auto it = tree.rows.find(prefix); it != tree.rows.end()) {
      // A folder above the current path is open only when it is a folder.
      if (slash == std::string::npos || (*tree.entries)[it->second.index].Type == "tree")
        marked.push_back(it->second);
    }
    if (slash == std::string::npos) break;
  }
  std::sort(marked.begin(), marked.end(),
            [](const SideTree::Row& a, const SideTree::Row& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(tree.html.size() + 256 * marked.size());
  std::size_t at = 0;
  for (const SideTree::Row& row : marked) {
    out.append(tree.html, at, row.begin - at);
    const std::vector<FileRow> one = treeRows({(*tree.entries)[row.index]}, current);
    writeSideRow(s, out, one.front(), repoPath, rev);
    at = row.end;
  }
  out.append(tree.html, at, std::string::npos);
  return out;
}

// The side tree and what a folder or file page shares.
void fillFilesCommon(Server& s, http::Request& r, View& v, const store::Repo& repo,
                     const std::string& rev, const std::string& path) {
  v.Page = "files";
  branchList(s, r, v, repo, rev);
  const base::Context& ctx = r.Context();
  const std::string repoPath = "/" + repo.OwnerPath + "/" + repo.Name;
  auto all = cTreeAllShared(s, ctx, repo, rev);
  if (!all) {
    v.Set("SideTree", tmpl::TrustedHtml(""));
    return;
  }
  // The rows depend on the revision's tree, the repository's path and the revision's name
  // in the links; what is held under a resolved revision's object id never goes stale.
  std::shared_ptr<const SideTree> tree;
  std::shared_ptr<readcache::Cache> cache = ReadCache(s);
  const RevKey k = revKey(s, ctx, repo, rev);
  const std::string key = "sidetree:" + k.key + ":" + repoPath + ":" + rev;
  if (cache) tree = cache->Held<SideTree>(repo.ID, k.bucket, key);
  if (!tree) {
    const std::uint64_t gen = cache ? cache->Gen(repo.ID) : 0;
    tree = makeSideTree(s, *all, repoPath, rev);
    if (cache) cache->HoldAt<SideTree>(repo.ID, k.bucket, key, tree, sideTreeBytes(*tree), gen);
  }
  v.Set("SideTree", tmpl::TrustedHtml(sideTreeHtml(s, *tree, path, repoPath, rev)));
}

// A file's numbered, highlighted lines as the "codelines" rows.
std::string codeLines(std::string_view path, std::string_view text) {
  std::string out;
  int n = 0;
  for (const std::string& html : highlight::Lines(path, text)) {
    const std::string num = std::to_string(++n);
    out.append("\n<tr id=\"L").append(num).append("\"><td class=\"ln\"><a href=\"#L");
    out.append(num).append("\">").append(num).append("</a></td><td class=\"lc\"><code>");
    out.append(html).append("</code></td></tr>");
  }
  return out;
}

// The listing is the folder's, read by the caller (an error when it could not be read).
void fillFolder(Server& s, http::Request& r, View& v, const store::Repo& repo,
                const std::string& rev, const std::string& path,
                const Result<std::vector<gitrepo::Entry>>& listing) {
  const base::Context& ctx = r.Context();
  fillFilesCommon(s, r, v, repo, rev, path);
  v.Set("TreePath", path);
  if (!listing) return;
  auto touch = cTouchShared(s, ctx, repo, rev);
  v.Set("Files",
        rowsValue(fileRows(*listing, path, touch ? **touch : noTouch(), i18n::Parse(v.Lang))));
  readme(s, r, v, repo, rev, path, findDocs(*listing).readme);
}

void fillFile(Server& s, http::Request& r, View& v, const store::Repo& repo, const std::string& rev,
              const std::string& path, const gitrepo::BlobContent& content) {
  const base::Context& ctx = r.Context();
  auto placed = gdir(s, repo);
  if (!placed) return;
  const std::string& dir = *placed;
  fillFilesCommon(s, r, v, repo, rev, path);
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string folder =
      path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  v.Set("BlobPath", path);
  v.Set("FileName", name);
  // The raw view's address of the file, which the download and raw links, the previews and the
  // copy button take.
  v.Set("RawURL", "/" + repo.OwnerPath + "/" + repo.Name + "/-/raw/" + urlPath(path) +
                      "?rev=" + http::QueryEscape(rev));
  v.Set("Binary", content.binary);
  const std::string ext = leafExt(name);
  v.Set("IsSVG", ext == ".svg");
  if (!content.binary && isMarkdownName(name)) {
    v.Set("MDView", true);
    v.Set("Readme", tmpl::TrustedHtml(renderDoc(s, r, rev, folder, content.text, repo)));
  }
  if (!content.binary) {
    std::string lines = codeLines(path, content.text);
    v.Set("Lines", !lines.empty());
    v.Set("CodeLines", tmpl::TrustedHtml(std::move(lines)));
  }
  if (auto size = cBlobSize(s, ctx, repo, rev, path)) {
    v.Set("BlobSize", formatSize(*size));
    // The raw view refuses such a file: the page offers no link to it.
    v.Set("RawTooBig", *size > kRawLimit);
    // Only the signature is read: a picture is recognised by its first bytes.
    if (content.binary && *size <= kRawLimit && rasterTypes().count(ext)) {
      auto head = gitrepo::BlobHead(ctx, s.Git, dir, revKey(s, ctx, repo, rev).rev, path,
                                    kPictureSniffBytes);
      if (head && !rasterImageType(name, *head).empty()) v.Set("IsImage", true);
    }
  }
  if (auto head = cLastCommit(s, ctx, repo, rev, path); head && !head->SHA.empty()) {
    v.Set("Head", headRow(s, ctx, *head, i18n::Parse(v.Lang), repo));
  }
}

std::string revOf(const View& v) {
  auto it = v.Fields().find("Rev");
  return it == v.Fields().end() ? "" : std::string(it->second.Text());
}

void folderPage(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view raw_path) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  auto path = cleanRel(raw_path);
  if (!path) return http::NotFound(w, r);
  View v = repoView(s, w, r, g.repo, g.role, path->empty() ? g.repo.Name : *path);
  v.Set("Wide", true);
  const std::string rev = revOf(v);
  // The existence check of a folder is also the read of its listing.
  auto listing = cTree(s, r.Context(), g.repo, rev, *path);
  if (!path->empty() && !listing) return http::NotFound(w, r);
  fillFolder(s, r, v, g.repo, rev, *path, listing);
  s.render(w, "files", std::move(v));
}

}  // namespace

void attachHeadPipeline(Server& s, const base::Context& ctx, CommitRow* row, const i18n::Lang& lang,
                        const store::Repo& repo) {
  if (row == nullptr || row->SHA.empty() || s.Store == nullptr) return;
  auto pipe = store::LatestPipelineByCommit(*s.Store, ctx, repo.ID, row->SHA);
  if (!pipe) return;
  const std::vector<store::Job> jobs =
      store::JobStatesByPipeline(*s.Store, ctx, pipe->ID).value_or(std::vector<store::Job>{});
  const std::string stored(store::PipelineStatusText(pipe->Status));
  row->PipeLive = stored == "queued" || stored == "running";
  row->PipeFailed = false;
  for (const store::Job& j : jobs) {
    std::string_view js = store::JobStatusText(j.Status);
    if (js == "queued" || js == "running") row->PipeLive = true;
    if (js == "failed") row->PipeFailed = true;
  }
  row->PipeID = pipe->ID;
  row->PipeStatus = displayStatus(pipeStatusFor(s, *pipe), jobs);
  row->PipeLabel = i18n::T(lang, "pipe." + row->PipeStatus);
  row->PipeDuration = pipelineClock(*pipe);
  // Queue places matter only for queued jobs; the ranking reads every active pipeline.
  const bool queued = std::any_of(jobs.begin(), jobs.end(), [](const store::Job& j) {
    return j.Status == store::JobStatus::kQueued;
  });
  const QueueRanks ranks = queued ? queueRanks(s, ctx) : QueueRanks{};
  const Translate t = [&lang](std::string_view key, const base::Args& args) {
    return i18n::T(lang, key, args);
  };
  row->PipeStages = stageViews(jobs, &ranks, t);
}

tmpl::Value fileRowValue(const FileRow& row) {
  return tmpl::Value(tmpl::Map{
      {"Name", row.Name},
      {"Path", row.Path},
      {"Icon", row.Icon},
      {"Subject", row.Subject},
      {"When", row.When},
      {"SHA", row.SHA},
      {"Dir", row.Dir},
      {"Depth", row.Depth},
      {"Active", row.Active},
      {"Open", row.Open},
  });
}

std::vector<FileRow> fileRows(const std::vector<gitrepo::Entry>& entries, std::string_view folder,
                              const TouchMap& touch, const i18n::Lang& lang) {
  std::vector<FileRow> rows;
  rows.reserve(entries.size());
  for (const gitrepo::Entry& e : entries) {
    FileRow row;
    row.Path = joinPath(folder, e.Name);
    row.Name = e.Name;
    row.Dir = e.Type == "tree";
    row.Icon = fileIcon(e.Name, e.Type);
    if (auto it = touch.find(row.Path); it != touch.end()) {
      row.Subject = it->second.Subject;
      row.When = i18n::Ago(lang, it->second.Unix);
      row.SHA = it->second.SHA;
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const FileRow& a, const FileRow& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return rows;
}

std::vector<FileRow> treeRows(const std::vector<gitrepo::Entry>& entries,
                              std::string_view current) {
  std::vector<FileRow> rows;
  rows.reserve(entries.size());
  for (const gitrepo::Entry& e : entries) {
    FileRow row;
    row.Path = e.Name;
    row.Name = e.Name.substr(e.Name.rfind('/') + 1);
    row.Dir = e.Type == "tree";
    row.Icon = fileIcon(row.Name, e.Type);
    row.Depth = std::min<int>(8, static_cast<int>(std::count(e.Name.begin(), e.Name.end(), '/')));
    row.Open = row.Dir && (current == row.Path ||
                           (current.size() > row.Path.size() && current.starts_with(row.Path) &&
                            current[row.Path.size()] == '/'));
    row.Active = current == row.Path || row.Open;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string formatSize(std::int64_t n) {
  if (n < 1024) return base::Sprintf("%d B", n);
  if (n >= 1048576) return base::Sprintf("%.1f MiB", static_cast<double>(n) / 1048576.0);
  return base::Sprintf("%.1f KiB", static_cast<double>(n) / 1024.0);
}

bool isMarkdownName(std::string_view name) {
  const std::string ext = leafExt(name);
  return ext == ".md" || ext == ".markdown" || base::ToLower(name) == "readme";
}

void branchList(Server& s, http::Request& r, View& v, const store::Repo& repo,
                const std::string& rev) {
  const base::Context& ctx = r.Context();
  std::vector<std::string> patterns =
      store::ProtectedPatterns(*s.Store, ctx, repo.ID).value_or(std::vector<std::string>{});
  const bool revProtected = access::BranchProtected(patterns, rev);
  v.Set("RevProtected", revProtected);
  std::vector<std::string> branches = cBranches(s, ctx, repo).value_or(std::vector<std::string>{});
  tmpl::List rows;
  if (!rev.empty() && std::find(branches.begin(), branches.end(), rev) == branches.end()) {
    rows.push_back(tmpl::Value(tmpl::Map{{"Name", rev}, {"Protected", revProtected}}));
  }
  for (const std::string& name : branches) {
    rows.push_back(tmpl::Value(
        tmpl::Map{{"Name", name}, {"Protected", access::BranchProtected(patterns, name)}}));
  }
  v.Set("Branches", tmpl::Value(std::move(rows)));
}

std::string renderDoc(Server&, http::Request& r, const std::string& rev, std::string_view folder,
                      std::string_view text, const store::Repo& repo) {
  std::string base = "/" + repo.OwnerPath + "/" + repo.Name + "/-/blob/";
  std::string_view trimmed = folder;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (!trimmed.empty() && trimmed != ".") base += std::string(trimmed) + "/";
  markdown::TaskOptions opts;
  opts.CountFmt = i18n::T(langOf(r), "tpl.tasks");
  return markdown::RenderTasks(text, base, rev, "/" + repo.OwnerPath + "/" + repo.Name, opts);
}

void repoHome(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  View v = repoView(s, w, r, g.repo, g.role, g.repo.Name);
  v.Set("Wide", true);
  fillOverview(s, r, v, g.repo, revOf(v));
  s.render(w, "repo", std::move(v));
}

void treeRoot(Server& s, http::ResponseWriter& w, http::Request& r) { folderPage(s, w, r, ""); }

void tree(Server& s, http::ResponseWriter& w, http::Request& r) {
  folderPage(s, w, r, r.PathValue("path"));
}

void blob(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  auto path = cleanRel(r.PathValue("path"));
  if (!path || path->empty()) return http::NotFound(w, r);
  View v = repoView(s, w, r, g.repo, g.role, *path);
  v.Set("Wide", true);
  const std::string rev = revOf(v);
  // The existence check is also the read of the shown text (at most the limit), cached.
  auto content = cDoc(s, r.Context(), g.repo, rev, *path, kTextLimit);
  if (!content) return http::NotFound(w, r);
  fillFile(s, r, v, g.repo, rev, *path, *content);
  s.render(w, "files", std::move(v));
}

}  // namespace wendrix::server
