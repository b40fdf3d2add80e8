// The commit list and the commit page with the shared diff presentation.
#include "server/code/commits.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "access/roles.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "highlight/highlight.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/code/commit_rows.h"
#include "server/code/repo_pages.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/gitcache.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool validSHA(std::string_view s) { return s.size() >= 7 && s.size() <= 64 && isHex(s); }

// The commits as the list and the commit page show them: authors matched to users (one
// lookup per distinct e-mail for the whole list), each with its newest pipeline and the first
// eight characters of its SHA.
std::vector<CommitRow> commitRows(Server& s, const base::Context& ctx, const store::Repo& repo,
                                  const i18n::Lang& lang,
                                  const std::vector<gitrepo::Commit>& commits) {
  std::vector<CommitRow> rows = presentCommits(s, ctx, repo.ID, commits, lang.Code());
  for (CommitRow& row : rows) {
    row.Short = row.SHA.substr(0, std::min<std::size_t>(8, row.SHA.size()));
    attachHeadPipeline(s, ctx, &row, lang, repo);
  }
  return rows;
}

// Cuts the text to at most n bytes without splitting a character.
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string unescapeHTML(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},   {"&#34;", '"'},
        {"&#39;", '\''}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [ent, ch] : kEntities) {
      if (s.substr(i).starts_with(ent)) {
        out += ch;
        i += ent.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

struct treeNode {
  std::string name, path;
  bool dir = false;
  const CommitFile* file = nullptr;
  std::map<std::string, treeNode> kids;
  std::vector<std::string> order;
};

void walkTree(const treeNode& node, int depth, std::vector<CommitTreeRow>& out) {
  std::vector<const treeNode*> kids;
  for (const std::string& name : node.order) kids.push_back(&node.kids.at(name));
  std::stable_sort(kids.begin(), kids.end(), [](const treeNode* a, const treeNode* b) {
    bool fa = a->dir && !a->file, fb = b->dir && !b->file;
    if (fa != fb) return fa;
    return base::ToLower(a->name) < base::ToLower(b->name);
  });
  const int shown = std::min(depth, 8);
  for (const treeNode* k : kids) {
    CommitTreeRow row;
    row.Name = k->name;
    row.Depth = shown;
    if (k->file) {
      row.Path = k->file->Path;
      row.Anchor = k->file->Anchor;
      row.Status = k->file->Status;
      row.Added = k->file->Added;
      row.Deleted = k->file->Deleted;
      row.Icon = fileIcon(k->name, "blob");
      out.push_back(std::move(row));
      continue;
    }
    row.Path = k->path;
    row.Icon = "dir";
    row.Dir = true;
    out.push_back(std::move(row));
    walkTree(*k, depth + 1, out);
  }
}

}  // namespace

bool commitMatches(std::string_view needle, const gitrepo::Commit& c) {
  for (const std::string* field : {&c.Subject, &c.Body, &c.Author, &c.Email}) {
    if (base::ToLower(*field).find(needle) != std::string::npos) return true;
  }
  return false;
}

CommitWindow commitWindow(Server& s, const base::Context& ctx, const store::Repo& repo,
                          const std::string& rev, std::string_view text, int offset, int limit) {
  const std::string needle = base::ToLower(base::Trim(text));
  if (limit < 1) limit = kCommitsPerPage;
  if (offset < 0) offset = 0;
  const int want = offset + limit;
  CommitWindow out;
  if (needle.empty()) {
    auto page = cLogPage(s, ctx, repo, rev, offset, limit + 1);
    if (!page || page->empty()) return out;
    if (static_cast<int>(page->size()) > limit) {
      page->resize(limit);
      out.more = true;
    }
    out.commits = std::move(*page);
    return out;
  }
  std::vector<gitrepo::Commit> matches;
  int scanned = 0;
  while (static_cast<int>(matches.size()) < want + 1 && scanned < kCommitScanMax) {
    auto batch = cLogPage(s, ctx, repo, rev, scanned, kCommitScanBatch);
    if (!batch || batch->empty()) break;
    for (gitrepo::Commit& c : *batch) {
      if (commitMatches(needle, c)) matches.push_back(std::move(c));
    }
    scanned += static_cast<int>(batch->size());
    if (static_cast<int>(batch->size()) < kCommitScanBatch) break;
  }
  if (offset >= static_cast<int>(matches.size())) return out;
  const int end = std::min<int>(want, static_cast<int>(matches.size()));
  out.commits.assign(std::make_move_iterator(matches.begin() + offset),
                     std::make_move_iterator(matches.begin() + end));
  out.more = static_cast<int>(matches.size()) > want;
  return out;
}

std::string commitDayLabel(const i18n::Lang& lang, std::string_view date) {
  const std::string d = base::Trim(date);
  auto digits = [&](std::size_t from, std::size_t n) {
    return std::all_of(d.begin() + from, d.begin() + from + n,
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !digits(0, 4) || !digits(5, 2) ||
      !digits(8, 2)) {
    return std::string(date);
  }
  std::chrono::year_month_day ymd{std::chrono::year(std::stoi(d.substr(0, 4))),
                                  std::chrono::month(std::stoul(d.substr(5, 2))),
                                  std::chrono::day(std::stoul(d.substr(8, 2)))};
  if (!ymd.ok()) return std::string(date);
  return i18n::FormatDate(lang, base::Time(std::chrono::sys_days(ymd)));
}

tmpl::List groupCommitDays(const tmpl::List& rows, const i18n::Lang& lang) {
  tmpl::List days;
  std::string last;
  tmpl::List items;
  bool open = false;
  auto close = [&] {
    if (open)
      days.push_back(
          tmpl::Value(tmpl::Map{{"Label", last}, {"Items", tmpl::Value(std::move(items))}}));
    items = tmpl::List{};
  };
  for (const tmpl::Value& row : rows) {
    std::string label = commitDayLabel(lang, row.Get("Date").Text());
    if (!open || label != last) {
      close();
      last = label;
      open = true;
    }
    items.push_back(row);
  }
  close();
  return days;
}

int commitPageNum(std::string_view text) {
  const std::string t = base::Trim(text);
  if (t.empty()) return 1;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return 1;
  long long n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 1;
    n = std::min<long long>(n * 10 + (t[i] - '0'), 1LL << 40);
  }
  if (neg || n < 1) return 1;
  return static_cast<int>(std::min<long long>(n, kCommitPageMax));
}

std::string commitListURL(std::string_view full_path, std::string_view rev, std::string_view text,
                          int page) {
  std::string url = "/" + std::string(full_path) + "/-/commits";
  std::vector<std::string> parts;
  if (page > 1) parts.push_back("page=" + std::to_string(page));
  if (!text.empty()) parts.push_back("q=" + http::QueryEscape(text));
  if (!rev.empty()) parts.push_back("rev=" + http::QueryEscape(rev));
  if (!parts.empty()) url += "?" + base::Join(parts, "&");
  return url;
}

std::string diffAnchor(std::string_view path, std::map<std::string, int>& seen) {
  std::string a = "diff-";
  for (std::size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '_')) {
      a += static_cast<char>(c);
      ++i;
      continue;
    }
    a += '-';
    ++i;
    if (c >= 0xC0) {
      while (i < path.size() && (static_cast<unsigned char>(path[i]) & 0xC0) == 0x80) ++i;
    }
  }
  int& n = seen[a];
  std::string out = n == 0 ? a : a + "-" + std::to_string(n);
  ++n;
  // A repeat's anchor may itself be another path's plain anchor: keep looking until unused.
  while (out != a && seen.count(out)) out = a + "-" + std::to_string(n++);
  if (out != a) seen[out] = 1;
  return out;
}

