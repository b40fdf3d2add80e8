/*
 * Sorts a URL path into the card it can have, from its text alone. ParsePagePath normalises the
 * path, picks out a group, user or repository, and for a repository leaves the remaining segments
 * in Rest; IsReleasesPage and ParseRepoPage then read those segments and expect "-" as the first.
 * Input that fits no pattern is not an error: the result keeps its default Kind, the site card or
 * the repository card.
 */
#include "card/pagepath.h"

#include <charconv>

#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::card {

namespace {

// Whether s is a signed 64-bit decimal number ("+5" and "-3" included); its value in *v.
bool decimal(std::string_view s, std::int64_t* v) {
  // from_chars takes a "-" but no "+", so the plus is removed by hand; without the second test
  // "+-5" would then pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string_view firstSegment(std::string_view s) { return s.substr(0, s.find('/')); }

}  // namespace

PagePath ParsePagePath(std::string_view path) {
  PagePath out;
  out.Path = "/" + std::string(trimSlashes(base::TrimUnicodeSpace(path)));
  std::string_view p = out.Path;
  if (p == "/") return out;
  // A bare "/groups/" has lost its last "/" by now and does not match; as a single segment it ends
  // at the site card below.
  if (p.starts_with("/groups/")) {
    out.Kind = PagePath::Card::kGroup;
    out.Group = firstSegment(p.substr(8));
    return out;
  }
  if (p.starts_with("/users/")) {
    out.Kind = PagePath::Card::kUser;
    out.User = firstSegment(trimSlashes(p.substr(7)));
    return out;
  }
  std::vector<std::string> segs = base::Split(p.substr(1), "/");
  if (segs.size() < 2 || segs[0].starts_with('-')) return out;
  out.Kind = PagePath::Card::kRepo;
  out.Owner = segs[0];
  out.Name = segs[1];
  if (out.Name.size() >= 4 && out.Name.ends_with(".git")) out.Name.resize(out.Name.size() - 4);
  out.Rest.assign(segs.begin() + 2, segs.end());
  return out;
}

bool IsReleasesPage(const std::vector<std::string>& rest) {
  return rest.size() >= 2 && rest[0] == "-" && rest[1] == "releases";
}

RepoPage ParseRepoPage(const std::vector<std::string>& rest) {
  RepoPage out;
  if (rest.size() < 2 || rest[0] != "-") return out;
  const std::string& kind = rest[1];
  const bool has_arg = rest.size() >= 3;
  std::int64_t n = 0;
  // n counts only when number is true: for "12x" from_chars stores 12, yet decimal returns false
  // and an issue link stays a repository card.
  const bool number = has_arg && decimal(rest[2], &n);
  if (kind == "blob") {
    out.Kind = RepoPage::Card::kFile;
    out.File = base::Join(std::vector<std::string>(rest.begin() + 2, rest.end()), "/");
  } else if (kind == "commit" && has_arg) {
    out.Kind = RepoPage::Card::kCommit;
    out.Commit = rest[2];
  } else if (kind == "issues" && number && n >= 1) {
    out.Kind = RepoPage::Card::kIssue;
    out.Number = n;
  } else if (kind == "merge-requests" && has_arg && rest[2] != "new" && number) {
    out.Kind = RepoPage::Card::kMergeRequest;
    out.Number = n;
  } else if (kind == "pipelines" && number && n >= 1) {
    out.Kind = RepoPage::Card::kPipeline;
    out.Number = n;
  } else if (kind == "releases") {
    out.Kind = RepoPage::Card::kReleases;
  }
  return out;
}

}  // namespace wendrix::card
