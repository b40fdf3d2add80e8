// Fixture for the release pages and their deletion: the creation site (real storage folder and
// git) with ann, who owns every repository, and the people dev (developer), reader (readonly),
// stranger (no role) and root (installation administrator without a role); repositories with
// a visibility and a release visibility; releases whose files lie where publishing puts them;
// bare repositories with real tags; API calls with personal tokens.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "create_site.h"
#include "gitrepo/bare.h"
#include "gitrepo/tags.h"
#include "store/members.h"
#include "store/releases.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {

inline constexpr char kCrawlerAgent[] = "Mozilla/5.0 (compatible; Discordbot/2.0)";

class ReleaseSite {
 public:
  ReleaseSite() {
    site.srv().Log = &log_;
    for (const char* name : {"ann", "dev", "reader", "stranger", "root"})
      people[name] = site.As(name);
    auto made = st().Exec(Ctx(), "UPDATE users SET instance_admin = 1 WHERE username = 'root'");
    EXPECT_TRUE(made) << made.error().Text();
  }

  store::Store& st() { return site.st(); }
  std::string Storage() { return site.dir.Sub("storage"); }

  // ann's repository, with dev and reader as members. An empty release visibility keeps the
  // default.
  store::Repo Repo(const std::string& name, const std::string& visibility,
                   const std::string& release_visibility, const std::string& description = "") {
    auto repo = store::CreateRepo(st(), Ctx(), store::RepoOwner::kUser, people["ann"].UserID, name,
                                  description, "main", visibility);
    EXPECT_TRUE(repo) << repo.error().Text();
    if (!repo) return {};
    if (!release_visibility.empty()) {
      EXPECT_TRUE(store::SetReleaseVisibility(st(), Ctx(), repo->ID, release_visibility));
    }
    EXPECT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, repo->ID, "dev", "developer"));
    EXPECT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, repo->ID, "reader", "readonly"));
    auto stored = store::RepoByID(st(), Ctx(), repo->ID);
    EXPECT_TRUE(stored);
    return stored ? *stored : *repo;
  }

  // The repository's bare directory with one commit and a light tag of each name; the commit.
  std::string Tags(const store::Repo& repo, const std::vector<std::string>& tags) {
    wendrix::testing::RepoBuilder work(site.dir.Sub("work-" + repo.Name));
    work.Write("README.md", "hello\n");
    const std::string commit = work.Commit("first", 1'700'000'000);
    for (const std::string& tag : tags) work.Tag(tag, "HEAD");
    work.Bare(*gitrepo::Dir(Storage(), repo.OwnerPath, repo.Name));
    return commit;
  }
  bool HasTag(const store::Repo& repo, const std::string& tag) {
    return gitrepo::HasTag(Ctx(), "git", *gitrepo::Dir(Storage(), repo.OwnerPath, repo.Name), tag);
  }

  // Where publishing puts a file of the release.
  std::string AssetPath(const store::Repo& repo, const std::string& tag, const std::string& name) {
    return Storage() + "/releases/" + repo.OwnerPath + "/" + repo.Name + "/" + tag + "/" + name;
  }
  // A release of the tag whose files hold "<name> of <tag>\n", written where publishing puts
  // them unless a file's path is given.
  store::Release Release(const store::Repo& repo, const std::string& tag, const std::string& commit,
                         const std::vector<std::string>& files,
                         const std::map<std::string, std::string>& paths = {}) {
    std::vector<store::ReleaseAsset> assets;
    for (const std::string& name : files) {
      std::string path = paths.count(name) ? paths.at(name) : AssetPath(repo, tag, name);
      const std::string content = name + " of " + tag + "\n";
      EXPECT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(path, content, 0644));
      assets.push_back({name, path, static_cast<std::int64_t>(content.size())});
    }
    auto id = store::CreateRelease(st(), Ctx(), repo.ID, tag, commit, "Release " + tag,
                                   "Notes of " + tag, people["ann"].UserID, 0, assets);
    EXPECT_TRUE(id) << id.error().Text();
    auto rel = store::ReleaseByTag(st(), Ctx(), repo.ID, tag);
    EXPECT_TRUE(rel);
    return rel ? *rel : store::Release{};
  }
  bool HasRelease(const store::Repo& repo, const std::string& tag) {
    return store::ReleaseByTag(st(), Ctx(), repo.ID, tag).has_value();
  }

  // A page as one of the people ("" for a visitor, "crawler" for a link-preview crawler).
  std::unique_ptr<http::Recorder> Get(const std::string& who, const std::string& path,
                                      http::Headers h = {}) {
    if (who == "crawler") h.Add("User-Agent", kCrawlerAgent);
    return site.Get(people.count(who) ? &people[who] : nullptr, path, std::move(h));
  }
  // A form as one of the people, the form token added.
  std::unique_ptr<http::Recorder> Post(const std::string& who, const std::string& path,
                                       const Fields& fields = {}) {
    return site.Post(people.count(who) ? &people[who] : nullptr, path, fields);
  }

  // An API call with a personal token of the person ("" for none).
  std::unique_ptr<http::Recorder> API(const std::string& method, const std::string& path,
                                      const std::string& who) {
    http::Headers h;
    if (!who.empty()) {
      if (!tokens_.count(who)) {
        auto t = store::CreateToken(st(), Ctx(), people[who].UserID, "t");
        EXPECT_TRUE(t) << t.error().Text();
        tokens_[who] = t ? *t : "";
      }
      h.Set("Authorization", "Bearer " + tokens_[who]);
    }
    return site.site->Do(method, path, h);
  }

  CreateSite site;
  std::map<std::string, store::Session> people;
  std::string logged;

 private:
  base::Logger log_{[this](std::string_view line) { logged += line; }};
  std::map<std::string, std::string> tokens_;
};

}  // namespace wendrix::server::testing
