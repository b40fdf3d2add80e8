// The repository content API (api_content.cpp): branches listed, created, renamed and
// deleted; tags listed, created, deleted and downloaded as archives; a tree listed; a file
// read; commits listed, made from a list of file actions, read and diffed. Every handler runs
// the project guard (api_guard.h) first. Writes go through the ref and commit operations
// the repository pages use (refops.h), so roles, naming rules, protected patterns and the
// after-push processing are the same; reads call git directly, without the read cache.
// Uses the API gateway (api.h), gitrepo and the repository guard's revision rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/diff.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

// ".../repository/branches": GET lists, POST creates, PUT renames and DELETE deletes the
// branch the "name" query (or, for DELETE, the body) names.
void apiBranches(Server& srv, http::ResponseWriter& w, http::Request& r);
// ".../repository/branches/{branch...}": PUT renames, DELETE deletes.
void apiBranch(Server& srv, http::ResponseWriter& w, http::Request& r);
// ".../repository/tags": GET lists, POST creates.
void apiTags(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteTag(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiTagArchive(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiTree(Server& srv, http::ResponseWriter& w, http::Request& r);
// ".../repository/files" (query "path") and ".../repository/files/{path...}": what git show
// prints for the file (for a directory its tree listing), streamed; binary when its first 8000
// bytes hold a zero byte.
void apiFile(Server& srv, http::ResponseWriter& w, http::Request& r);
// ".../repository/commits": GET lists, POST commits.
void apiCommits(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCommit(Server& srv, http::ResponseWriter& w, http::Request& r);
// The commit's whole message as plain text.
void apiCommitMessage(Server& srv, http::ResponseWriter& w, http::Request& r);
// ".../repository/commits/{sha}/diff": writeCommitDiff within the git layer's limit, a commit
// of more changed paths than one view reads answered without files.
void apiCommitDiff(Server& srv, http::ResponseWriter& w, http::Request& r);

// The answer of apiCommitDiff, status 200 at its first byte: {"files", "id", "parents",
// "truncated"}, the files of the range (none without one) read a line at a time within the
// bounds and sent as they come, so no file's lines are held. Each file is {"binary", "old_path",
// "path", "status", "diff", "added", "deleted", "truncated"}; the file the bounds cut inside is
// "truncated" with git's counts of its whole change, and its "diff" holds the lines read whole
// before the cut. The files after it are left out, and the answer's own "truncated" is true.
// A failure is returned as it is, with nothing written when git failed before the first file.
Status writeCommitDiff(http::ResponseWriter& w, const base::Context& ctx, std::string_view git,
                       const std::string& dir, const std::string& sha,
                       const std::optional<gitrepo::DiffRange>& range, gitrepo::DiffBounds bounds);

}  // namespace wendrix::server
