// The overview, folder and file pages of a repository.
#include "server/code/repo_pages.h"

#include <algorithm>

#include "access/patterns.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "gitrepo/blobstream.h"
#include "highlight/highlight.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "markdown/markdown.h"
#include "server/ci/pipeline_rows.h"
#include "server/ci/queue_ranks.h"
#include "server/code/commitgraph.h"
#include "server/code/list_pages.h"
#include "server/code/raw.h"
#include "server/code/side_tree.h"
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

// How much of a README or a shown file is read. A Markdown text longer than this is linked,
// not rendered.
constexpr std::int64_t kTextLimit = 200000;
// The longest line of a shown file that is highlighted whole: a longer one is cut here, with a
// note that sends the reader to the raw file.
constexpr std::size_t kLineLimit = 10000;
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

// The rows of a folder's page: a folder of one page sorted as fileRows sorts, the pages of a
// larger one in git's order (the order they are read and paged in).
std::vector<FileRow> pageRows(const gitrepo::TreePage& page, std::string_view folder,
                              const TouchMap& touch, const i18n::Lang& lang) {
  if (page.Total <= kFolderPerPage) return fileRows(page.Entries, folder, touch, lang);
  std::vector<FileRow> rows;
  rows.reserve(page.Entries.size());
  for (const gitrepo::Entry& e : page.Entries) {
    std::vector<FileRow> one = fileRows({e}, folder, touch, lang);
    rows.push_back(std::move(one.front()));
  }
  return rows;
}

// The count and the pager of a folder of more than one page (EntryCount, Pager).
void folderPager(View& v, const store::Repo& repo, const std::string& rev, const std::string& path,
                 std::int64_t page, const gitrepo::TreePage& listing) {
  if (listing.Total <= kFolderPerPage && page <= 1) return;
  v.Set("EntryCount", listing.Total);
  v.Set("Pager", listPager(page, kFolderPerPage, listing.Total, [&](std::int64_t n) {
          return folderPageURL(repo.FullPath(), rev, path, n);
        }));
}

// Whether a text read for display was cut at its limit: it ends with git's cut marker.
bool wasCut(std::string_view text) { return text.ends_with(gitrepo::kCutMarker); }

