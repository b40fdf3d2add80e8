/*
 * Finds the description templates of a repository at one revision, picks one from them, and fills
 * in its placeholders from branch names and commits. List reads the Markdown files through git;
 * Find and Default only search the vector they are given and hand out copies; Expand works on
 * plain text and can be called without the others. No results are kept between calls. Unsuitable
 * templates and commits are skipped, not reported, so an unknown kind is the one error returned
 * here.
 */
#include "desctpl/desctpl.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "gitrepo/read.h"

namespace wendrix::desctpl {

const Error kindError("onbekend sjabloon");

namespace {

constexpr std::size_t kCommitsMax = 100;

std::optional<std::string_view> subdir(std::string_view kind) {
  if (kind == "issue") return "issue_templates";
  if (kind == "mr") return "merge_request_templates";
  return std::nullopt;
}

// The name is a file name less ".md", so ".md" gives an empty name, "..md" gives "." and "...md"
// gives "..".
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool isDefaultName(std::string_view name) { return base::LowerText(name) == "default"; }

// A commit over the limit is left out whole, not shortened, and so are merges and commits marked
// Cut.
bool usable(const Commit& c) {
  return !c.Merge && !c.Cut && c.Subject.size() <= kTextMax && c.Body.size() <= kTextMax;
}

std::string message(const Commit& c) {
  if (c.Body.empty()) return c.Subject;
  return c.Subject + "\n\n" + c.Body;
}

std::string firstCommit(const std::vector<Commit>& commits) {
  for (const Commit& c : commits)
    if (usable(c)) return message(c);
  return "";
}

std::string firstMultiline(const std::vector<Commit>& commits) {
  for (const Commit& c : commits)
    if (usable(c) && !c.Body.empty()) return message(c);
  return "";
}

std::string allCommits(const std::vector<Commit>& commits) {
  std::vector<std::string> parts;
  for (const Commit& c : commits)
    if (usable(c)) parts.push_back(message(c));
  return base::Join(parts, "\n\n");
}

// Whole lines "Co-authored-by: <something>" of the bodies, merge commits included.
std::string coAuthored(const std::vector<Commit>& commits) {
  constexpr std::string_view kPrefix = "Co-authored-by: ";
  std::vector<std::string> lines;
  std::set<std::string, std::less<>> seen;
  for (const Commit& c : commits) {
    // usable is not asked here, as it would drop the merge commits too.
    if (c.Cut || c.Body.size() > kTextMax) continue;
    for (std::string& line : base::Split(c.Body, "\n")) {
      if (line.size() <= kPrefix.size() || !line.starts_with(kPrefix)) continue;
      // The set copies the line before the move empties it; lines keep the order in which they
      // first appear.
      if (seen.insert(line).second) lines.push_back(std::move(line));
    }
  }
  return base::Join(lines, "\n");
}

// "Closes #42" for a source branch that begins with digits and a hyphen ("42-fix-login").
std::string closesIssue(std::string_view source) {
  std::size_t n = 0;
  while (n < source.size() && source[n] >= '0' && source[n] <= '9') ++n;
  if (n == 0 || n >= source.size() || source[n] != '-') return "";
  return "Closes #" + std::string(source.substr(0, n));
}

}  // namespace

Result<std::vector<Template>> List(const base::Context& ctx, std::string_view git,
                                   const std::string& dir, const std::string& rev,
                                   std::string_view kind) {
  auto folder = subdir(kind);
  if (!folder) return Fail(kindError);
  std::vector<Template> found;
  std::set<std::string, std::less<>> names;
  for (std::string_view top : {".wendrix", ".gitlab"}) {
    const std::string path = std::string(top) + "/" + std::string(*folder);
    auto entries = gitrepo::Tree(ctx, git, dir, rev, path);
    // A folder that cannot be read is passed over, so a repository with one of the two, or
    // neither, still gets a list.
    if (!entries) continue;
    for (const gitrepo::Entry& e : *entries) {
      if (e.Type != "blob" || !e.Name.ends_with(".md")) continue;
      std::string name = e.Name.substr(0, e.Name.size() - 3);
      if (!validName(name) || names.contains(name)) continue;
      auto blob = gitrepo::Blob(ctx, git, dir, rev, path + "/" + e.Name, kReadLimit);
      if (!blob || blob->binary) continue;
      // Taken only after the file was read: a binary or unreadable one in .wendrix leaves its name
      // free for .gitlab. Otherwise .wendrix wins, being read first.
      names.insert(name);
      found.push_back({std::move(name), std::string(base::CutBytes(blob->text, kBodyMax))});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Template& a, const Template& b) {
    const bool da = isDefaultName(a.Name), db = isDefaultName(b.Name);
    // Two default names must compare as equal, or the order would contradict itself and the sort
    // would be undefined.
    if (da || db) return da && !db;
    return base::LowerText(a.Name) < base::LowerText(b.Name);
  });
  return found;
}

std::optional<Template> Find(const std::vector<Template>& list, std::string_view name_in) {
  const std::string name = base::Trim(name_in);
  if (name.empty()) return std::nullopt;
  for (const Template& t : list)
    if (t.Name == name) return t;
  // Without an exact match, letter case is ignored, but only if one template fits: with "Bug" and
  // "BUG" in the list, "bug" finds nothing.
  const std::string lower = base::LowerText(name);
  const Template* only = nullptr;
  for (const Template& t : list) {
    if (base::LowerText(t.Name) != lower) continue;
    if (only) return std::nullopt;
    only = &t;
  }
  if (!only) return std::nullopt;
  return *only;
}

std::optional<Template> Default(const std::vector<Template>& list) {
  for (const Template& t : list)
    if (t.Name == "Default") return t;
  for (const Template& t : list)
    if (isDefaultName(t.Name)) return t;
  return std::nullopt;
}

std::string Expand(std::string_view text, std::string_view source, std::string_view target,
                   const std::vector<Commit>& all) {
  const std::vector<Commit> commits(all.begin(), all.begin() + std::min(all.size(), kCommitsMax));
  const std::array<std::pair<std::string_view, std::string>, 7> values = {{
      {"%{source_branch}", std::string(source)},
      {"%{target_branch}", std::string(target)},
      {"%{first_commit}", firstCommit(commits)},
      {"%{first_multiline_commit}", firstMultiline(commits)},
      {"%{all_commits}", allCommits(commits)},
      {"%{co_authored_by}", coAuthored(commits)},
      {"%{closes_issue}", closesIssue(source)},
  }};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '%') {
      for (const auto& [placeholder, value] : values) {
        if (!text.substr(i).starts_with(placeholder)) continue;
        // Inserted text is not scanned again, so a commit message containing "%{target_branch}"
        // shows up as written.
        out += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    // An unknown placeholder is copied through one character at a time; in "%%{source_branch}" the
    // first % stays and the second starts a match.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace wendrix::desctpl
