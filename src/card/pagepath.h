// Link previews: which card a page gets, as far as its path alone tells (the lookups and the
// visibility checks that finish the choice are the web server's): the site card, a group's,
// a user's, or a card of a repository and, within it, of a file, commit, merge request, issue,
// pipeline or the release list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::card {

struct PagePath {
  enum class Card { kSite, kGroup, kUser, kRepo };
  Card Kind = Card::kSite;
  // White space and "/" trimmed at both ends, one "/" in front: "/", "/owner/repo".
  std::string Path;
  std::string Group;  // kGroup: the group's path (the segment after "/groups/").
  std::string User;   // kUser: the user name (the segment after "/users/").
  // kRepo: the repository to look up (the name without a final ".git") and the segments after
  // owner and name. When it does not exist, the page gets the site card.
  std::string Owner, Name;
  std::vector<std::string> Rest;
};
PagePath ParsePagePath(std::string_view path);

// Whether the segments after owner and name are a release page ("-", "releases", ...), whose
// card depends on the release visibility rather than the repository's.
bool IsReleasesPage(const std::vector<std::string>& rest);

// The card of a public repository's page, by the segments after owner and name.
struct RepoPage {
  enum class Card { kRepo, kFile, kCommit, kMergeRequest, kIssue, kPipeline, kReleases };
  Card Kind = Card::kRepo;
  std::string File;         // kFile: the segments after "blob" joined by "/"; may be empty.
  std::string Commit;       // kCommit: the id as the link has it.
  std::int64_t Number = 0;  // kMergeRequest, kIssue: the number; kPipeline: the id.
};
RepoPage ParseRepoPage(const std::vector<std::string>& rest);

}  // namespace wendrix::card
