// Publishing a release for a tag that exists (release_existing.cpp): a running job of the push
// pipeline of exactly that tag, started by a maintainer or an installation administrator,
// publishes files of its pipeline's successful jobs. The tag itself is never created, moved or
// deleted: its ref is held at the checked object while the second authorisation and the insert
// run, so no push can move it in between. Files are copied into a fresh staging folder of the
// request, which becomes the release's folder once the row is stored and is removed on any
// failure before. Uses the publishing rules of release_publish.h, gitrepo's tag hold and store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "server/releases/release_publish.h"
#include "store/releases.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The body of a publication for an existing tag. Replace records whether the member was sent
// at all, whatever its value; Tag is absent when the member was missing or null.
struct existingReleaseRequest {
  std::string Commit;  // The full id.
  std::string Name;
  std::string Body;
  bool Replace = false;
  std::optional<std::string> Tag;
  std::vector<releaseAssetRequest> Assets;
};

// The steps of the operation that tests exchange (Server::area): the copy of one file, the two
// checks around taking the hold (by default the request's cancellation) and the insert.
struct ReleaseSteps {
  std::function<Status(const base::Fd& source, const std::string& shown,
                       const std::string& target)>
      Copy = copyReleaseFrom;
  std::function<Status(const base::Context& ctx)> CheckBeforeHold = [](const base::Context& ctx) {
    return ctx.Err();
  };
  std::function<Status(const base::Context& ctx)> CheckBeforeInsert = [](const base::Context& ctx) {
    return ctx.Err();
  };
  std::function<Result<std::int64_t>(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                                     const std::string& tag, const std::string& commit,
                                     const std::string& name, const std::string& body,
                                     std::int64_t job_id,
                                     const std::vector<store::ReleaseAsset>& assets)>
      Insert;  // Absent: the store's CreateRelease.
};
ReleaseSteps& releaseSteps(Server& srv);

// What publishing answers: the release's id and the tag's commit (lower case, full).
struct existingRelease {
  std::int64_t ID = 0;
  std::string Commit;
};

// Publishes the release of the existing tag for the job of the token; every error carries its
// status.
Result<existingRelease> opPublishExistingTag(Server& srv, const base::Context& ctx,
                                             const std::string& token, const std::string& tag,
                                             const store::Repo& repo,
                                             const existingReleaseRequest& req);

// POST /api/v1/repos/{owner}/{repo}/releases/{tag}/assets (job tokens only): 201 {"commit",
// "id", "tag"}.
void publishExistingTag(Server& srv, http::ResponseWriter& w, http::Request& r);

// ok with the lower-cased id when the text is 40 or 64 hexadecimal digits.
std::optional<std::string> fullCommit(std::string_view text);

}  // namespace wendrix::server
