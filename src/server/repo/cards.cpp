#include "server/repo/cards.h"

#include <map>

#include "base/strings.h"
#include "card/lang.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"

namespace wendrix::server {

std::string repoLanguage(Server& s, const base::Context& ctx, const std::string& rev,
                         const store::Repo& repo) {
  if (s.StoragePath().empty()) return {};
  auto entries = cTreeAll(s, ctx, repo, rev);
  if (!entries) return {};
  std::map<std::string, int> counts;  // Ordered: ties go to the first name.
  for (const auto& e : *entries) {
    if (e.Type != "blob" || base::Contains(e.Name, "vendor/") ||
        base::Contains(e.Name, "node_modules/"))
      continue;
    if (std::string lang = card::langByName(e.Name); !lang.empty()) ++counts[lang];
  }
  std::string best;
  int most = 0;
  for (const auto& [lang, n] : counts) {
    if (n > most) {
      best = lang;
      most = n;
    }
  }
  return best;
}

}  // namespace wendrix::server
