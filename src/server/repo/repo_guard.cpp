// The repository guard, the shared page model of repository pages and the path rules.
#include "server/repo/repo_guard.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "card/tags.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/records.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "store/groups.h"
#include "store/members.h"

namespace wendrix::server {

namespace {

// Stands between a request and a repository: the path values become a store row and its folder,
// the session becomes a role, and the two are weighed against the repository's visibility. A
// refusal is written to the response on the spot, so a handler only has to test ok and return.
// After a pass, repoView turns the same row and role into page values. releaseOnly ties the two
// steps together, since guard uses it to redirect and repoView uses it to blank out what such a
// viewer may not see. cleanRel and safeRev filter request text, one by refusing it and the other
// by falling back.
void plain(http::ResponseWriter& w, std::string_view text, int status) {
  http::WriteError(w, text, status);
}

}  // namespace

Guarded guard(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view need) {
  Guarded g;
  const base::Context& ctx = r.Context();
  std::string owner = r.PathValue("owner");
  std::string name = r.PathValue("repo");
  // Only one suffix goes: "site.git" is looked up as "site", but "site.git.git" as "site.git".
  if (name.size() >= 4 && name.ends_with(".git")) name.resize(name.size() - 4);
  auto repo = store::RepoByPath(*s.Store, ctx, owner, name);
  if (!repo) {
    http::NotFound(w, r);
    return g;
  }
  auto dir = gdir(s, *repo);
  if (!dir) {
    http::NotFound(w, r);
    return g;
  }
  // Filled in before access is decided, so repo and dir hold real data even when ok stays false; a
  // caller that skips the ok test would serve an unreadable repository.
  g.repo = std::move(*repo);
  g.dir = std::move(*dir);

  const principal& p = who(r);
  bool signedIn = p.OK;
  if (signedIn) {
    // A failed role lookup must end here. Carrying on with the empty role would treat a member as
    // a stranger and answer 403 instead of 500.
    auto role = store::EffectiveRole(*s.Store, ctx, p.User.ID, g.repo.ID);
    if (!role) {
      if (s.Log) s.Log->Error("request", {base::ErrAttr(role.error()), {"path", r.Path()}});
      plain(w, tr(r, "err.rights"), 500);
      return g;
    }
    g.user = p.User;
    g.role = *role;
  }
  // A link-preview crawler sees what a visitor sees, whatever cookie it sends.
  const bool crawler = isCrawler(r);
  // The role is cleared after it was read, so a crawler sending a member's cookie ends with rank 0
  // and, on a private repository, reaches the locked card below.
  if (crawler) {
    signedIn = false;
    g.user = store::User{};
    g.role = access::Role{};
  }

  const bool readable = g.role.CanRead() || g.repo.Visibility == "public";
  // Must come before the refusals, which would otherwise answer first. Only the root address
  // redirects: a visitor's GET of "/ann/site" goes to the releases, while "/ann/site/-/tree" falls
  // through to the 404.
  if (!readable && releaseOnly(g.role, g.repo) && (r.Method() == "GET" || r.Method() == "HEAD") &&
      isRepoRootPath(r.Path(), g.repo)) {
    http::Redirect(w, r, "/" + g.repo.OwnerPath + "/" + g.repo.Name + "/-/releases", 303);
    return g;
  }
  if (readable) {
    // "readonly" skips the rank comparison because a visitor of a public repository has rank 0 and
    // would fail it. With a higher need that visitor gets the 403 here.
    if (need != access::kReadonly && g.role.Rank() < access::Role(need).Rank()) {
      plain(w, tr(r, "err.forbidden"), 403);
      return g;
    }
    g.ok = true;
    return g;
  }
  // Tested first because signedIn was reset for crawlers, which would otherwise end in the
  // visitor's 404.
  if (crawler) {
    writeLockedCard(s, w, r);
  } else if (signedIn) {
    plain(w, tr(r, "err.forbidden"), 403);
  } else {
    http::NotFound(w, r);
  }
  return g;
}

namespace {

// Whether the viewer may open the owner's page: a user's always; a group's when it is public or
// the viewer has a role in it (a private group's page is 404 or 403 to everybody else).
bool ownerPageVisible(Server& s, const base::Context& ctx, const store::Repo& repo,
                      const std::optional<store::User>& viewer) {
  if (repo.OwnerKind != store::RepoOwner::kGroup) return !repo.OwnerPath.empty();
  auto group = store::GroupByID(*s.Store, ctx, repo.OwnerID);
  // A store failure only drops the link and leaves the page standing; the role lookup below
  // behaves the same way.
  if (!group) return false;
  if (group->Visibility == "public") return true;
  if (!viewer) return false;
  auto role = store::GroupRole(*s.Store, ctx, group->ID, viewer->ID);
  return role && role->Rank() >= 1;
}

}  // namespace

View repoView(Server& s, http::ResponseWriter& w, http::Request& r, const store::Repo& repo,
              const access::Role& role, std::string_view title) {
  View v = s.view(w, r, title);
  v.Set("Repo", repoValue(repo));
  v.Set("OwnerLink", ownerPageVisible(s, r.Context(), repo, v.User));
  v.Set("Role", role.Value());
  v.Set("CanWrite", role.Rank() >= 3);
  v.Set("CanAdmin", role.Rank() >= 4);
  v.Set("Rev", safeRev(r.Query().Get("rev"), repo.DefaultBranch));
  std::string base(base::TrimRightView(s.Cfg.BaseURL, "/"));
  v.Set("CloneHTTP", base + "/" + repo.FullPath() + ".git");
  // The clone menu names the scheme the address really has: an installation served over plain
  // HTTP must not promise an encrypted one.
  v.Set("CloneHTTPS", base::ToLower(base.substr(0, 8)) == "https://");
  v.Set("CloneSSH", s.Cfg.CloneSSH(repo.FullPath()));
  v.Set("ShowReleases", role.Rank() > 0 || repo.ReleasesPublic());
  const bool only = releaseOnly(role, repo);
  v.Set("ReleaseOnly", only);
  // Has to stay after the full values above, since it overwrites them; moved earlier, the complete
  // repository and its addresses would be back in the model.
  if (only) {
    v.Set("Repo", repoValue(releaseOnlyCard(repo)));
    v.Set("CloneHTTP", "");
    v.Set("CloneSSH", "");
    v.Set("Rev", "");
  }
  return v;
}

Result<std::string> cleanRel(std::string_view p) {
  // Only one slash is dropped before the checks, so "/src" becomes "src" while "//src" still
  // starts with a slash and is refused.
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty() || p == ".") return std::string();
  // The dots are matched as text, not as a path segment, so a file named "a..b" is refused as
  // well.
  if (p.starts_with('/') || p.find('\\') != std::string_view::npos ||
      p.find("..") != std::string_view::npos) {
    return Fail(errPathNotFound);
  }
  return std::string(p);
}