namespace {

// "/<full path>/-/<view>/<path segments escaped>?rev=<revision escaped>".
std::string fileLink(std::string_view full_path, std::string_view view, std::string_view rev,
                     std::string_view path) {
  return "/" + std::string(full_path) + "/-/" + std::string(view) + "/" + urlPath(path) +
         "?rev=" + http::QueryEscape(rev);
}

}  // namespace

std::string blobLink(std::string_view full_path, std::string_view rev, std::string_view path) {
  return fileLink(full_path, "blob", rev, path);
}

std::vector<CommitPair> pairDiff(const std::vector<CommitLine>& lines) {
  std::vector<CommitPair> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    const CommitLine& l = lines[i];
    if (l.Kind == "hunk") {
      CommitPair p;
      p.Hunk = unescapeHTML(l.HTML);
      out.push_back(std::move(p));
      ++i;
      continue;
    }
    if (l.Kind == "ctx") {
      CommitPair p;
      p.LKind = p.RKind = "ctx";
      p.LNo = l.Old;
      p.RNo = l.New;
      p.LHTML = p.RHTML = l.HTML;
      out.push_back(std::move(p));
      ++i;
      continue;
    }
    std::size_t d0 = i;
    while (i < lines.size() && lines[i].Kind == "del") ++i;
    std::size_t a0 = i;
    while (i < lines.size() && lines[i].Kind == "add") ++i;
    const std::size_t dels = a0 - d0, adds = i - a0;
    for (std::size_t k = 0; k < std::max(dels, adds); ++k) {
      CommitPair p;
      if (k < dels) {
        p.LKind = "del";
        p.LNo = lines[d0 + k].Old;
        p.LHTML = lines[d0 + k].HTML;
      }
      if (k < adds) {
        p.RKind = "add";
        p.RNo = lines[a0 + k].New;
        p.RHTML = lines[a0 + k].HTML;
      }
      out.push_back(std::move(p));
    }
    if (dels == 0 && adds == 0) ++i;  // Unknown kinds cannot stall the walk.
  }
  return out;
}

