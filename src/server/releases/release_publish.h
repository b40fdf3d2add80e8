// Publishing a release with a new tag (release_publish.cpp): opPublishRelease checks the tag,
// the commit, the publisher's right to create the tag (as if it pushed it) and the assets,
// copies the assets out of the publishing job's pipeline into a staging folder of the request,
// replaces the job's own earlier release when asked (checkReplace, doReplace), stores the
// release row, moves the files into the tag's folder, creates the annotated tag through the
// after-push processing and raises the "release_published" event. Nothing is changed before
// every check passed; a tag that cannot be made takes the row and the files with it. The
// handler createRelease serves the API's table row (personal tokens, through the gateway) and
// the jobs' path (job tokens or the SSH caller, outside the gateway). Beside it the asset rules
// and file steps that publishing for an existing tag shares. Uses the core, the repository
// area, webhooks, store, gitrepo and names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "http/fwd.h"
#include "store/ci/jobs.h"
#include "store/releases.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// One asset a publication asks for.
struct releaseAssetRequest {
  std::string Job;   // A job of the publishing job's pipeline.
  std::string Path;  // The artifact path as that job declared it.
  std::string Name;  // Empty: the last element of Path.
};

// The body of a publication with a new tag.
struct releaseRequest {
  std::string Tag;
  std::string Commit;  // 7 to 64 hexadecimal digits.
  std::string Name;
  std::string Body;
  bool Replace = false;
  std::vector<releaseAssetRequest> Assets;
};

// Publishes the release; the job is the zero job (id 0) for a personal token, the user the
// zero user for a job. The new release's id, or an error carrying its status.
Result<std::int64_t> opPublishRelease(Server& srv, const base::Context& ctx,
                                      const store::Repo& repo, const store::User& user,
                                      const store::Job& job, const releaseRequest& req);

// The release that the job may replace for the tag: only a job of a pipeline on an
// unprotected branch of this repository (not forks/*), started by a maintainer or an
// installation administrator, replacing a release made by a job on the same ref.
Result<store::Release> checkReplace(Server& srv, const base::Context& ctx, std::string_view tag,
                                    const store::Repo& repo, const store::Job& job);
// Removes the release's rows, its files and its tag, and writes the "release audit" line.
Status doReplace(Server& srv, const base::Context& ctx, std::string_view new_commit,
                 const store::Repo& repo, const store::Job& job, const store::Release& old);

// POST /api/v1/projects/{owner}/{repo}/releases (through the gateway) and
// POST /api/v1/repos/{owner}/{repo}/releases (bound directly: a job token, or the SSH caller
// of an in-process call; never a browser session): 201 {"commit", "id", "tag"}.
void createRelease(Server& srv, http::ResponseWriter& w, http::Request& r);

// Whether a release's name and notes are within the limits every way of publishing keeps
// (store::kReleaseNameMax characters, store::kReleaseBodyMax bytes).
bool releaseTextFits(std::string_view name, std::string_view body);
// Whether an artifact path may be looked up: 1 to 512 bytes, relative, without backslash, NUL,
// control characters or ".." elements.
bool validArtifactKey(std::string_view path);
// The asset's name: the given one, or the last element of the path (backslashes read as "/");
// "err.assetName" unless it is 1 to 255 bytes, not "." or "..", not only white space, without
// "/", "\", NUL, control characters or bidirectional controls.
Result<std::string> releaseAssetName(std::string_view name, std::string_view path);
// Whether path lies inside root (the root itself included), compared lexically after both are
// made absolute; links are not resolved.
bool pathInside(const std::string& root, const std::string& path);
// Copies source to a new file target (0644) that must not exist yet, without following a link
// at either end, and flushes it to disk before closing.
Status copyReleaseExclusive(const std::string& source, const std::string& target);
// The same from a file already open (read from where it stands); shown names it in errors.
Status copyReleaseFrom(const base::Fd& source, const std::string& shown, const std::string& target);
// An artifact file that an asset is copied from, open, and its size in bytes.
struct artifactSource {
  base::Fd File;
  std::int64_t Size = 0;
};
// The artifact file at the stored path of the job's declared path in the pipeline, opened
// below the artifacts folder with no link on the way: 400 "err.assetDisk" when it is missing,
// 400 "err.assetFile" when it is no regular file or lies elsewhere (logged).
Result<artifactSource> openArtifactSource(Server& srv, const std::string& stored,
                                          std::int64_t pipeline_id, std::string_view job,
                                          std::string_view path);
// Flushes a folder's entries to disk.
Status syncDir(const std::string& folder);
// A fresh folder "pub-<random>" (0700) under <storage>/releases/.incoming, made with its parents.
Result<std::string> stagingFolder(const std::string& storage);
// At start: removes every folder under <storage>/releases/.incoming that no asset row points
// into (a publication the last process did not finish).
void removeOrphanedStaging(Server& srv);

}  // namespace wendrix::server
