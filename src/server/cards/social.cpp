// The card selection per path.
#include "server/cards/social.h"

#include "card/pagepath.h"
#include "http/form.h"
#include "server/cards/card_builders.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "store/repos.h"

namespace wendrix::server {

// Picks the card for a page path and decides what may be shown before a repository's builder runs.
// The site card is prepared early as the fallback for a missing store, a site page or a path that
// names no repository.
card::Render cardForPath(Server& s, const base::Context& ctx, std::string_view path,
                         std::string_view raw_query, std::string_view fragment) {
  const std::string& base = s.Cfg.BaseURL;
  const card::PagePath page = card::ParsePagePath(path);
  if (page.Path == "/") return card::siteRender(base, page.Path, raw_query);
  const card::URLs urls = card::urlsFor(base, page.Path, raw_query, fragment);
  card::Render site;
  static_cast<card::Meta&>(site) = card::Site(urls.Page, urls.Image, urls.OEmbed);
  if (!s.Store) return site;
  switch (page.Kind) {
    case card::PagePath::Card::kGroup:
      return groupCard(s, ctx, page.Group, urls);
    case card::PagePath::Card::kUser:
      return userCard(s, ctx, page.User, urls);
    case card::PagePath::Card::kRepo:
      break;
    case card::PagePath::Card::kSite:
      return site;
  }
  auto repo = store::RepoByPath(*s.Store, ctx, page.Owner, page.Name);
  if (!repo) return site;
  const bool open = repo->Visibility == "public";
  // Checked before the repository's own visibility, because releases can be public where the rest
  // is not. Such a repository gets the release card from its reduced record, with no avatar; a
  // public one goes on to the general selection below.
  if (card::IsReleasesPage(page.Rest)) {
    if (!repo->ReleasesPublic()) return card::lockedRender(base);
    if (!open) return releaseCardOnly(s, ctx, urls, releaseOnlyCard(*repo), "");
  }
  // From here on the repository is public, which publicRepoCard relies on.
  if (!open) return card::lockedRender(base);
  http::Values values;
  (void)http::ParseQueryInto(raw_query, values);  // A malformed query keeps what parsed.
  return publicRepoCard(s, ctx, page.Rest, values, fragment, *repo, urls);
}

// Chooses the builder from the path segments after the repository. It does not look at the
// visibility, so a caller must have settled that first, as cardForPath does.
card::Render publicRepoCard(Server& s, const base::Context& ctx,
                            const std::vector<std::string>& rest, const http::Values& values,
                            std::string_view fragment, const store::Repo& repo,
                            const card::URLs& urls) {
  const card::RepoPage page = card::ParseRepoPage(rest);
  switch (page.Kind) {
    case card::RepoPage::Card::kFile:
      return fileCard(s, ctx, page.File, values, fragment, repo, urls);
    case card::RepoPage::Card::kCommit:
      return commitCard(s, ctx, page.Commit, urls, repo);
    case card::RepoPage::Card::kMergeRequest:
      return mrCard(s, ctx, page.Number, urls, repo);
    case card::RepoPage::Card::kIssue:
      return issueCard(s, ctx, page.Number, urls, repo);
    case card::RepoPage::Card::kPipeline:
      // The same parsed number serves as the pipeline's id here, but as a number within the
      // repository for merge requests and issues.
      return pipeCard(s, ctx, page.Number, urls, repo);
    case card::RepoPage::Card::kReleases:
      return releaseCard(s, ctx, urls, repo);
    case card::RepoPage::Card::kRepo:
      break;
  }
  // Reached by the repository's own page, and by any kind the switch does not return for.
  return repoCard(s, ctx, urls, repo);
}

// Takes the Meta part of a card, so a full Render can be passed and only its page metadata reaches
// the template.
tmpl::Value socialValue(const card::Meta& card) {
  return tmpl::Value(tmpl::Map{
      {"Title", card.Title},
      {"Description", card.Description},
      {"URL", card.URL},
      {"Image", card.Image},
      {"OEmbed", card.OEmbed},
      {"Theme", card.Theme},
      {"Kind", card.Kind},
      {"Facts", tmpl::ListOf(card.Facts, [](const std::string& f) { return tmpl::Value(f); })},
      {"Initial", card.Initial},
      {"Blurb", card.Blurb()},
  });
}

// Builds the card within the page request and takes no drawing slot, unlike the picture and oEmbed
// endpoints; only the metadata is filled in, no picture is drawn.
void setPageCard(Server& s, const base::Context& ctx, const std::string& path,
                 const std::string& raw_query, View& v) {
  // A request never carries its fragment, so a page's own card has none.
  v.Social = socialValue(cardForPath(s, ctx, path, raw_query, ""));
}

}  // namespace wendrix::server
