// The card builders: store and git reads filled into the card module's facts.
#include "server/cards/card_builders.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "card/builders.h"
#include "card/cache.h"
#include "gitrepo/diff.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/form.h"
#include "server/cards/cards_area.h"
#include "server/ci/pipeline_rows.h"
#include "server/core/server.h"
#include "server/repo/cards.h"
#include "server/repo/docs.h"
#include "server/repo/gitcache.h"
#include "server/repo/logos.h"
#include "server/repo/repo_guard.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/releases.h"
#include "store/repos.h"
#include "store/stars.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

// One git read behind a card, cut off after the card's limit: a read that takes longer counts
// as failed, so a hung or huge repository costs a card at most that long per read.
template <class Read>
auto cardRead(const base::Context& ctx, Read&& read) {
  auto [limited, cancel] = base::WithTimeout(ctx, card::kGitReadLimit);
  auto out = read(limited);
  cancel();
  return out;
}

// The estimated memory of a fact held for the cards (HeldFacts).
std::size_t bytesOf(const std::string& text) { return sizeof text + text.size(); }
std::size_t bytesOf(const gitrepo::BlobContent& blob) { return sizeof blob + blob.text.size(); }
std::size_t bytesOf(const gitrepo::DiffTotals& totals) { return sizeof totals; }
std::size_t bytesOf(const gitrepo::Commit& c) {
  return sizeof c + c.SHA.size() + c.Short.size() + c.Author.size() + c.Email.size() +
         c.Date.size() + c.Subject.size() + c.Body.size();
}

// A read of the repository's git behind a card, answered from what the cards hold of it while
// its git's generation stands (RepoArea::GitGen: a change of its refs makes a new one), so a
// card asked again runs no git. The generation is taken before the read: what was read while
// the refs moved is held under the generation that passed, and never found. The key also
// carries the repository's creation time, as a deleted repository's id may be given again.
// Failures are not held (a read cut off by the card's limit, a busy git): the next card tries
// again.
template <class T, class Read>
Result<T> heldRead(Server& s, const base::Context& ctx, const store::Repo& repo,
                   std::string_view what, Read&& read) {
  if (s.StoragePath().empty()) return read(ctx);
  HeldFacts& facts = cardsArea(s).Facts;
  const std::string key = std::to_string(repo.ID) + ":" +
                          std::to_string(repo.CreatedAt.time_since_epoch().count()) + ":" +
                          std::to_string(repoArea(s).GitGen(repo.ID)) + "\n" + std::string(what);
  if (auto held = facts.Get<T>(key)) return *held;
  Result<T> out = read(ctx);
  if (out) facts.Put(key, *out, bytesOf(*out));
  return out;
}

card::Render siteCard(const card::URLs& urls) {
  card::Render r;
  static_cast<card::Meta&>(r) = card::Site(urls.Page, urls.Image, urls.OEmbed);
  return r;
}

// Lines added and deleted over every changed file, and the number of files.
card::Changes changesOf(const gitrepo::DiffTotals& t) { return {t.added, t.deleted, t.files}; }

// The display status of a pipeline from its stored status and its jobs (none when they cannot
// be read).
std::string pipelineDisplay(Server& s, const base::Context& ctx, const store::Pipeline& p) {
  auto jobs = store::JobsByPipeline(*s.Store, ctx, p.ID);
  return displayStatus(store::StoredStatus(p), jobs ? *jobs : std::vector<store::Job>{});
}

std::optional<card::ReleaseFacts> newestRelease(Server& s, const base::Context& ctx,
                                                std::int64_t repo_id) {
  auto releases = store::ListReleases(*s.Store, ctx, repo_id);
  if (!releases || releases->empty()) return std::nullopt;
  const store::Release& r = releases->front();
  return card::ReleaseFacts{r.Tag, r.Name, r.Body};
}

}  // namespace

std::string readLogo(Server& s, std::string_view kind, std::int64_t id, std::string_view mime) {
  if (!card::avatarType(mime)) return {};
  auto path = logoPath(s, kind, id);
  if (!path) return {};
  auto bytes = base::ReadFileLimited(*path, static_cast<std::size_t>(kMaxLogoBytes));
  if (!bytes) return {};
  return card::avatarPNG(*bytes);
}

std::string avatarForRepo(Server& s, const base::Context& ctx, const store::Repo& repo) {
  if (std::string png = readLogo(s, "repo", repo.ID, repo.LogoMIME); !png.empty()) return png;
  if (repo.OwnerKind != store::RepoOwner::kGroup) return {};
  auto group = store::GroupByID(*s.Store, ctx, repo.OwnerID);
  if (!group) return {};
  return readLogo(s, "group", group->ID, group->LogoMIME);
}

