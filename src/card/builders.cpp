/*
 * Turns plain facts about repositories, files, commits, merge requests, pipelines, releases,
 * issues, groups and users into Render values for cards. A builder starts from URLs or from a
 * finished repository card, whose URLs and avatar it takes over, so repoCard has to run before the
 * builders that take repo_card. It then fills in title, description, theme, kind, facts and
 * initial. Facts are an ordered list in which missing values are left out, so an entry's position
 * can differ from card to card.
 */
#include "card/builders.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "card/lang.h"
#include "logo/logo.h"

namespace wendrix::card {

namespace {

// Also the fallback for merge request and pipeline states that have no colour of their own.
constexpr std::string_view kBlue = "#1f6feb";
constexpr std::string_view kGreen = "#146c43";

Render withURLs(const URLs& urls) {
  Render r;
  r.URL = urls.Page;
  r.Image = urls.Image;
  r.OEmbed = urls.OEmbed;
  return r;
}

// A card on top of the repository card: its URLs and avatar.
Render onRepo(const Render& repo_card) {
  // Copied field by field rather than as a whole, so that the repository's title, description and
  // facts do not carry over into the new card.
  Render r;
  r.URL = repo_card.URL;
  r.Image = repo_card.Image;
  r.OEmbed = repo_card.OEmbed;
  r.Avatar = repo_card.Avatar;
  return r;
}

// Only exactly 1 takes the singular; zero reads "0 stars".
std::string count(std::int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 " + std::string(one);
  return std::to_string(n) + " " + std::string(many);
}

std::string lineCounts(const Changes& c) {
  // The second sign is U+2212, the minus sign, not a hyphen: "+12 −3".
  return "+" + std::to_string(c.Added) + " \u2212" + std::to_string(c.Deleted);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

}  // namespace

// An exact match: upper case or an added parameter makes the type fail.
bool avatarType(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif";
}

// Decodes the logo and encodes it again as PNG; a failure of either step gives an empty string, so
// the caller gets no reason.
std::string avatarPNG(std::string_view logo) {
  auto img = logo::Decode(base::Context::Background(), logo);
  if (!img) return {};
  auto png = logo::EncodePNG(*img);
  return png ? *png : std::string();
}

// True exactly when repoCard falls back to the readme, because both test the same excerpt with the
// same limit. Keep the two in step, or a readme could be missing where the card wants one.
bool needsReadme(std::string_view description) {
  return Excerpt(description, kDescriptionLimit).empty();
}

Render repoCard(const URLs& urls, const RepoFacts& repo) {
  Render r = withURLs(urls);
  r.Title = repo.OwnerPath + "/" + repo.Name;
  r.Description = Excerpt(repo.Description, kDescriptionLimit);
  if (r.Description.empty()) r.Description = Excerpt(repo.Readme, kDescriptionLimit);
  if (!repo.Language.empty()) r.Facts.push_back(repo.Language);
  // Tests whether a number is present, not its value: a known zero shows as "0 stars", an unset
  // one adds no fact.
  if (repo.Stars) r.Facts.push_back(count(*repo.Stars, "star", "stars"));
  if (!repo.CommitID.empty()) {
    // substr accepts an ID shorter than eight characters and then takes all of it.
    r.Facts.push_back(repo.CommitID.substr(0, 8) + " " + Clip(repo.CommitSubject, 72));
  }
  r.Theme = kBlue;
  r.Kind = "repository";
  r.Initial = repo.Name;
  r.Avatar = repo.Avatar;
  return r;
}

Render fileCard(const Render& repo_card, const FileFacts& file) {
  Render r = onRepo(repo_card);
  std::string_view name = file.Path;
  // Keeps what follows the last slash: "src/a.cpp" becomes "a.cpp", and a path without a slash
  // stays whole.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  r.Title = name;
  // An unset Text stands for a binary file; an empty but present one still goes to Snippet.
  r.Description = file.Text ? Snippet(*file.Text, file.Range) : "Binary file";
  r.Theme = kBlue;
  r.Kind = "file";
  r.Facts.push_back(file.Repo);
  if (std::string lang = langByName(name); !lang.empty()) r.Facts.push_back(std::move(lang));
  if (file.Range.OK) {
    std::string range = "L" + std::to_string(file.Range.Start);
    // A single line reads "L10", a span "L10-20".
    if (file.Range.End != file.Range.Start) range += "-" + std::to_string(file.Range.End);
    r.Facts.push_back(std::move(range));
  }
  r.Initial = name;
  return r;
}

bool validCommitID(std::string_view id) {
  // Both ends are included. This checks the form only, not whether such a commit exists.
  if (id.size() < 7 || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Render commitCard(const Render& repo_card, const CommitFacts& commit) {
  Render r = onRepo(repo_card);
  r.Title = Clip(commit.Subject, 90);
  r.Description = Excerpt(commit.Body, kDescriptionLimit);
  r.Theme = "#0c3f86";
  r.Kind = "commit";
  r.Facts = {commit.Author, commit.ID.substr(0, 8)};
  // Without a diff both the line counts and the file count are left out, rather than shown as
  // zero.
  if (commit.Diff) {
    r.Facts.push_back(lineCounts(*commit.Diff));
    r.Facts.push_back(count(commit.Diff->Files, "file", "files"));
  }
  r.Initial = commit.Author;
  return r;
}

Render mrCard(const Render& repo_card, const MRFacts& mr) {
  Render r = onRepo(repo_card);
  // The draft flag counts only while the request is open; a merged or closed one shows its real
  // status even if the flag is still set.
  const std::string state = mr.Draft && mr.Status == "open" ? "draft" : mr.Status;
  r.Title = "!" + std::to_string(mr.Number) + " " + mr.Title;
  r.Description = Excerpt(mr.Description, kDescriptionLimit);
  // Chosen by the derived state, so open and draft both end in blue.
  r.Theme = state == "closed" ? "#5c6b80" : state == "merged" ? kGreen : kBlue;
  r.Kind = "merge_request";
  r.Facts = {state, mr.Source + " \u2192 " + mr.Target, mr.Author};
  if (mr.Diff) r.Facts.push_back(lineCounts(*mr.Diff));
  if (!mr.Pipeline.empty()) r.Facts.push_back(mr.Pipeline);
  r.Initial = mr.Author;
  return r;
}

Render pipeCard(const Render& repo_card, std::string_view repo_name, const PipeFacts& pipe) {
  Render r = onRepo(repo_card);
  r.Title = "#" + std::to_string(pipe.ID) + " " + pipe.Status;
  r.Description = Excerpt(pipe.CommitTitle, kDescriptionLimit);
  r.Theme = pipe.Status == "failed"    ? "#9f2d2d"
            : pipe.Status == "passed"  ? kGreen
            : pipe.Status == "running" ? "#9a6700"
                                       : kBlue;
  r.Kind = "pipeline";
  r.Facts.push_back(pipe.Status);
  if (!pipe.Ref.empty()) {
    std::string_view ref = pipe.Ref;
    // 11 is the length of "refs/heads/". Other refs, such as tags, keep their full name.
    if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
    r.Facts.emplace_back(ref);
  }
  if (!pipe.CommitTitle.empty()) r.Facts.push_back(Clip(pipe.CommitTitle, 72));
  if (!pipe.Actor.empty()) r.Facts.push_back(pipe.Actor);
  r.Initial = repo_name;
  return r;
}

// For callers without a repository card. With no release, the card is titled "Releases" and the
// repository path moves from the facts to the description.
Render releaseCardOnly(const URLs& urls, std::string_view owner_path, std::string_view name,
                       const std::optional<ReleaseFacts>& newest, std::string avatar) {
  Render r = withURLs(urls);
  const std::string full = std::string(owner_path) + "/" + std::string(name);
  if (newest) {
    r.Title = newest->Tag;
    if (!newest->Name.empty()) r.Title += " \u00b7 " + newest->Name;
    r.Description = Excerpt(newest->Body, kDescriptionLimit);
    r.Facts = {full, newest->Tag};
  } else {
    r.Title = "Releases";
    r.Description = full;
  }
  r.Theme = kGreen;
  r.Kind = "release";
  r.Initial = name;
  r.Avatar = std::move(avatar);
  return r;
}

Render releaseCard(const Render& repo_card, std::string_view owner_path, std::string_view name,
                   const std::optional<ReleaseFacts>& newest) {
  // The members are filled by position, so this order must follow the declaration of URLs.
  return releaseCardOnly(URLs{repo_card.URL, repo_card.Image, repo_card.OEmbed}, owner_path, name,
                         newest, repo_card.Avatar);
}

Render issueCard(const URLs& urls, const IssueFacts& issue, std::string avatar) {
  Render r = withURLs(urls);
  r.Title = "#" + std::to_string(issue.Number) + " " + issue.Title;
  r.Description = Excerpt(issue.Description, kDescriptionLimit);
  r.Theme = "#9a6700";
  r.Kind = "issue";
  r.Facts.push_back(issue.Status);
  // All labels form one fact, and an issue without labels adds no empty entry.
  if (!issue.Labels.empty()) r.Facts.push_back(base::Join(issue.Labels, ", "));
  r.Facts.push_back(issue.Author);
  r.Initial = issue.Author;
  r.Avatar = std::move(avatar);
  return r;
}

Render groupCard(const URLs& urls, const GroupFacts& group) {
  Render r = withURLs(urls);
  r.Title = group.Name;
  r.Description = Excerpt(group.Description, kDescriptionLimit);
  r.Theme = "#6f42c1";
  r.Kind = "group";
  r.Facts = {count(group.PublicRepos, "repository", "repositories")};
  r.Initial = group.Name;
  r.Avatar = group.Logo;
  return r;
}

Render userCard(const URLs& urls, const UserFacts& user) {
  Render r = withURLs(urls);
  r.Title = trimmed(user.DisplayName);
  // A display name of white space alone is empty once trimmed, and the username takes its place.
  if (r.Title.empty()) r.Title = user.Username;
  const std::string bio = trimmed(user.Bio);
  // The trimmed text is tested, so a blank bio also gives the fixed wording.
  r.Description = bio.empty() ? "Public profile" : Excerpt(bio, kDescriptionLimit);
  r.Theme = kBlue;
  r.Kind = "user";
  r.Facts = {count(user.PublicRepos, "repository", "repositories")};
  // Taken from the username even when the title shows the display name.
  r.Initial = user.Username;
  return r;
}

}  // namespace wendrix::card
