// The release rows of the JSON API.
#include "server/releases/release_api.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/releases/release_access.h"
#include "server/releases/release_pages.h"
#include "server/repo/repo_guard.h"
#include "store/releases.h"
#include "store/store.h"

namespace wendrix::server {

// Reads the repository's whole release list, then cuts the asked page from it in memory, so JSON
// is built for that page's releases only.
void apiReleases(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseAPIGuard g = apiRepoReleases(srv, w, r);
  if (!g.OK) return;
  auto list = store::ListReleases(*srv.Store, r.Context(), g.Repo.ID);
  if (!list) return writeAPIErr(srv, w, r, inputError(list.error()));
  const bool only = releaseOnly(g.Role, g.Repo);
  const Page p = pageQuery(r);
  nlohmann::json items = nlohmann::json::array();
  for (const store::Release& rel : pageOf(*list, p)) {
    nlohmann::json assets = nlohmann::json::array();
    for (const store::ReleaseAsset& a : rel.Assets)
      assets.push_back({{"name", a.Name}, {"size", a.Size}});
    nlohmann::json item = {{"id", rel.ID},
                           {"tag", rel.Tag},
                           {"name", rel.Name},
                           {"body", rel.Body},
                           {"created_at", rfcTime(rel.CreatedAt)},
                           {"assets", std::move(assets)}};
    // A release-only viewer sees the releases, not the history they come from.
    if (!only) item["commit"] = rel.CommitSHA;
    items.push_back(std::move(item));
  }
  // The total is the size of the full list, not of this page: with 45 releases at 20 a page, the
  // third page carries 5 items and still reports 45.
  writePage(w, items, list->size(), p);
}

void apiReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseAPIGuard g = apiRepoReleases(srv, w, r);
  if (!g.OK) return;
  auto rel = store::ReleaseByTag(*srv.Store, r.Context(), g.Repo.ID, r.PathValue("tag"));
  // A failed lookup also answers 404, with its cause handed to notFound.
  if (!rel) return writeAPIErr(srv, w, r, notFound(rel.error()));
  const std::string name = r.PathValue("name");
  // The name must match exactly, including upper and lower case.
  auto asset = std::find_if(rel->Assets.begin(), rel->Assets.end(),
                            [&](const store::ReleaseAsset& a) { return a.Name == name; });
  // This test must come before the iterator is dereferenced below.
  if (asset == rel->Assets.end()) return writeAPIErr(srv, w, r, notFound());
  // The asset is an element of rel's own list, so rel has to stay alive and unchanged until the
  // file is sent.
  sendReleaseAsset(srv, w, r, *rel, *asset);
}

}  // namespace wendrix::server