std::vector<CommitTreeRow> commitTree(const std::vector<CommitFile>& files) {
  treeNode root;
  for (const CommitFile& f : files) {
    treeNode* node = &root;
    std::string path;
    std::vector<std::string> segs = base::Split(f.Path, "/");
    for (std::size_t i = 0; i < segs.size(); ++i) {
      path = path.empty() ? segs[i] : path + "/" + segs[i];
      auto [it, fresh] = node->kids.try_emplace(segs[i]);
      if (fresh) {
        it->second.name = segs[i];
        it->second.path = path;
        node->order.push_back(segs[i]);
      }
      node = &it->second;
      if (i + 1 < segs.size()) {
        node->dir = true;
      } else {
        node->file = &f;
      }
    }
  }
  std::vector<CommitTreeRow> out;
  walkTree(root, 0, out);
  return out;
}

namespace {

// What the two tables of the page add to a line's fragment, at most; and what a file's
// section, tree row and value take besides its lines.
constexpr std::size_t kRowMarkup = 256;
constexpr std::size_t kFileCost = 1024;

// One file of a presentation, or none for a file without a path. With a budget (the bytes the
// page's table rows may still take), a file whose lines pass it keeps the lines before and
// sets cut; the caller leaves the files after it out. A text file whose diff is shown only in
// part (cut here or when read) links to its raw content.
std::optional<CommitFile> presentFile(const gitrepo::PatchFile& pf, std::string_view full_path,
                                      std::string_view sha, const std::string& base,
                                      std::map<std::string, int>& seen, std::size_t* budget,
                                      bool* cut) {
  if (pf.Path.empty()) return std::nullopt;
  CommitFile f;
  f.Anchor = diffAnchor(pf.Path, seen);
  f.Collapsed = !pf.Binary && pf.Added + pf.Deleted > kFoldLines;
  f.Path = pf.Path;
  f.OldPath = pf.OldPath;
  f.Status = std::string(gitrepo::StatusText(pf.Status));
  f.Added = pf.Added;
  f.Deleted = pf.Deleted;
  f.Binary = pf.Binary;
  const std::string rev = pf.Status == gitrepo::FileStatus::kDeleted ? base : std::string(sha);
  if (!rev.empty()) f.FileURL = blobLink(full_path, rev, pf.Path);
  f.HasBody = pf.Binary || !pf.Lines.empty();
  if (pf.Binary || pf.Lines.empty()) return f;
  const std::string_view lang = highlight::langOf(pf.Path);
  bool in_comment = false;
  std::int64_t changed = 0;  // "add" and "del" lines shown.
  for (const gitrepo::DiffLine& dl : pf.Lines) {
    CommitLine l;
    l.Kind = std::string(gitrepo::KindText(dl.Kind));
    l.Old = dl.Old;
    l.New = dl.New;
    // The comment state runs through the whole file, hunk headers included.
    highlight::Painted p = highlight::paint(lang, dl.Text, in_comment);
    in_comment = p.in_comment;
    l.HTML = dl.Kind == gitrepo::LineKind::kHunk ? base::HTMLEscape(dl.Text) : std::move(p.html);
    if (budget) {
      const std::size_t cost = 2 * l.HTML.size() + kRowMarkup;
      if (cost > *budget) {
        *budget = 0;
        *cut = true;
        break;
      }
      *budget -= cost;
    }
    if (dl.Kind == gitrepo::LineKind::kAdd || dl.Kind == gitrepo::LineKind::kDel) ++changed;
    f.Lines.push_back(std::move(l));
  }
  f.HasBody = !f.Lines.empty();
  if (changed < f.Added + f.Deleted && !rev.empty())
    f.RawURL = fileLink(full_path, "raw", rev, pf.Path);
  f.Pairs = pairDiff(f.Lines);
  return f;
}

// The valid parents of the diff; the first is the base of deleted files.
std::string takeParents(CommitDiff& d, const std::vector<std::string>& parents) {
  std::string base;
  for (const std::string& p : parents) {
    if (!validSHA(p)) continue;
    d.Parents.push_back({p, p.substr(0, 8)});
    if (base.empty()) base = p;
  }
  return base;
}

}  // namespace

