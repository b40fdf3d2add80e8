#include "server/repo/cards.h"

#include <map>

#include "base/strings.h"
#include "card/lang.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"

namespace wendrix::server {

std::string repoLanguage(Server& s, const base::Context& ctx, const std::string& rev,
                         const store::Repo& repo) {
  return readLanguage(s, ctx, rev, repo).value_or("");
}

Result<std::string> readLanguage(Server& s, const base::Context& ctx, const std::string& rev,
                                 const store::Repo& repo) {
  if (s.StoragePath().empty()) return std::string();
  auto dir = gdir(s, repo);
  if (!dir) return Fail(dir.error());
  // The tree is walked, never held: a revision of many files costs their count, not their
  // list; the answer is what is kept.
  auto count = [&](const std::string& at) -> Result<std::string> {
    std::map<std::string, int> counts;  // Ordered: ties go to the first name.
    TRY(gitrepo::WalkTree(ctx, s.Git, *dir, at, [&](gitrepo::Entry&& e) {
      if (e.Type != "blob" || base::Contains(e.Name, "vendor/") ||
          base::Contains(e.Name, "node_modules/"))
        return true;
      if (std::string lang = card::langByName(e.Name); !lang.empty()) ++counts[lang];
      return true;
    }));
    std::string best;
    int most = 0;
    for (const auto& [lang, n] : counts) {
      if (n > most) {
        best = lang;
        most = n;
      }
    }
    return best;
  };
  return cLanguage(s, ctx, repo, rev, count);
}

}  // namespace wendrix::server
