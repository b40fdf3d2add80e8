// The repository content API (api_content.cpp): branches listed, created, renamed and
// deleted; tags listed, created, deleted and downloaded as archives; a tree listed; a file
// read; commits listed, made from a list of file actions, read and diffed. Every handler runs
// the project guard (api_guard.h) first. Writes go through the ref and commit operations
// the repository pages use (refops.h), so roles, naming rules, protected patterns and the
// after-push processing are the same; reads call git directly, without the read cache.
// Uses the API gateway (api.h), gitrepo and the repository guard's revision rule.
#pragma once

#include <string_view>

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
void apiCommitDiff(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