CommitDiff presentCommitDiff(std::string_view full_path, std::string_view sha,
                             const std::vector<std::string>& parents,
                             const std::vector<gitrepo::PatchFile>& files) {
  CommitDiff d;
  const std::string base = takeParents(d, parents);
  std::map<std::string, int> seen;
  for (const gitrepo::PatchFile& pf : files) {
    std::optional<CommitFile> f = presentFile(pf, full_path, sha, base, seen, nullptr, nullptr);
    if (!f) continue;
    d.Added += f->Added;
    d.Deleted += f->Deleted;
    d.Files.push_back(std::move(*f));
  }
  d.FilesN = static_cast<int>(d.Files.size());
  d.Tree = commitTree(d.Files);
  return d;
}

namespace {

// As the templates escape text: the five markup characters as references, NUL as U+FFFD.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
}

void appendNumber(std::string& out, std::int64_t n) {
  if (n != 0) out += std::to_string(n);
}

// The rows of a file's inline table, as "repodiff" shows them.
std::string inlineRows(const std::vector<CommitLine>& lines) {
  std::string out;
  for (const CommitLine& l : lines) {
    if (l.Kind == "hunk") {
      out.append("<tr class=\"hunk\"><td colspan=\"3\">").append(l.HTML).append("</td></tr>");
      continue;
    }
    out += "<tr class=\"";
    appendEscaped(out, l.Kind);
    out += " diffline\"";
    if (l.New) {
      out += " data-line=\"";
      appendNumber(out, l.New);
      out += "\"";
    }
    out += "><td class=\"ln\">";
    appendNumber(out, l.Old);
    out += l.New ? "</td><td class=\"ln gutter\">" : "</td><td class=\"ln gutter off\">";
    appendNumber(out, l.New);
    out.append("</td><td class=\"code\">").append(l.HTML).append("</td></tr>");
  }
  return out;
}

// The rows of a file's side-by-side table.
std::string sideRows(const std::vector<CommitPair>& pairs) {
  std::string out;
  for (const CommitPair& p : pairs) {
    if (!p.Hunk.empty()) {
      out += "<tr class=\"hunk\"><td colspan=\"4\">";
      appendEscaped(out, p.Hunk);
      out += "</td></tr>";
      continue;
    }
    out += "<tr><td class=\"ln ";
    appendEscaped(out, p.LKind);
    out += "\">";
    appendNumber(out, p.LNo);
    out += "</td><td class=\"code ";
    appendEscaped(out, p.LKind);
    out.append("\">").append(p.LHTML).append("</td><td class=\"ln ");
    appendEscaped(out, p.RKind);
    out += "\">";
    appendNumber(out, p.RNo);
    out += "</td><td class=\"code ";
    appendEscaped(out, p.RKind);
    out.append("\">").append(p.RHTML).append("</td></tr>");
  }
  return out;
}

}  // namespace

