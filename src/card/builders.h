// Link previews: the cards of each kind of page, composed from what the web server read for
// them (store rows, git reads, logos). The server does the reading and chooses the fallbacks
// that depend on a read failing (a missing merge request gives the repository card, a
// confidential issue the locked card); these functions fill in titles, descriptions, facts,
// colours and badges. The card texts are fixed English and data from the records; none goes
// through the message catalogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "card/urls.h"

namespace wendrix::card {

// READMEs and files are read up to this many bytes.
inline constexpr std::int64_t kReadLimit = 80000;

// Logos become card avatars only from these media types ("image/png", "image/jpeg",
// "image/gif"); an SVG logo (or none) leaves the badge to the initial, so its file need not be
// read.
bool avatarType(std::string_view mime);
// A stored logo's bytes as the PNG the layout embeds (decoded by content, re-encoded), or empty
// when they do not decode or find no turn at the picture decode gate in time.
std::string avatarPNG(std::string_view logo);

// What the repository card shows.
struct RepoFacts {
  std::string OwnerPath, Name, Description;
  // The README's text, not binary; read only when needsReadme says so.
  std::string Readme;
  std::string Language;               // The default branch's main language, or "".
  std::optional<std::int64_t> Stars;  // None when the count could not be read.
  // The newest commit of the default branch; an empty id when it is not known.
  std::string CommitID, CommitSubject;
  std::string Avatar;  // PNG: the repository's logo, else its group's, else empty.
};
// Whether the description leaves room for the README: its excerpt is empty.
bool needsReadme(std::string_view description);
Render repoCard(const URLs& urls, const RepoFacts& repo);

// Lines added and deleted, and the files changed.
struct Changes {
  std::int64_t Added = 0, Deleted = 0, Files = 0;
};

// The cards below build on the repository card: they carry its URLs and avatar.

struct FileFacts {
  std::string Repo;  // "owner/name".
  std::string Path;  // Cleaned, not empty.
  // The content at the revision; none when it is binary or could not be read.
  std::optional<std::string> Text;
  LineRange Range;  // lineBounds of the page.
};
Render fileCard(const Render& repo_card, const FileFacts& file);

// A commit id as a link may carry it: 7 to 64 hexadecimal digits in either case.
bool validCommitID(std::string_view id);
struct CommitFacts {
  std::string ID, Author, Subject, Body;
  std::optional<Changes> Diff;  // Against the parent; none when it could not be listed.
};
Render commitCard(const Render& repo_card, const CommitFacts& commit);

struct MRFacts {
  std::int64_t Number = 0;
  std::string Title, Description, Source, Target, Author;
  std::string Status;  // As stored: "open", "merged" or "closed".
  bool Draft = false;
  std::optional<Changes> Diff;  // Target...source; Files is not shown.
  std::string Pipeline;         // Display status of the newest pipeline, or "" without one.
};
Render mrCard(const Render& repo_card, const MRFacts& mr);

struct PipeFacts {
  std::int64_t ID = 0;
  std::string Status;  // The display status.
  std::string Ref, CommitTitle, Actor;
};
// The badge shows the repository's name.
Render pipeCard(const Render& repo_card, std::string_view repo_name, const PipeFacts& pipe);

struct ReleaseFacts {
  std::string Tag, Name, Body;
};
// The release list's card from its newest release (none: no release, or the list could not be
// read); the avatar is given, since a private repository's public releases show none.
Render releaseCardOnly(const URLs& urls, std::string_view owner_path, std::string_view name,
                       const std::optional<ReleaseFacts>& newest, std::string avatar);
Render releaseCard(const Render& repo_card, std::string_view owner_path, std::string_view name,
                   const std::optional<ReleaseFacts>& newest);

// A non-confidential issue (a confidential one gets the locked card). No repository card is
// built for it; the avatar is the repository's.
struct IssueFacts {
  std::int64_t Number = 0;
  std::string Title, Description, Author, Status;
  std::vector<std::string> Labels;
};
Render issueCard(const URLs& urls, const IssueFacts& issue, std::string avatar);

// A public group (a private one gets the locked card).
struct GroupFacts {
  std::string Name, Description;
  std::int64_t PublicRepos = 0;  // 0 when the count could not be read.
  std::string Logo;              // PNG, or empty.
};
Render groupCard(const URLs& urls, const GroupFacts& group);

struct UserFacts {
  std::string Username, DisplayName, Bio;
  std::int64_t PublicRepos = 0;  // 0 when the count could not be read.
};
Render userCard(const URLs& urls, const UserFacts& user);

}  // namespace wendrix::card
