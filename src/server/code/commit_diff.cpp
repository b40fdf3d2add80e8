// The presentation of a diff and the bounded reader of the pages that show one.
#include "server/code/commit_diff.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "highlight/highlight.h"
#include "http/form.h"
#include "server/core/pagefuncs.h"

namespace wendrix::server {

namespace {

// A parent's id as git prints it: 7 to 64 hexadecimal digits.
bool parentSHA(std::string_view s) {
  return s.size() >= 7 && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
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
// section, tree row and value take besides its lines (their maps of a dozen entries each).
constexpr std::size_t kRowMarkup = 256;
constexpr std::size_t kFileCost = 4096;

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
  if (pf.Binary) return f;
  if (pf.Lines.empty()) {
    // A change read without any of its lines (the diff was cut before them) shows as its raw
    // content.
    if (pf.Added + pf.Deleted > 0 && !rev.empty())
      f.RawURL = fileLink(full_path, "raw", rev, pf.Path);
    return f;
  }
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
    if (!parentSHA(p)) continue;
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

void appendNumber(std::string& out, std::int64_t n) {
  if (n != 0) out += std::to_string(n);
}

// One row of a file's inline table, as "repodiff" shows it.
void appendInlineRow(std::string& out, const CommitLine& l) {
  if (l.Kind == "hunk") {
    out.append("<tr class=\"hunk\"><td colspan=\"3\">").append(l.HTML).append("</td></tr>");
    return;
  }
  out += "<tr class=\"";
  base::AppendHTMLText(out, l.Kind);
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

// The rows of a file's side-by-side table.
std::string sideRows(const std::vector<CommitPair>& pairs) {
  std::string out;
  for (const CommitPair& p : pairs) {
    if (!p.Hunk.empty()) {
      out += "<tr class=\"hunk\"><td colspan=\"4\">";
      base::AppendHTMLText(out, p.Hunk);
      out += "</td></tr>";
      continue;
    }
    out += "<tr><td class=\"ln ";
    base::AppendHTMLText(out, p.LKind);
    out += "\">";
    appendNumber(out, p.LNo);
    out += "</td><td class=\"code ";
    base::AppendHTMLText(out, p.LKind);
    out.append("\">").append(p.LHTML).append("</td><td class=\"ln ");
    base::AppendHTMLText(out, p.RKind);
    out += "\">";
    appendNumber(out, p.RNo);
    out += "</td><td class=\"code ";
    base::AppendHTMLText(out, p.RKind);
    out.append("\">").append(p.RHTML).append("</td></tr>");
  }
  return out;
}

}  // namespace

namespace {

// A file of the diff as "repodiff" reads it: its table rows written once. Where comments stand
// under lines, the inline rows come in parts, each ending with such a line and carrying its
// comments, which the template writes after it. bytes grows by a rough count of what the value
// holds.
tmpl::Value fileValue(const CommitFile& f, std::int64_t* bytes) {
  // A few hundred bytes of map per file, part and tree row.
  constexpr std::int64_t kNode = 400;
  std::string inline_rows, side_rows = sideRows(f.Pairs);
  tmpl::List parts;
  for (const CommitLine& l : f.Lines) {
    appendInlineRow(inline_rows, l);
    if (l.Notes.empty()) continue;
    *bytes += kNode + static_cast<std::int64_t>(inline_rows.size());
    parts.push_back(tmpl::Value(tmpl::Map{{"Rows", tmpl::TrustedHtml(std::move(inline_rows))},
                                          {"Notes", tmpl::Value(l.Notes)}}));
    inline_rows.clear();
  }
  const bool has_notes = !parts.empty();
  if (has_notes && !inline_rows.empty()) {
    parts.push_back(tmpl::Value(tmpl::Map{{"Rows", tmpl::TrustedHtml(std::move(inline_rows))}}));
    inline_rows.clear();
  }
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
              {"SideRows", tmpl::TrustedHtml(std::move(side_rows))}};
  if (has_notes)
    m["InlineParts"] = tmpl::Value(std::move(parts));
  else
    m["InlineRows"] = tmpl::TrustedHtml(std::move(inline_rows));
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
                               {"Cut", d.Cut},
                               {"LeftOut", d.LeftOut},
                               {"TooLarge", d.TooLarge}});
}

}  // namespace

tmpl::Value commitDiffValue(const CommitDiff& d) {
  std::int64_t bytes = 0;
  tmpl::List files;
  for (const CommitFile& f : d.Files) files.push_back(fileValue(f, &bytes));
  return diffValue(d, std::move(files), &bytes);
}

Result<ShownDiff> showDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                           std::string_view full_path, const DiffOf& what, const FileNotes& notes) {
  const gitrepo::DiffRange range = what.commit.empty()
                                       ? TRY(gitrepo::CompareRange(what.base, what.head))
                                       : TRY(gitrepo::CommitRange(ctx, git, dir, what.commit));
  const std::string_view link_rev = what.commit.empty() ? what.link_rev : what.commit;
  CommitDiff d;
  const std::string base = takeParents(d, range.parents);
  std::map<std::string, int> seen;
  std::size_t budget = kPageDiffBytes;
  ShownDiff shown;
  tmpl::List files;
  std::int64_t counted = 0;  // Files shown, as git counts them (see DiffTotals).
  bool cut_here = false;     // The page's own budget left something out.
  // One file at a time: its lines become its table rows and are let go before the next file is
  // read, so the page holds each line once; past the budget the rest is left out.
  auto take = [&](gitrepo::PatchFile pf) -> Result<gitrepo::Take> {
    if (budget < kFileCost) {
      cut_here = true;
      return gitrepo::Take::kEnough;
    }
    budget -= kFileCost;
    bool cut = false;
    std::optional<CommitFile> f = presentFile(pf, full_path, link_rev, base, seen, &budget, &cut);
    pf.Lines = {};
    if (!f) return gitrepo::Take::kMore;
    if (notes) notes(*f);
    if (d.Files.empty() || d.Files.back().Path != f->Path) ++counted;
    files.push_back(fileValue(*f, &shown.bytes));
    f->Lines = {};
    f->Pairs = {};
    d.Files.push_back(std::move(*f));
    if (!cut) return gitrepo::Take::kMore;
    cut_here = true;
    return gitrepo::Take::kEnough;
  };
  const gitrepo::PatchRead read = TRY(gitrepo::ReadPatch(
      ctx, git, dir, range, {kPageDiffLimit, kPageDiffLines, kPageDiffPaths}, take));
  if (read.unread) {
    d.Cut = true;
    d.TooLarge = static_cast<std::int64_t>(kPageDiffPaths);
    shown.any = true;
    shown.unread = true;
    shown.value = diffValue(d, {}, &shown.bytes);
    return shown;
  }
  d.Cut = read.cut || cut_here;
  d.Added = read.whole.added;
  d.Deleted = read.whole.deleted;
  d.FilesN = static_cast<int>(read.whole.files);
  d.LeftOut = std::max<std::int64_t>(0, read.whole.files - counted);
  d.Tree = commitTree(d.Files);
  shown.whole = read.whole;
  shown.any = !d.Files.empty();
  shown.value = diffValue(d, std::move(files), &shown.bytes);
  return shown;
}

}  // namespace wendrix::server