namespace {

// A file of the diff as "repodiff" reads it: its table rows written once. The lines themselves
// go into the value only when comments stand under some of them; the template reads them
// then. bytes grows by a rough count of what the value holds.
tmpl::Value fileValue(const CommitFile& f, std::int64_t* bytes) {
  // A few hundred bytes of map per file, line and tree row.
  constexpr std::int64_t kNode = 400;
  const bool has_notes =
      std::ranges::any_of(f.Lines, [](const CommitLine& l) { return !l.Notes.empty(); });
  std::string inline_rows = inlineRows(f.Lines), side_rows = sideRows(f.Pairs);
  *bytes +=
      kNode + static_cast<std::int64_t>(f.Path.size() + f.OldPath.size() + f.FileURL.size() +
                                        f.RawURL.size() + inline_rows.size() + side_rows.size());
  tmpl::Map m{{"Path", f.Path},
              {"OldPath", f.OldPath},
              {"Status", f.Status},
              {"Anchor", f.Anchor},
              {"FileURL", f.FileURL},
              {"RawURL", f.RawURL},
              {"Added", f.Added},
              {"Deleted", f.Deleted},
              {"Binary", f.Binary},
              {"Collapsed", f.Collapsed},
              {"HasBody", f.HasBody},
              {"HasNotes", has_notes},
              {"InlineRows", tmpl::TrustedHtml(std::move(inline_rows))},
              {"SideRows", tmpl::TrustedHtml(std::move(side_rows))}};
  if (has_notes) {
    tmpl::List lines;
    for (const CommitLine& l : f.Lines) {
      *bytes += kNode + static_cast<std::int64_t>(l.HTML.size());
      lines.push_back(tmpl::Value(tmpl::Map{{"Kind", l.Kind},
                                            {"Old", l.Old},
                                            {"New", l.New},
                                            {"HTML", tmpl::TrustedHtml(l.HTML)},
                                            {"Notes", tmpl::Value(l.Notes)}}));
    }
    m["Lines"] = tmpl::Value(std::move(lines));
  }
  return tmpl::Value(std::move(m));
}

// The diff's value around its files' values.
tmpl::Value diffValue(const CommitDiff& d, tmpl::List files, std::int64_t* bytes) {
  constexpr std::int64_t kNode = 400;
  tmpl::List parents, tree;
  for (const ParentSHA& p : d.Parents)
    parents.push_back(tmpl::Value(tmpl::Map{{"SHA", p.SHA}, {"Short", p.Short}}));
  for (const CommitTreeRow& t : d.Tree) {
    tree.push_back(tmpl::Value(tmpl::Map{{"Name", t.Name},
                                         {"Path", t.Path},
                                         {"Anchor", t.Anchor},
                                         {"Status", t.Status},
                                         {"Icon", t.Icon},
                                         {"Dir", t.Dir},
                                         {"Depth", t.Depth},
                                         {"Added", t.Added},
                                         {"Deleted", t.Deleted}}));
  }
  *bytes += kNode * static_cast<std::int64_t>(d.Tree.size() + d.Parents.size() + 1);
  return tmpl::Value(tmpl::Map{{"Parents", tmpl::Value(std::move(parents))},
                               {"Files", tmpl::Value(std::move(files))},
                               {"Tree", tmpl::Value(std::move(tree))},
                               {"Added", d.Added},
                               {"Deleted", d.Deleted},
                               {"FilesN", d.FilesN},
                               {"Cut", d.Cut}});
}

}  // namespace

tmpl::Value commitDiffValue(const CommitDiff& d) {
  std::int64_t bytes = 0;
  tmpl::List files;
  for (const CommitFile& f : d.Files) files.push_back(fileValue(f, &bytes));
  return diffValue(d, std::move(files), &bytes);
}