card::Render repoCard(Server& s, const base::Context& ctx, const card::URLs& urls,
                      const store::Repo& repo) {
  card::RepoFacts f;
  f.OwnerPath = repo.OwnerPath;
  f.Name = repo.Name;
  f.Description = repo.Description;
  const std::string& branch = repo.DefaultBranch;
  const bool storage = !s.StoragePath().empty();
  if (storage && card::needsReadme(repo.Description)) {
    // The README's text, or empty when there is none or it is binary.
    auto readme = heldRead<std::string>(
        s, ctx, repo, "readme:" + branch, [&](const base::Context& c) -> Result<std::string> {
          // The top level's first entries and its README wherever it lies, not its whole list.
          auto root = TRY(cardRead(c, [&](const base::Context& r) {
            return cFolderPage(s, r, repo, branch, "", 0, 1);
          }));
          Docs docs = findDocs(root->Also);
          if (docs.readme.empty()) return std::string();
          auto doc = TRY(cardRead(c, [&](const base::Context& r) {
            return cDoc(s, r, repo, branch, docs.readme, card::kReadLimit);
          }));
          return doc.binary ? std::string() : std::move(doc.text);
        });
    if (readme) f.Readme = std::move(*readme);
  }
  f.Language = heldRead<std::string>(s, ctx, repo, "lang:" + branch, [&](const base::Context& c) {
                 return cardRead(
                     c, [&](const base::Context& r) { return readLanguage(s, r, branch, repo); });
               }).value_or("");
  if (auto stars = store::StarInfo(*s.Store, ctx, 0, {repo.ID})) {
    auto it = stars->Counts.find(repo.ID);
    f.Stars = it == stars->Counts.end() ? 0 : it->second;
  }
  if (storage) {
    auto last =
        heldRead<gitrepo::Commit>(s, ctx, repo, "last:" + branch, [&](const base::Context& c) {
          return cardRead(
              c, [&](const base::Context& r) { return cLastCommit(s, r, repo, branch, ""); });
        });
    if (last && !last->SHA.empty()) {
      f.CommitID = last->SHA;
      f.CommitSubject = last->Subject;
    }
  }
  f.Avatar = avatarForRepo(s, ctx, repo);
  return card::repoCard(urls, f);
}

card::Render fileCard(Server& s, const base::Context& ctx, std::string_view path,
                      const http::Values& values, std::string_view fragment,
                      const store::Repo& repo, const card::URLs& urls) {
  card::Render base = repoCard(s, ctx, urls, repo);
  auto clean = cleanRel(path);
  if (!clean || clean->empty() || s.StoragePath().empty()) return base;
  const std::string rev = safeRev(values.Get("rev"), repo.DefaultBranch);
  // Through the read cache, which answers exactly what Blob does, so a warm file page starts
  // no git for its card either.
  auto blob = heldRead<gitrepo::BlobContent>(
      s, ctx, repo, "file:" + rev + ":" + *clean, [&](const base::Context& c) {
        return cardRead(c, [&](const base::Context& r) {
          return cDoc(s, r, repo, rev, *clean, card::kReadLimit);
        });
      });
  // A path or revision that names no file (or a read that failed) gets the repository's card,
  // as a missing commit or merge request does: only a file read whole can be called binary.
  if (!blob) return base;
  card::FileFacts f;
  f.Repo = repo.FullPath();
  f.Path = *clean;
  if (!blob->binary) f.Text = std::move(blob->text);
  f.Range = card::lineBounds(values, fragment);
  return card::fileCard(base, f);
}

card::Render commitCard(Server& s, const base::Context& ctx, std::string_view id,
                        const card::URLs& urls, const store::Repo& repo) {
  card::Render base = repoCard(s, ctx, urls, repo);
  if (!card::validCommitID(id) || s.StoragePath().empty()) return base;
  // The commit of a full or abbreviated id as the commit page reads it (never a branch or tag
  // named like one), through the read cache.
  auto commit = heldRead<gitrepo::Commit>(
      s, ctx, repo, "commit:" + std::string(id), [&](const base::Context& c) {
        return cardRead(c, [&](const base::Context& r) -> Result<gitrepo::Commit> {
          const std::string sha = TRY(gitrepo::CommitOfID(r, s.Git, TRY(repoDir(s, repo)), id));
          if (sha.empty()) return Fail(gitrepo::ErrCommitNotFound);
          return cShow(s, r, repo, sha);
        });
      });
  if (!commit) return base;
  card::CommitFacts f{commit->SHA, commit->Author, commit->Subject, commit->Body, std::nullopt};
  // The count the commit page holds once it read the diff, so the page's own card reads none.
  auto totals = heldRead<gitrepo::DiffTotals>(
      s, ctx, repo, "totals:" + commit->SHA, [&](const base::Context& c) {
        return cardRead(
            c, [&](const base::Context& r) { return cCommitTotals(s, r, repo, commit->SHA); });
      });
  if (totals) f.Diff = changesOf(*totals);
  return card::commitCard(base, f);
}