std::string safeRev(std::string_view rev, std::string_view fallback) {
  // A leading "-" could be read by git as an option, ".." makes a range, and "~", "^" and ":" are
  // revision operators: "main~1" gives the fallback, not the parent commit. The fallback itself is
  // returned unchecked.
  if (rev.empty() || rev.starts_with('-') || rev.find("..") != std::string_view::npos ||
      rev.find_first_of(" \t\n~^:?*[\\") != std::string_view::npos) {
    return std::string(fallback);
  }
  return std::string(rev);
}

bool isRepoRootPath(std::string_view path, const store::Repo& repo) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string full = repo.OwnerPath + "/" + repo.Name;
  return path == full || path == full + "/-";
}

bool releaseOnly(const access::Role& role, const store::Repo& repo) {
  return role.Rank() == 0 && repo.Visibility != "public" && repo.ReleaseVisibility == "public";
}

// Starts from an empty record and copies chosen fields in, so a field added to store::Repo later
// stays hidden until it is listed here.
store::Repo releaseOnlyCard(const store::Repo& repo) {
  store::Repo card;
  card.ID = repo.ID;
  card.OwnerKind = repo.OwnerKind;
  card.OwnerPath = repo.OwnerPath;
  card.Name = repo.Name;
  card.Visibility = repo.Visibility;
  card.ReleaseVisibility = repo.ReleaseVisibility;
  card.LogoMIME = repo.LogoMIME;
  std::string_view desc = repo.Description;
  // Without a line feed, find gives npos and substr keeps the whole text.
  desc = desc.substr(0, desc.find('\n'));
  std::string line = base::Trim(desc);
  // Counted in characters, not bytes: 140 stay as they are, while 141 become 139 plus the
  // ellipsis, which is 140 again.
  if (base::RuneCount(line) > 140) line = base::CutRunes(line, 139) + "\xE2\x80\xA6";
  card.Description = std::move(line);
  return card;
}

void writeLockedCard(Server& s, http::ResponseWriter& w, http::Request&) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  // The same address answers members differently, so no cache may keep this card for it.
  h.Set("Cache-Control", "no-store");
  h.Set("X-Robots-Tag", "noindex");
  w.WriteHeader(200);
  (void)w.Write(card::lockedPage(s.Cfg.BaseURL));
}

void repoRootAlias(Server& s, http::ResponseWriter& w, http::Request& r) {
  // Passing guard first keeps the redirect from confirming that an unreadable repository exists.
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  http::Redirect(w, r, "/" + g.repo.OwnerPath + "/" + g.repo.Name, 303);
}

const std::map<std::string, std::string, std::less<>>& rasterTypes() {
  // Built once on the first call and shared afterwards. Keys include the dot and match exactly, so
  // callers lower-case the extension first.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".bmp", "image/bmp"}, {".avif", "image/avif"},
  };
  return kTypes;
}

}  // namespace wendrix::server