tmpl::Value commitDiffShown(Server& s, const base::Context& ctx, const store::Repo& repo,
                            const std::string& sha) {
  // What a full commit id names never changes, so its diff is made once and then shared; the
  // repository's path is in the key because the file links carry it.
  std::shared_ptr<readcache::Cache> cache = isFullID(sha) ? ReadCache(s) : nullptr;
  const std::string key = "commitdiff:" + sha + ":" + repo.FullPath();
  if (cache) {
    if (auto held = cache->Held<tmpl::Value>(repo.ID, readcache::Bucket::kSha, key)) return *held;
  }
  const std::uint64_t gen = cache ? cache->Gen(repo.ID) : 0;
  auto dir = gdir(s, repo);
  auto patch = dir ? gitrepo::CommitPatch(ctx, s.Git, *dir, sha, kPageDiffLimit, kPageDiffLines)
                   : Result<gitrepo::CommitPatchResult>(Fail(dir.error()));
  if (!patch) {
    if (s.Log) s.Log->Warn("commitdiff", {{"sha", sha}, base::ErrAttr(patch.error())});
    return commitDiffValue(presentCommitDiff(repo.FullPath(), sha, {}, {}));
  }
  // One file at a time: its lines become its table rows and are let go before the next file's
  // are made, so the page holds each line once; past the budget the rest is left out.
  CommitDiff d;
  const std::string base = takeParents(d, patch->parents);
  d.Cut = patch->cut;
  std::map<std::string, int> seen;
  std::size_t budget = kPageDiffBytes;
  std::int64_t bytes = 0;
  tmpl::List files;
  for (gitrepo::PatchFile& pf : patch->files) {
    if (budget < kFileCost) {
      d.Cut = true;
      break;
    }
    budget -= kFileCost;
    bool cut = false;
    std::optional<CommitFile> f = presentFile(pf, repo.FullPath(), sha, base, seen, &budget, &cut);
    pf.Lines = {};
    if (!f) continue;
    d.Cut = d.Cut || cut;
    files.push_back(fileValue(*f, &bytes));
    f->Lines = {};
    f->Pairs = {};
    d.Added += f->Added;
    d.Deleted += f->Deleted;
    d.Files.push_back(std::move(*f));
  }
  d.FilesN = static_cast<int>(d.Files.size());
  d.Tree = commitTree(d.Files);
  auto value = std::make_shared<const tmpl::Value>(diffValue(d, std::move(files), &bytes));
  if (cache) cache->HoldAt(repo.ID, readcache::Bucket::kSha, key, value, bytes, gen);
  return *value;
}

void commits(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  View v = repoView(s, w, r, g.repo, g.role, "title.commits");
  v.Page = "commits";
  v.Set("Wide", true);
  const std::string query = cutBytes(base::Trim(r.Query().Get("q")), kCommitQueryMax);
  v.Set("Query", query);
  auto revIt = v.Fields().find("Rev");
  const std::string rev = revIt == v.Fields().end() ? "" : std::string(revIt->second.Text());
  branchList(s, r, v, g.repo, rev);
  const int page = commitPageNum(r.Query().Get("page"));
  CommitWindow win =
      commitWindow(s, ctx, g.repo, rev, query, (page - 1) * kCommitsPerPage, kCommitsPerPage);
  const i18n::Lang lang = i18n::Parse(v.Lang);
  tmpl::List rows;
  for (const CommitRow& row : commitRows(s, ctx, g.repo, lang, win.commits)) {
    rows.push_back(commitRowValue(row));
  }
  v.Set("CommitDays", tmpl::Value(groupCommitDays(rows, lang)));
  v.Set("Commits", tmpl::Value(std::move(rows)));
  if (page > 1) v.Set("CommitPrev", commitListURL(g.repo.FullPath(), rev, query, page - 1));
  if (win.more) v.Set("CommitNext", commitListURL(g.repo.FullPath(), rev, query, page + 1));
  s.render(w, "commits", std::move(v));
}

void commit(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  const std::string sha = r.PathValue("sha");
  if (!validSHA(sha)) return http::NotFound(w, r);
  auto c = cShow(s, ctx, g.repo, sha);
  if (!c || c->SHA.empty()) return http::NotFound(w, r);
  View v = repoView(s, w, r, g.repo, g.role, c->Subject);
  v.Page = "commit";
  v.Set("Wide", true);
  const i18n::Lang lang = i18n::Parse(v.Lang);
  std::vector<CommitRow> shown = commitRows(s, ctx, g.repo, lang, {*c});
  if (!shown.empty()) v.Set("Commit", commitRowValue(shown.front()));
  v.Set("CommitDiff", commitDiffShown(s, ctx, g.repo, c->SHA));
  s.renderStreamed(w, "commit", std::move(v));
}

}  // namespace wendrix::server