// Reads a README of the listing when there is one: rendered, or, when it is longer than the
// limit, linked (ReadmeLink, its file page).
void readme(Server& s, http::Request& r, View& v, const store::Repo& repo, const std::string& rev,
            const std::string& folder, const std::string& name) {
  if (name.empty()) return;
  const std::string path = joinPath(folder, name);
  auto doc = cDoc(s, r.Context(), repo, rev, path, kTextLimit);
  if (!doc || doc->binary) return;
  v.Set("ReadmeName", name);
  if (wasCut(doc->text)) {
    v.Set("ReadmeLink", "/" + repo.OwnerPath + "/" + repo.Name + "/-/blob/" + urlPath(path) +
                            "?rev=" + http::QueryEscape(rev));
    return;
  }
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
  // The top level's first page: a larger one goes on on the folder pages.
  auto listing = cFolderPage(s, ctx, repo, rev, "", 0, kFolderPerPage);
  if (listing) {
    auto touch = cTouchShared(s, ctx, repo, rev);
    v.Set("Files", rowsValue(pageRows(**listing, "", touch ? **touch : noTouch(), lang)));
    folderPager(v, repo, rev, "", 1, **listing);
    auto [readmeName, licence] = findDocs((*listing)->Also);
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

// The side tree and what a folder or file page shares.
void fillFilesCommon(Server& s, http::Request& r, View& v, const store::Repo& repo,
                     const std::string& rev, const std::string& path, Current kind) {
  v.Page = "files";
  branchList(s, r, v, repo, rev);
  fillSideTree(s, r, v, repo, rev, path, kind);
}

// A file's numbered, highlighted lines as the "codelines" rows, split as highlight::Lines
// splits them. A line longer than kLineLimit is painted up to there and ends in the note `cut`
// (HTML).
std::string codeLines(std::string_view path, std::string_view text, std::string_view cut) {
  std::string out;
  highlight::Painter painter = highlight::NewPainter(path);
  if (text.ends_with('\n')) text.remove_suffix(1);
  int n = 0;
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    const bool long_line = line.size() > kLineLimit;
    if (long_line) line = base::CutBytes(line, kLineLimit);
    const std::string num = std::to_string(++n);
    out.append("\n<tr id=\"L").append(num).append("\"><td class=\"ln\"><a href=\"#L");
    out.append(num).append("\">").append(num).append("</a></td><td class=\"lc\"><code>");
    out.append(painter.Line(line)).append("</code>");
    if (long_line) out.append(cut);
    out.append("</td></tr>");
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The note ending a cut line: how much of it is shown, and the raw file's link when the raw
// view serves the file.
std::string lineCutNote(const View& v, const std::string& raw_url, bool raw_too_big) {
  const i18n::Lang lang = i18n::Parse(v.Lang);
  std::string out = "<span class=\"linecut\">";
  out += base::HTMLEscape(i18n::T(lang, "file.lineCut", static_cast<std::int64_t>(kLineLimit)));
  if (!raw_too_big) {
    out += " <a href=\"" + base::HTMLEscape(raw_url) + "\">";
    out += base::HTMLEscape(i18n::T(lang, "file.raw")) + "</a>";
  }
  return out + "</span>";
}

// The listing is the folder's page, read by the caller (an error when it could not be read).
void fillFolder(Server& s, http::Request& r, View& v, const store::Repo& repo,
                const std::string& rev, const std::string& path, std::int64_t page,
                const Result<std::shared_ptr<const gitrepo::TreePage>>& listing) {
  const base::Context& ctx = r.Context();
  fillFilesCommon(s, r, v, repo, rev, path, Current::kFolder);
  v.Set("TreePath", path);
  if (!listing) return;
  auto touch = cTouchShared(s, ctx, repo, rev);
  v.Set("Files",
        rowsValue(pageRows(**listing, path, touch ? **touch : noTouch(), i18n::Parse(v.Lang))));
  folderPager(v, repo, rev, path, page, **listing);
  readme(s, r, v, repo, rev, path, findDocs((*listing)->Also).readme);
}

void fillFile(Server& s, http::Request& r, View& v, const store::Repo& repo, const std::string& rev,
              const std::string& path, const gitrepo::BlobContent& content) {
  const base::Context& ctx = r.Context();
  auto placed = gdir(s, repo);
  if (!placed) return;
  const std::string& dir = *placed;
  fillFilesCommon(s, r, v, repo, rev, path, Current::kFile);
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string folder =
      path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  v.Set("BlobPath", path);
  v.Set("FileName", name);
  // The raw view's address of the file, which the download and raw links, the previews and the
  // copy button take.
  const std::string raw_url = "/" + repo.OwnerPath + "/" + repo.Name + "/-/raw/" + urlPath(path) +
                              "?rev=" + http::QueryEscape(rev);
  v.Set("RawURL", raw_url);
  v.Set("Binary", content.binary);
  const std::string ext = leafExt(name);
  v.Set("IsSVG", ext == ".svg");
  // A Markdown file longer than the limit shows its lines only.
  if (!content.binary && isMarkdownName(name) && !wasCut(content.text)) {
    v.Set("MDView", true);
    v.Set("Readme", tmpl::TrustedHtml(renderDoc(s, r, rev, folder, content.text, repo)));
  }
  auto size = cBlobSize(s, ctx, repo, rev, path);
  // The raw view refuses such a file: the page offers no link to it.
  const bool raw_too_big = size && *size > kRawLimit;
  if (!content.binary) {
    std::string lines = codeLines(path, content.text, lineCutNote(v, raw_url, raw_too_big));
    v.Set("Lines", !lines.empty());
    v.Set("CodeLines", tmpl::TrustedHtml(std::move(lines)));
  }
  if (size) {
    v.Set("BlobSize", formatSize(*size));
    v.Set("RawTooBig", raw_too_big);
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
  // The existence check of a folder is also the read of its listing's page.
  const std::int64_t page = listPageNum(r.Query().Get("page"));
  auto listing = cFolderPage(s, r.Context(), g.repo, rev, *path,
                             static_cast<std::size_t>((page - 1) * kFolderPerPage),
                             static_cast<std::size_t>(kFolderPerPage));
  if (!path->empty() && !listing) return http::NotFound(w, r);
  fillFolder(s, r, v, g.repo, rev, *path, page, listing);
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
    if (const gitrepo::Commit* c = touch.Find(row.Path)) {
      row.Subject = c->Subject;
      row.When = i18n::Ago(lang, c->Unix);
      row.SHA = c->SHA;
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
  // The first branches by name, never every one; the current revision and the default branch
  // are always offered, and a cut list says so and where the others are.
  const PickerBranches picked = pickerBranches(s, ctx, repo);
  const std::vector<std::string>& branches = picked.names;
  tmpl::List rows;
  auto listed = [&](const std::string& name) {
    return std::find(branches.begin(), branches.end(), name) != branches.end();
  };
  if (!rev.empty() && !listed(rev)) {
    rows.push_back(tmpl::Value(tmpl::Map{{"Name", rev}, {"Protected", revProtected}}));
  }
  const std::string& def = repo.DefaultBranch;
  if (!def.empty() && def != rev && !listed(def)) {
    rows.push_back(tmpl::Value(
        tmpl::Map{{"Name", def}, {"Protected", access::BranchProtected(patterns, def)}}));
  }
  for (const std::string& name : branches) {
    rows.push_back(tmpl::Value(
        tmpl::Map{{"Name", name}, {"Protected", access::BranchProtected(patterns, name)}}));
  }
  if (picked.Cut()) {
    v.Set("BranchesShown", static_cast<std::int64_t>(branches.size()));
    v.Set("BranchTotal", picked.total);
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