card::Render mrCard(Server& s, const base::Context& ctx, std::int64_t number,
                    const card::URLs& urls, const store::Repo& repo) {
  card::Render base = repoCard(s, ctx, urls, repo);
  auto mr = store::MergeRequestByNumber(*s.Store, ctx, repo.ID, number);
  if (!mr) return base;
  card::MRFacts f;
  f.Number = mr->Number;
  f.Title = mr->Title;
  f.Description = mr->Description;
  f.Source = mr->SourceBranch;
  f.Target = mr->TargetBranch;
  f.Author = mr->Author;
  f.Status = store::MRStatusText(mr->Status);
  f.Draft = mr->Draft;
  if (!s.StoragePath().empty() && store::MergedRangeKnown(*mr)) {
    // A merged request counts what it merged, as recorded then, whatever became of its
    // branches: the pair of commits, whose count the page holds once it read the diff.
    auto totals = heldRead<gitrepo::DiffTotals>(
        s, ctx, repo, "compare:" + mr->MergedBase + "..." + mr->MergedHead,
        [&](const base::Context& c) {
          return cardRead(c, [&](const base::Context& r) {
            return cCompareTotals(s, r, repo, mr->MergedBase, mr->MergedHead);
          });
        });
    if (totals) f.Diff = changesOf(*totals);
  } else if (!s.StoragePath().empty() && !mr->SourceBranch.empty() && !mr->TargetBranch.empty()) {
    // Full ref names, so a branch never reads as an option or as a tag of the same name. The
    // count of a pair of heads is held once made, so a card asked again reads no diff.
    auto totals = heldRead<gitrepo::DiffTotals>(
        s, ctx, repo, "compare:" + mr->TargetBranch + ":" + mr->SourceBranch,
        [&](const base::Context& c) {
          return cardRead(c, [&](const base::Context& r) {
            return cCompareTotals(s, r, repo, gitrepo::BranchRef(mr->TargetBranch),
                                  gitrepo::BranchRef(mr->SourceBranch));
          });
        });
    if (totals) f.Diff = changesOf(*totals);
  }
  if (auto pipe = store::LatestMergePipeline(*s.Store, ctx, repo.ID, mr->ID)) {
    f.Pipeline = pipelineDisplay(s, ctx, *pipe);
  }
  return card::mrCard(base, f);
}

card::Render issueCard(Server& s, const base::Context& ctx, std::int64_t number,
                       const card::URLs& urls, const store::Repo& repo) {
  auto issue = store::IssueByNumber(*s.Store, ctx, repo.ID, number);
  if (!issue) return repoCard(s, ctx, urls, repo);
  if (issue->Confidential) return card::lockedRender(s.Cfg.BaseURL);
  card::IssueFacts f;
  f.Number = issue->Number;
  f.Title = issue->Title;
  f.Description = issue->Description;
  f.Author = issue->Author;
  f.Status = issue->Status;
  for (const store::Label& l : issue->Labels) f.Labels.push_back(l.Name);
  return card::issueCard(urls, f, avatarForRepo(s, ctx, repo));
}

card::Render pipeCard(Server& s, const base::Context& ctx, std::int64_t id, const card::URLs& urls,
                      const store::Repo& repo) {
  card::Render base = repoCard(s, ctx, urls, repo);
  auto pipe = store::PipelineByID(*s.Store, ctx, repo.ID, id);
  if (!pipe) return base;
  card::PipeFacts f{pipe->ID, pipelineDisplay(s, ctx, *pipe), pipe->Ref, pipe->CommitTitle,
                    pipe->Actor};
  return card::pipeCard(base, repo.Name, f);
}

card::Render releaseCard(Server& s, const base::Context& ctx, const card::URLs& urls,
                         const store::Repo& repo) {
  card::Render base = repoCard(s, ctx, urls, repo);
  return card::releaseCard(base, repo.OwnerPath, repo.Name, newestRelease(s, ctx, repo.ID));
}

card::Render releaseCardOnly(Server& s, const base::Context& ctx, const card::URLs& urls,
                             const store::Repo& repo, std::string avatar) {
  return card::releaseCardOnly(urls, repo.OwnerPath, repo.Name, newestRelease(s, ctx, repo.ID),
                               std::move(avatar));
}

card::Render groupCard(Server& s, const base::Context& ctx, std::string_view group_path,
                       const card::URLs& urls) {
  group_path = group_path.substr(0, group_path.find('/'));
  auto group = store::GroupByPath(*s.Store, ctx, group_path);
  if (!group) return siteCard(urls);
  if (group->Visibility != "public") return card::lockedRender(s.Cfg.BaseURL);
  card::GroupFacts f;
  f.Name = group->Name;
  f.Description = group->Description;
  f.PublicRepos =
      store::CountRepos(*s.Store, ctx, store::RepoOwner::kGroup, group->ID, true).value_or(0);
  f.Logo = readLogo(s, "group", group->ID, group->LogoMIME);
  return card::groupCard(urls, f);
}

card::Render userCard(Server& s, const base::Context& ctx, std::string_view username,
                      const card::URLs& urls) {
  auto user = store::UserByUsername(*s.Store, ctx, username);
  if (!user) return siteCard(urls);
  card::UserFacts f;
  f.Username = user->Username;
  f.DisplayName = user->DisplayName;
  f.Bio = user->Bio;
  f.PublicRepos =
      store::CountRepos(*s.Store, ctx, store::RepoOwner::kUser, user->ID, true).value_or(0);
  return card::userCard(urls, f);
}

}  // namespace wendrix::server
